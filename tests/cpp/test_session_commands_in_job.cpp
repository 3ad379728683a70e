// Commands written between the lines of a running job, against the emulated controller: they
// never overfill its receive buffer, and what the controller answers them is theirs, not the
// job's.
#include "grbl/session/core.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "job_rig.hpp"
#include "session_test_view.hpp"

namespace {

using namespace emberlink::testing;
using namespace std::chrono_literals;

// "G1 X{i * step}" lines.
std::string lines_of_step(std::size_t n, std::size_t step) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) out += "G1 X" + std::to_string(i * step) + "\n";
  return out;
}

// A queued command that gets the line while the job has filled the buffer waits for room rather
// than land in it. The machine's clock runs in small steps until the job's next line goes out
// and the command holds the line; then it stands still for longer than the command ever waited.
TEST(SessionCommandsInJob, AQueuedCommandWaitsForRoomInAFullBuffer) {
  auto config = job_config();
  config.stall_timeout_default = 60;
  config.stall_timeout_min = 60;
  config.stall_timeout_max = 60;
  config.command_timeout = 30;
  JobRig rig(config, moving_machine(1));
  rig.controller.set_clock_paused(true);
  auto job = rig.start(numbered_lines(60));
  ASSERT_TRUE(eventually([&] { return internals(rig.core).space_waiter_count() == 1; }));
  const std::size_t written = rig.lines_written().size();

  // Longer than what a full buffer leaves free; modal only, so it is answered at once.
  const std::string command = "G21 G90 G17 G94 G54";
  auto answer = std::async(std::launch::async, [&] { return run(rig.core->execute_command(command), 60s); });
  ASSERT_TRUE(eventually([&] { return internals(rig.core).command_lock_waiters() == 1; }));
  // The streamer waits for room and the command for the line; after the streamer's next write
  // (the lock is fair) they have swapped places.
  auto swapped = [&] {
    return rig.lines_written().size() > written && internals(rig.core).command_lock_waiters() == 1 &&
           internals(rig.core).space_waiter_count() == 1;
  };
  for (int step = 0; step < 2000 && !swapped() && rig.controller.count_writes(command + "\n") == 0; ++step) {
    rig.controller.set_clock_paused(false);
    std::this_thread::sleep_for(2ms);
    rig.controller.set_clock_paused(true);
    std::this_thread::sleep_for(3ms);
  }
  ASSERT_TRUE(swapped());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rig.controller.count_writes(command + "\n"), 0u);
  EXPECT_EQ(rig.controller.overflows(), 0u);

  rig.controller.set_clock_paused(false);
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  auto lines = answer.get();
  ASSERT_TRUE(lines) << lines.error().display();
  EXPECT_EQ(lines->back(), "ok");
  ASSERT_TRUE(run(rig.core->cancel(false)).has_value());
  ASSERT_TRUE(finished(job, 10s));
  EXPECT_EQ(rig.controller.overflows(), 0u);
  EXPECT_LE(rig.controller.model().summary().max_bytes_in_flight, 128);
}

// GRBL refuses $# while the machine moves (error:8). That answer is the command's: the job goes
// on to its end.
TEST(SessionCommandsInJob, ACommandRefusedWhileMovingLeavesTheJobRunning) {
  auto config = job_config();
  config.stall_timeout_default = 30;
  config.stall_timeout_max = 30;
  config.command_timeout = 10;
  JobRig rig(config, moving_machine(1));
  auto job = rig.start(lines_of_step(40, 5));  // 50 ms a line
  ASSERT_TRUE(eventually([&] { return internals(rig.core).space_waiter_count() == 1; }, 5s));
  auto mark = LogCapture::instance().mark();
  auto offsets = run(rig.core->execute_interactive_command("$#"), 20s);
  ASSERT_TRUE(offsets) << offsets.error().display();
  EXPECT_EQ(offsets->back(), "error:8");

  ASSERT_TRUE(finished(job, 20s));
  EXPECT_EQ(rig.job_finished(), 1u);
  EXPECT_FALSE(LogCapture::instance().contains(mark, "GRBL error during job: error:8. Halting stream."));
  EXPECT_EQ(rig.controller.overflows(), 0u);
}

}  // namespace
