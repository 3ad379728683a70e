#include "emulator/live_clock.hpp"

namespace emberlink::emulator {

LiveClock::LiveClock(Controller& controller, std::chrono::milliseconds tick)
    : controller_(controller), tick_(tick.count() > 0 ? tick : std::chrono::milliseconds(1)) {
  thread_ = std::thread([this] { run(); });
}

LiveClock::~LiveClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LiveClock::run() {
  auto last = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, tick_, [this] { return stopping_; })) {
    const auto now = std::chrono::steady_clock::now();
    // The controller is called without our lock: its output callback may take its own locks.
    lock.unlock();
    controller_.advance(now - last);
    lock.lock();
    last = now;
  }
}

}  // namespace emberlink::emulator
