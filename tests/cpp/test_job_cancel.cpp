// Cancel and the ways a job ends early: cancel from outside, lost link, a second run.
#include <gtest/gtest.h>

#include <algorithm>

#include "byte_window_controller.hpp"
#include "job_rig.hpp"
#include "session_test_view.hpp"

namespace emberlink::testing {
namespace {

using Kind = RecordingEvents::Kind;
using namespace std::chrono_literals;

TEST(JobCancel, NoJobWritesTheResetThenTheSafetyCommands) {
  struct Case {
    const char* name;
    std::vector<std::string> safety;
    std::optional<std::string> emergency_stop;
    bool emergency;
    std::vector<std::string> want;
  };
  // A cancel holds first and resets once the machine is at rest; an emergency resets at once.
  const std::vector<Case> cases = {
      {"default", {"M5"}, std::nullopt, false, {"!", "\x18", "M5\n"}},
      {"emergency with a stop command", {"M5"}, "M112", true, {"\x18", "M5\n", "M112\n"}},
      {"emergency without one", {"M5"}, std::nullopt, true, {"\x18", "M5\n"}},
      {"no safety commands", {}, std::nullopt, false, {"!", "\x18"}},
      {"several", {"M5", "M9"}, "M112", false, {"!", "\x18", "M5\n", "M9\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig rig;
    auto dialect = rig.core->dialect();
    dialect.safety_off_commands = c.safety;
    dialect.emergency_stop = c.emergency_stop;
    rig.core->update_dialect(dialect);
    const auto before = rig.controller.writes().size();
    ASSERT_TRUE(run(rig.core->cancel(c.emergency)).has_value());
    std::vector<std::string> after;
    auto all = rig.controller.writes();
    for (std::size_t i = before; i < all.size(); ++i)
      if (all[i] != "?") after.push_back(all[i]);
    EXPECT_EQ(after, c.want);
    EXPECT_EQ(rig.job_finished(), 0u);
  }
}

TEST(JobCancel, ClosedTransportFailsAndStillClearsTheJobFlag) {
  JobRig rig;
  run(rig.core->disconnect());
  const auto before = rig.controller.writes().size();
  auto r = run(rig.core->cancel(false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), session::SessionError::connection("Serial transport not connected"));
  EXPECT_EQ(rig.controller.writes().size(), before);
  EXPECT_FALSE(rig.core->is_job_running());
  const auto from = rig.events->size();
  run(rig.core->connect());
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected, from));
}

TEST(JobCancel, CancelDuringAStallEndsTheJobAtOnceWithOneJobFinished) {
  auto config = job_config();
  config.stall_timeout_default = 30;
  // The safety command must wait in the buffer after the reset: GRBL would answer it at once, or
  // lose it if the reset came in motion.
  ByteWindowRig rig(config);
  rig.controller.set_paused(true);
  auto job = rig.start(numbered_lines(40));
  ASSERT_TRUE(rig.controller.wait_buffered(120));
  ASSERT_TRUE(eventually([&] { return internals(rig.core).space_waiter_count() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(rig.core->cancel(false)).has_value());
  ASSERT_TRUE(finished(job, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // far from the 30-s stall
  EXPECT_EQ(rig.job_finished(), 1u);
  EXPECT_FALSE(rig.core->is_job_running());
  EXPECT_EQ(rig.core->pending_commands(), std::vector<std::string>{"M5"});
  EXPECT_EQ(internals(rig.core).space_waiter_count(), 0u);
}

TEST(JobCancel, AJobErrorWakesABlockedSenderAtOnce) {
  auto config = job_config();
  config.stall_timeout_default = 30;
  JobRig rig(config, moving_machine());
  rig.controller.set_clock_paused(true);
  auto job = rig.start(numbered_lines(40));
  ASSERT_TRUE(eventually([&] { return internals(rig.core).space_waiter_count() == 1; }));
  rig.controller.add_fault("alarm=:1");  // a limit switch trips
  ASSERT_TRUE(finished(job, 10s));
  EXPECT_EQ(rig.job_finished(), 0u);
}

TEST(JobCancel, LostLinkEndsTheJobAndNothingMoreIsWrittenAfterReconnect) {
  auto config = job_config();
  config.stall_timeout_default = 30;
  JobRig rig(config, moving_machine());
  rig.controller.set_clock_paused(true);
  const auto mark = LogCapture::instance().mark();
  auto job = rig.start(numbered_lines(40));
  ASSERT_TRUE(eventually([&] { return internals(rig.core).space_waiter_count() == 1; }));
  const auto written = rig.lines_written().size();
  const auto from = rig.events->size();
  run(rig.controller.inner()->close());
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected, from));
  rig.controller.set_clock_paused(false);
  ASSERT_TRUE(finished(job, 10s));
  EXPECT_TRUE(LogCapture::instance().contains(
      mark, "Job interrupted: Connection(\"Serial transport disconnected during job.\"); calling cancel()"));
  // No job line reaches the new link: only what the recovery writes (reset, safety command).
  std::vector<std::string> later;
  auto lines = rig.lines_written();
  for (std::size_t i = written; i < lines.size(); ++i) later.push_back(lines[i]);
  for (const auto& l : later) EXPECT_FALSE(l.starts_with("G1 X")) << l;
  EXPECT_EQ(rig.job_finished(), 0u);
  ASSERT_TRUE(rig.core->state().error);
  EXPECT_EQ(rig.core->state().error->title, "Job Error");
}

TEST(JobCancel, SecondRunAbortsTheFirstWithoutOverrunningTheBuffer) {
  // No line of the first job may be answered before the second starts: GRBL would answer the 15
  // its planner takes.
  ByteWindowRig rig;
  rig.controller.set_paused(true);
  const auto mark = LogCapture::instance().mark();
  session::SessionCore::OpLineMap first_map;
  for (std::size_t i = 0; i < 40; ++i) first_map.emplace_back(i, 100 + static_cast<std::int64_t>(i));
  auto first = rig.start(numbered_lines(40), first_map);
  ASSERT_TRUE(rig.controller.wait_buffered(120));
  session::SessionCore::OpLineMap second_map;
  for (std::size_t i = 0; i < 20; ++i) second_map.emplace_back(i, static_cast<std::int64_t>(i));
  auto second = rig.start(numbered_lines(20, 1000), second_map);
  ASSERT_TRUE(finished(first));
  // The first job ends either way a replaced job may: aborted while it waits (the runtime's text
  // for the abort depends on the wait it landed in), or its loop sees that the session dropped it.
  const auto records = LogCapture::instance().since(mark);
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.message.starts_with("Job terminated with unexpected error: ") ||
           r.message.starts_with("G-code streaming cancelled at line ");
  }));
  rig.controller.set_paused(false);
  ASSERT_TRUE(finished(second));
  EXPECT_EQ(rig.controller.overflows(), 0u);
  EXPECT_EQ(rig.events->done_ops(), [] {
    std::vector<std::int64_t> v;
    for (int i = 0; i < 20; ++i) v.push_back(i);
    return v;
  }());
  EXPECT_EQ(rig.job_finished(), 1u);
  EXPECT_EQ(rig.controller.received_lines().back(), "G1 X1019");
}

TEST(JobCancel, CancelDuringMotionLeavesNothingWaitingOnAControllerThatDropsInput) {
  // Moves that take their time: the emergency cancel (the reset at once) comes while the machine
  // runs, and GRBL then restarts deaf for half a second. The session must ride that out on the same link: a reconnect would
  // restart the board and so clear the alarm that "$X" is to find.
  auto machine = moving_machine(50);
  machine.reset_pause = 500ms;
  JobRig rig(job_config(), machine);
  auto job = rig.start(numbered_lines(100));
  ASSERT_TRUE(eventually([&] { return rig.has_taken(5); }));
  ASSERT_TRUE(run(rig.core->cancel(true)).has_value());
  ASSERT_TRUE(finished(job));
  // The safety command went out inside the controller's deaf window and is never answered.
  ASSERT_TRUE(eventually([&] { return rig.controller.lost_in_reset() > 0; }));
  auto unlocked = run(rig.core->execute_interactive_command("$X"), 10s);
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().display();
  EXPECT_EQ(unlocked->back(), "ok");
  EXPECT_EQ(unlocked->front(), "[MSG:Caution: Unlocked]");

  // The unlock runs no startup line: the feed rate of the next job's moves is set by hand.
  ASSERT_TRUE(run(rig.core->execute_command("F6000")).has_value());
  const auto finished_before = rig.job_finished();
  auto next = rig.start(numbered_lines(50, 500));
  ASSERT_TRUE(finished(next));
  EXPECT_EQ(rig.job_finished(), finished_before + 1);
  EXPECT_EQ(rig.controller.received_lines().back(), "G1 X549");
  EXPECT_EQ(rig.controller.overflows(), 0u);
}

TEST(JobCancel, AnAnswerLostBeforeTheJobDoesNotHoldItsStartForTheStallTimeout) {
  auto config = job_config();
  config.stall_timeout_default = 30;
  JobRig rig(config);
  rig.controller.fault_on("drop-answer", 1);  // the "M3" below
  EXPECT_FALSE(run(rig.core->execute_command("M3")).has_value());  // times out
  const auto t0 = std::chrono::steady_clock::now();
  auto job = rig.start(numbered_lines(20));
  ASSERT_TRUE(finished(job, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // far from the 30-s wait
  EXPECT_EQ(rig.job_finished(), 1u);
  EXPECT_EQ(rig.controller.received_lines().back(), "G1 X19");
}

TEST(JobCancel, QueuedCommandsNotYetWrittenResolveAtOnceWithNothing) {
  auto config = job_config();
  config.command_timeout = 2.0;
  JobRig rig(config);
  rig.controller.fault_on("drop-answer", 1);  // the "G4 P9" below
  auto first = rig.core->enqueue_command("G4 P9");
  auto second = rig.core->enqueue_command("G0 X1");
  auto third = rig.core->enqueue_command("G0 X2");
  ASSERT_TRUE(first && second && third);
  ASSERT_TRUE(eventually([&] { return rig.controller.count_writes("G4 P9\n") == 1; }));
  ASSERT_TRUE(run(rig.core->cancel(false)).has_value());
  auto second_lines = run(rig.core->await_command(*second), 1s);
  auto third_lines = run(rig.core->await_command(*third), 1s);
  ASSERT_TRUE(second_lines && third_lines);
  EXPECT_TRUE(second_lines->empty());
  EXPECT_TRUE(third_lines->empty());
  EXPECT_EQ(rig.controller.count_writes("G0 X1\n"), 0u);
  EXPECT_EQ(rig.controller.count_writes("G0 X2\n"), 0u);
}

}  // namespace
}  // namespace emberlink::testing
