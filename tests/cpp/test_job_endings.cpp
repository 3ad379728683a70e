// How a job ends when the controller ends it: an alarm that the sender notices before the receive
// path has finished with it, a cancel whose controller is slow to come back from its reset, the
// wait for the machine to finish its last moves, and the line a failed job names.
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "grbl/session/job/stall.hpp"
#include "job_rig.hpp"
#include "session_test_view.hpp"

namespace emberlink::testing {
namespace {

using namespace std::chrono_literals;
using types::DeviceStatus;

// The receive path is held right after it reported the machine in ALARM, until the job has ended
// (or a bound passes): the sender then always finds the alarm state before anything else the
// receive path does with that line, the interleaving that a busy machine only sometimes gives.
TEST(JobEndings, AnAlarmSeenByTheSenderFirstStillFailsTheJob) {
  // Where the alarm strikes: after the answer to this job line (the session's "$I" came first).
  for (const std::size_t line : {5u, 9u, 20u}) {
    SCOPED_TRACE(line);
    std::atomic<bool> held{false};  // outlives the rig, whose disconnect still reports states
    JobRig rig;
    rig.events->set_state_hook([&](const types::DeviceState& state) {
      if (state.status != DeviceStatus::Alarm || held.exchange(true)) return;
      (void)eventually([&] { return !rig.core->is_job_running(); }, 3s);
    });
    rig.controller.fault_on("alarm", line, "1");
    const auto mark = LogCapture::instance().mark();
    auto job = rig.start(numbered_lines(200));
    ASSERT_TRUE(finished(job));
    EXPECT_TRUE(held.load());
    EXPECT_TRUE(LogCapture::instance().contains(mark, "GRBL ALARM during job: ALARM:1. Halting stream."));
    for (const auto& record : LogCapture::instance().since(mark))
      EXPECT_EQ(record.message.find("finished successfully"), std::string::npos) << record.message;
    EXPECT_EQ(rig.job_finished(), 0u);
    EXPECT_GE(rig.controller.count_writes("\x18"), 1u);  // the emergency cancel's soft reset
    EXPECT_FALSE(rig.core->is_job_running());
    ASSERT_TRUE(rig.core->state().error);
    EXPECT_NE(rig.core->state().error->title, "Job Error");  // the alarm stays the device's error
    rig.events->set_state_hook({});
  }
}

// The controller comes back from cancel's reset at once, but what it prints reaches the host late
// (a slow link, a busy host): cancel gives up waiting for the banner and writes the safety
// command, which the restarted controller takes. Its entry must outlive the banner until its own
// answer: a banner that wiped it would leave that answer to be credited to the next job's first
// line, and the host would count a line's bytes free that the controller still holds.
TEST(JobEndings, ALateRestartBannerKeepsTheSafetyCommandCounted) {
  auto config = job_config();
  config.handshake_timeout = 30;  // a link quiet for a while is not given up here
  JobRig rig(config);
  rig.controller.set_write_hook([&](std::string_view chunk) {
    if (chunk == "\x18") rig.controller.hold_output();
  });
  const auto mark = LogCapture::instance().mark();
  auto job = rig.start(numbered_lines(400));
  ASSERT_TRUE(eventually([&] { return rig.has_taken(20); }));
  auto cancelled = run(rig.core->cancel(false));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().display();
  ASSERT_TRUE(finished(job));
  ASSERT_TRUE(LogCapture::instance().contains(mark, "No restart banner from the controller; sending the safety commands anyway."));
  ASSERT_TRUE(eventually([&] { return rig.controller.received_lines().back() == "M5"; }));
  EXPECT_EQ(rig.core->pending_commands(), std::vector<std::string>{"M5"});

  // The banner alone, then the rest: the answer to M5 and whatever came after it.
  ASSERT_TRUE(rig.controller.release_output_through("['$' for help]\r\n"));
  ASSERT_TRUE(LogCapture::instance().wait_for(mark, "Received Grbl welcome message: Grbl 1.1h ['$' for help]"));
  EXPECT_EQ(rig.core->pending_commands(), std::vector<std::string>{"M5"});
  rig.controller.set_write_hook({});
  rig.controller.release_output();
  EXPECT_TRUE(eventually([&] { return rig.core->pending_commands().empty(); }));

  // A banner of a later restart clears the accounting as before.
  const auto overflows_before = rig.controller.overflows();
  const auto finished_before = rig.job_finished();
  auto next = rig.start(numbered_lines(200, 1000));
  ASSERT_TRUE(finished(next));
  EXPECT_EQ(rig.job_finished(), finished_before + 1);
  EXPECT_EQ(rig.controller.received_lines().back(), "G1 X1199");
  EXPECT_EQ(rig.controller.overflows(), overflows_before);
}

// The other side of that doubt: a restart that outlasts cancel's wait (an emergency reset in
// motion, the machine's clock standing still) leaves the controller deaf when the safety command goes out, so
// it is lost and never answered. The host cannot tell this from a late banner; its entry stays,
// and the session gets back in step with the controller on its own: the unlock is answered and
// the next job streams whole.
TEST(JobEndings, ASafetyCommandLostInALongRestartDoesNotWedgeTheSession) {
  auto config = job_config();
  config.handshake_timeout = 30;  // a link quiet for a while is not given up here
  JobRig rig(config, moving_machine());
  rig.controller.set_clock_paused(true);
  const auto mark = LogCapture::instance().mark();
  auto job = rig.start(numbered_lines(200));
  ASSERT_TRUE(eventually([&] { return rig.controller.bytes_unanswered() >= 120; }));
  auto cancelled = run(rig.core->cancel(true));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().display();
  ASSERT_TRUE(finished(job));
  ASSERT_TRUE(LogCapture::instance().contains(mark, "No restart banner from the controller; sending the safety commands anyway."));
  ASSERT_TRUE(eventually([&] { return rig.controller.lost_in_reset() > 0; }));
  rig.controller.set_clock_paused(false);
  ASSERT_TRUE(LogCapture::instance().wait_for(mark, "Received Grbl welcome message: Grbl 1.1h ['$' for help]"));

  auto unlocked = run(rig.core->execute_command("$X"));
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().display();
  EXPECT_EQ(unlocked->back(), "ok");
  const auto overflows_before = rig.controller.overflows();
  const auto finished_before = rig.job_finished();
  auto next = rig.start("G1 X1 F6000\n" + numbered_lines(100, 1000));
  ASSERT_TRUE(finished(next, 20s));
  EXPECT_EQ(rig.job_finished(), finished_before + 1);
  EXPECT_EQ(rig.controller.received_lines().back(), "G1 X1099");
  EXPECT_EQ(rig.controller.overflows(), overflows_before);
}

// "ok" means a line was planned: the job ends when the machine reports Idle, and whatever ends a
// job mid-stream ends it in that wait too. The model's clock stands still, so the machine stays in
// Run with every line answered until the test lets it go on or ends the job.
TEST(JobEndings, AJobEndsWhenTheMachineHasStopped) {
  enum class End { MovesDone, Alarm, Cancel, LinkLost };
  struct Case {
    const char* name;
    End end;
    bool finishes;  // job_finished
  };
  const Case cases[] = {
      {"the moves end", End::MovesDone, true},
      {"an alarm in the wait", End::Alarm, false},
      {"a cancel in the wait", End::Cancel, true},  // cancel announces the end itself
      {"the link lost in the wait", End::LinkLost, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig rig(job_config(), moving_machine(50));
    rig.controller.set_clock_paused(true);
    const auto mark = LogCapture::instance().mark();
    session::SessionCore::OpLineMap map{{0, 0}, {1, 1}, {2, 2}};
    auto job = rig.start("G1 X10\nG1 X20\nG1 X300\n", map);
    auto& log = LogCapture::instance();
    ASSERT_TRUE(log.wait_for(mark, "All lines answered. Waiting for the machine to finish its moves."));
    EXPECT_FALSE(finished(job, 0ms));
    EXPECT_EQ(rig.job_finished(), 0u);
    EXPECT_EQ(rig.events->done_ops(), (std::vector<std::int64_t>{0, 1, 2}));  // progress came with the answers
    switch (c.end) {
      case End::MovesDone: rig.controller.set_clock_paused(false); break;
      case End::Alarm: rig.controller.add_fault("alarm=:1"); break;
      case End::Cancel: ASSERT_TRUE(run(rig.core->cancel(false)).has_value()); break;
      case End::LinkLost: rig.controller.add_fault("drop-link"); break;
    }
    rig.controller.set_clock_paused(false);
    ASSERT_TRUE(finished(job));
    EXPECT_EQ(rig.job_finished(), c.finishes ? 1u : 0u);
    if (c.end == End::MovesDone) {
      EXPECT_EQ(rig.controller.model().state(), emulator::MachineState::Idle);
      EXPECT_EQ(rig.controller.model().machine_position()[0], 300.0);
      EXPECT_EQ(rig.core->state().status, DeviceStatus::Idle);  // not the Run a job shows for Idle
      EXPECT_TRUE(log.contains(mark, "G-code streaming finished successfully (3/3 lines)."));
    } else {
      EXPECT_FALSE(log.contains(mark, "G-code streaming finished successfully (3/3 lines)."));
    }
  }
}

// The line whose answer is an error failed the job: it is named (0-based, in the job text, blank
// and comment lines counted), it and everything answered after it are no progress, and the next
// job starts without it.
TEST(JobEndings, AFailedJobNamesItsLine) {
  const std::string program = "G1 X1\n(side two)\n\nG1 X2\nG1 X3\nG1 X4\nG1 X5\n";
  struct Case {
    const char* name;
    std::size_t failing;      // index in the job text
    std::size_t sent_before;  // lines sent before it: the emulator's index of the failing one
    const char* text;
  };
  const Case cases[] = {
      {"the first line", 0, 0, "G1 X1"},
      {"a line after a comment and a blank one", 4, 2, "G1 X3"},
      {"the last line", 6, 4, "G1 X5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig rig;
    EXPECT_EQ(rig.core->job_failed_line(), std::nullopt);
    rig.controller.fault_on("error", c.sent_before + 1, "20");
    session::SessionCore::OpLineMap map;
    for (std::size_t i = 0; i < 7; ++i) map.emplace_back(i, static_cast<std::int64_t>(i));
    const auto mark = LogCapture::instance().mark();
    auto job = rig.start(program, map);
    ASSERT_TRUE(finished(job));
    EXPECT_EQ(rig.job_finished(), 0u);
    EXPECT_EQ(rig.core->job_failed_line(), c.failing);
    for (std::int64_t op : rig.events->done_ops()) EXPECT_LT(op, static_cast<std::int64_t>(c.failing));
    EXPECT_TRUE(LogCapture::instance().contains(
        mark, fmt::format("Job failed at line {}: {} (GRBL error: error:20).", c.failing + 1, c.text)));

    auto next = rig.start("G1 X0\n");
    ASSERT_TRUE(finished(next));
    EXPECT_EQ(rig.core->job_failed_line(), std::nullopt);
    EXPECT_EQ(rig.job_finished(), 1u);
  }
}

// One chunk holds "ok", the error and an "ok" after it: the line that failed is the one the error
// answers in the stream, and the ok after it is no progress.
TEST(JobEndings, TheFailedLineIsTheOneTheErrorAnswersInItsChunk) {
  SessionRig rig(job_config());
  rig.controller.respond([](const std::string& chunk) -> std::optional<std::string> {
    if (chunk == "G1 X0\nG1 X1\nG1 X2\n") return std::string("ok\r\nerror:20\r\nok\r\n");
    return std::nullopt;
  });
  rig.connect_and_wait();
  auto job = start_job(rig.core, "G1 X0\nG1 X1\nG1 X2\n", {{0, 0}, {1, 1}, {2, 2}});
  ASSERT_TRUE(finished(job));
  EXPECT_EQ(rig.core->job_failed_line(), 1u);
  EXPECT_EQ(rig.events->done_ops(), (std::vector<std::int64_t>{0}));
}

}  // namespace
}  // namespace emberlink::testing
