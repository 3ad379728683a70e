// Drives an in-process emulated controller on a clock the test controls and collects what it
// prints.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "emulator/controller.hpp"

namespace emberlink::testing {

class EmulatorRig {
 public:
  explicit EmulatorRig(emulator::ControllerConfig config = {})
      : controller_(std::move(config), [this](std::string_view text) {
          std::lock_guard lock(mutex_);
          out_.append(text);
        }) {
    controller_.connect();
    take();
  }

  emulator::Controller& controller() { return controller_; }

  // Everything printed since the last take().
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::exchange(out_, {});
  }
  // Sends `text` and returns what the controller printed without any time passing.
  std::string send(std::string_view text) {
    controller_.feed(text);
    return take();
  }
  // Lets `seconds` of the driving clock pass in small ticks.
  void run_for(double seconds, double tick = 0.002) {
    for (double t = 0; t < seconds; t += tick)
      controller_.advance(std::chrono::nanoseconds(static_cast<long long>(tick * 1e9)));
  }
  // Ticks until `pred` holds; false if `limit` seconds of driving clock passed first.
  bool run_until(const std::function<bool()>& pred, double limit, double tick = 0.002) {
    for (double t = 0; t < limit; t += tick) {
      if (pred()) return true;
      controller_.advance(std::chrono::nanoseconds(static_cast<long long>(tick * 1e9)));
    }
    return pred();
  }
  // The seconds of driving clock until `pred` holds (or `limit`).
  double time_until(const std::function<bool()>& pred, double limit, double tick = 0.002) {
    double t = 0;
    for (; t < limit && !pred(); t += tick)
      controller_.advance(std::chrono::nanoseconds(static_cast<long long>(tick * 1e9)));
    return t;
  }
  std::string status() { return send("?"); }

 private:
  std::mutex mutex_;
  std::string out_;
  emulator::Controller controller_;
};

inline std::size_t count_of(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace emberlink::testing
