// The emulated controller shared between threads, as a session's transport and a test's clock
// share it: every line answered once and in order, nothing torn.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "emulator/controller.hpp"

namespace emberlink::emulator {
namespace {

TEST(EmulatorThreads, FeedClockAndQueriesFromSeveralThreads) {
  ControllerConfig config;
  config.speed = 200;
  std::mutex mutex;
  std::string out;
  Controller controller(config, [&](std::string_view text) {
    std::lock_guard lock(mutex);
    out.append(text);
  });
  controller.connect();
  std::atomic<bool> done{false};

  std::thread clock([&] {
    while (!done.load()) {
      controller.advance(std::chrono::milliseconds(1));
      std::this_thread::yield();
    }
  });
  std::thread poller([&] {
    while (!done.load()) {
      controller.feed(std::string_view("?"));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  // A host that keeps at most one line in flight, answers matched by their error numbers.
  constexpr int kLines = 200;
  auto answers = [&] {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto p = out.find("error:"); p != std::string::npos; p = out.find("error:", p + 1)) ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < kLines && std::chrono::steady_clock::now() < deadline; ++i) {
    // Alternate a short move with a refused line, so that the answers can be told apart.
    controller.feed(std::string_view(i % 2 ? "G5\n" : "G1X-1F6000\n"));
    if (i % 2)
      while (answers() < static_cast<std::size_t>(i / 2 + 1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
  }
  done.store(true);
  clock.join();
  poller.join();

  // Never call the controller while holding a lock its output callback takes.
  EXPECT_EQ(controller.summary().lines_received, kLines);
  std::lock_guard lock(mutex);
  // Status reports and answers never interleave inside a line.
  std::size_t pos = 0, oks = 0, errors = 0;
  while (pos < out.size()) {
    const auto eol = out.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    const std::string line = out.substr(pos, eol - pos);
    pos = eol + 2;
    if (line == "ok") ++oks;
    else if (line == "error:20") ++errors;
    else if (!line.empty() && line[0] != '<' && line.rfind("Grbl", 0) != 0)
      ADD_FAILURE() << "unexpected line '" << line << "'";
  }
  EXPECT_EQ(oks, kLines / 2u);
  EXPECT_EQ(errors, kLines / 2u);
}

}  // namespace
}  // namespace emberlink::emulator

#include "emulator/live_clock.hpp"
#include "eventually.hpp"

namespace emberlink::emulator {
namespace {

TEST(EmulatorThreads, LiveClockRunsMotionInRealTimeAndStopsPromptly) {
  ControllerConfig config;
  config.speed = 50;
  std::mutex mutex;
  std::string out;
  Controller controller(config, [&](std::string_view text) {
    std::lock_guard lock(mutex);
    out.append(text);
  });
  controller.connect();
  {
    LiveClock clock(controller);
    controller.feed(std::string_view("G1X-10F600\nG4P0\n"));  // 2 s of motion at 50x: ~40 ms
    ASSERT_TRUE(emberlink::testing::eventually([&] {
      std::lock_guard lock(mutex);
      return out.find("ok\r\nok\r\n") != std::string::npos;
    }, std::chrono::seconds(10)));
    EXPECT_EQ(controller.state(), MachineState::Idle);
    // A long move is still running when the clock goes away.
    controller.feed(std::string_view("G1X-200F100\n"));
  }
  EXPECT_EQ(controller.state(), MachineState::Run);
}

}  // namespace
}  // namespace emberlink::emulator
