// Polls a condition from the test thread until it holds or a generous limit passes; the limit
// only catches hangs, it is never a speed requirement.
#pragma once

#include <chrono>
#include <thread>

namespace emberlink::testing {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace emberlink::testing
