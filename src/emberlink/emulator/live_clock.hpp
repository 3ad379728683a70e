// Runs a Controller's clock in real time on a thread of its own, for in-process users that do not
// drive the clock themselves (a session test over the in-memory transport).
//
// The thread ticks every `tick` while it lives; destroying the LiveClock stops and joins it
// promptly, whatever the controller is doing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "emulator/controller.hpp"

namespace emberlink::emulator {

class LiveClock {
 public:
  explicit LiveClock(Controller& controller, std::chrono::milliseconds tick = std::chrono::milliseconds(1));
  ~LiveClock();
  LiveClock(const LiveClock&) = delete;
  LiveClock& operator=(const LiveClock&) = delete;

 private:
  void run();

  Controller& controller_;
  const std::chrono::milliseconds tick_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace emberlink::emulator
