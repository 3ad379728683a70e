// Stall diagnosis and deadlock recovery during and at the end of a job.
#include <algorithm>

#include <gtest/gtest.h>

#include "grbl/session/job/stall.hpp"
#include "job_rig.hpp"
#include "session_test_view.hpp"

namespace emberlink::testing {
namespace {

namespace job = emberlink::grbl::session::job;

// Forty lines make 320 bytes, more than the receive window holds, so without answers the sender
// has to wait for the 8 bytes of its next line. Each wait that times out leads to a status poll,
// and the third unanswered one in a row fails the job instead of retrying. That is why the stall
// message is expected exactly three times.
TEST(JobStall, SilentDeviceIsDeclaredUnresponsiveOnTheThirdStall) {
  JobRig rig;
  rig.controller.go_silent();
  const auto mark = LogCapture::instance().mark();
  auto job = rig.start(numbered_lines(40, 100));  // 8 bytes a line
  ASSERT_TRUE(finished(job));
  auto& log = LogCapture::instance();
  EXPECT_EQ(log.count(mark, "Buffer stall: timed out waiting for 8 bytes. Invoking recovery callback."), 3u);
  EXPECT_TRUE(log.contains(mark, "No response to status poll (3/3 unanswered)."));
  EXPECT_TRUE(log.contains(mark, "No response to 3 consecutive status polls. Assuming the device stopped responding."));
  EXPECT_TRUE(log.contains(
      mark, "Job interrupted: Device(\"Device stopped responding during job (no reply to status polls).\"); calling cancel()"));
  // A job that loses its device leaves an error in the session state and is not announced as
  // finished, unlike a job the caller cancels.
  EXPECT_EQ(rig.job_finished(), 0u);
  ASSERT_TRUE(rig.core->state().error);
  EXPECT_EQ(rig.core->state().error->title, "Job Error");
}

TEST(JobStall, LostAnswerWithDeadlockDetectionIsRecoveredByTheDwell) {
  auto config = job_config();
  config.deadlock_detection = true;
  config.rx_buffer_size_override = 40;  // a small window so that the lost bytes matter
  JobRig rig(config, instant_machine(40));
  // Line 3's lost answer leaves its bytes counted; a window of 8-byte lines then stalls.
  rig.controller.fault_on("drop-answer", 3);
  const auto mark = LogCapture::instance().mark();
  auto job = rig.start(numbered_lines(30));
  ASSERT_TRUE(finished(job));
  auto& log = LogCapture::instance();
  // Either message will do. One lost answer blocks only 8 of the 40 bytes, so the other lines may
  // still get through in the remaining 32 and leave the stuck bytes to the wait at the end of the
  // job.
  EXPECT_TRUE(log.contains(mark, "Deadlock detected during streaming. Attempting G4 P0.01 recovery.") ||
              log.contains(mark, "Deadlock detected at end of job. Attempting G4 P0.01 recovery."));
  EXPECT_GE(rig.controller.count_writes("G4 P0.01\n"), 1u);
  EXPECT_EQ(rig.job_finished(), 1u);
  EXPECT_EQ(rig.controller.overflows(), 0u);
}

TEST(JobStall, StallDuringStreamingRecoversWithTheDwellWhenIdle) {
  auto config = job_config();
  config.deadlock_detection = true;
  config.rx_buffer_size_override = 24;  // three 8-byte lines
  JobRig rig(config, instant_machine(24));
  // The first three answers are lost: with 24 bytes in flight nothing more fits until the dwell.
  for (std::size_t i = 1; i <= 3; ++i) rig.controller.fault_on("drop-answer", i);
  const auto mark = LogCapture::instance().mark();
  auto job = rig.start(numbered_lines(8, 100));
  ASSERT_TRUE(eventually([&] { return rig.has_taken(3); }));
  ASSERT_TRUE(finished(job));
  auto& log = LogCapture::instance();
  EXPECT_TRUE(log.contains(mark, "Deadlock detected during streaming. Attempting G4 P0.01 recovery."));
  // The dwell went behind the three lines: its answer proved them done.
  EXPECT_TRUE(log.contains(mark, "Deadlock recovery: the lines before G4 P0.01 are done; their lost answers are accounted for."));
  if (::testing::Test::HasFailure())
    for (auto& r : log.since(mark)) std::cerr << r.message << "\n";
  EXPECT_TRUE(log.contains(mark, "Recovery successful, retrying send."));
  EXPECT_EQ(rig.job_finished(), 1u);
  EXPECT_EQ(rig.controller.overflows(), 0u);
}

// With three short lines nothing waits for buffer space, so the lost answer shows only when the
// job waits for its last answers. That wait uses the dwell even though deadlock detection is off;
// the setting governs stalls during streaming.
TEST(JobStall, EndOfJobRecoveryRunsWithDetectionOff) {
  JobRig rig;
  rig.controller.fault_on("drop-answer", 3);
  const auto mark = LogCapture::instance().mark();
  auto job = rig.start(numbered_lines(3));  // "$I" was line 0: line 3 is the job's last
  ASSERT_TRUE(finished(job));
  auto& log = LogCapture::instance();
  EXPECT_TRUE(log.contains(mark, "Deadlock detected at end of job. Attempting G4 P0.01 recovery."));
  EXPECT_EQ(rig.controller.count_writes("G4 P0.01\n"), 1u);
  EXPECT_EQ(rig.job_finished(), 1u);
}

TEST(JobStall, DetectionOffRetriesEveryStallUntilCancelled) {
  // A machine in the middle of long moves: it runs, and its buffer is full.
  JobRig rig(job_config(), moving_machine());
  // Stopping the clock freezes the moves, so the planner frees no room and no answers come. With
  // the clock running the buffer would drain and the stall would end by itself.
  rig.controller.set_clock_paused(true);
  const auto mark = LogCapture::instance().mark();
  auto job = rig.start(numbered_lines(40));
  auto& log = LogCapture::instance();
  ASSERT_TRUE(eventually([&] {
    return log.count(mark, "Buffer stall timed out (deadlock detection disabled). Retrying.") >= 2;
  }));
  // This message also follows a stall with detection disabled, so it tells that the send is tried
  // again, not that a dwell was sent.
  EXPECT_GE(log.count(mark, "Recovery successful, retrying send."), 2u);
  ASSERT_TRUE(run(rig.core->cancel(false)).has_value());
  ASSERT_TRUE(finished(job));
  EXPECT_EQ(rig.job_finished(), 1u);
}

TEST(JobStall, IdleOrDesynchronisedJudgement) {
  struct Case {
    const char* name;
    types::DeviceStatus state;
    types::DeviceStatus last;
    std::optional<std::int64_t> rx_free;
    bool want;
  };
  using S = types::DeviceStatus;
  const std::vector<Case> cases = {
      {"idle state", S::Idle, S::Unknown, std::nullopt, true},
      {"idle report during a job", S::Run, S::Idle, std::nullopt, true},
      {"a hold is a pause, not idle", S::Hold, S::Hold, std::nullopt, false},
      {"a door is a pause", S::Run, S::Door, std::nullopt, false},
      {"a tool change is a pause", S::Run, S::Tool, std::nullopt, false},
      {"a paused buffer is free of nothing it owes", S::Run, S::Hold, 128, false},
      {"running", S::Run, S::Run, std::nullopt, false},
      {"running with the buffer free", S::Run, S::Run, 128, true},
      {"running with more than the buffer free", S::Run, S::Run, 300, true},
      {"running with bytes in the buffer", S::Run, S::Run, 127, false},
      {"alarm", S::Alarm, S::Alarm, std::nullopt, false},
  };
  JobRig rig;
  run(rig.core->disconnect());
  internals(rig.core).set_rx_buffer_size(128);
  for (const auto& c : cases) {
    internals(rig.core).update_device_state([&](types::DeviceState& s) {
      s.status = c.state;
      s.buffer_rx_available = c.rx_free;
    });
    internals(rig.core).set_last_status(c.last);
    EXPECT_EQ(rig.core->idle_or_out_of_step(), c.want) << c.name;
  }
  run(rig.core->connect());
}

TEST(JobStall, BfReportThatTheBufferIsFreeWhileRunningTriggersRecovery) {
  auto config = job_config();
  config.deadlock_detection = true;
  // Must equal the buffer size given to the machine below, because the free bytes it reports are
  // compared with the session's own size.
  config.rx_buffer_size_override = 24;
  // The first move is long: the machine runs with nothing in its buffer ("Bf:..,24") while the
  // session counts three lines in flight whose answers were lost.
  JobRig rig(config, moving_machine(5, 24));
  for (std::size_t i = 1; i <= 3; ++i) rig.controller.fault_on("drop-answer", i);
  const auto mark = LogCapture::instance().mark();
  auto job = rig.start(numbered_lines(8, 100));
  ASSERT_TRUE(finished(job));
  EXPECT_TRUE(LogCapture::instance().contains(mark, "Deadlock detected during streaming. Attempting G4 P0.01 recovery."));
  EXPECT_EQ(rig.job_finished(), 1u);
}

TEST(JobStall, AnswerThatArrivesDuringThePollCountsAndResetsTheCount) {
  JobRig rig;
  internals(rig.core).set_unanswered_polls(2);
  EXPECT_TRUE(run(job::poll_and_check_idle(*rig.core)));
  EXPECT_EQ(internals(rig.core).unanswered_polls(), 0u);
  rig.controller.go_silent();
  EXPECT_TRUE(run(job::poll_and_check_idle(*rig.core)));  // judged on the last known state
  EXPECT_EQ(internals(rig.core).unanswered_polls(), 1u);
}

TEST(JobStall, LostAnswersLeaveEveryOpReportedOnceInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> dropped;  // 1-based job lines whose answer is lost
    std::size_t lines;
    bool deadlock_detection;
    std::size_t rx_buffer;
  };
  const std::vector<Case> cases = {
      {"line 100 of 300, detection on", {100}, 300, true, 128},
      {"line 100 of 300, detection off", {100}, 300, false, 128},
      {"the last line", {300}, 300, false, 128},
      {"three in a row filling a small window", {5, 6, 7}, 40, true, 24},
      {"two far apart", {10, 200}, 300, true, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = job_config();
    config.deadlock_detection = c.deadlock_detection;
    config.rx_buffer_size_override = static_cast<std::int64_t>(c.rx_buffer);
    JobRig rig(config, instant_machine(c.rx_buffer));
    // Index 0 is the session's "$I": index n is the job's line n.
    for (std::size_t line : c.dropped) rig.controller.fault_on("drop-answer", line);
    session::SessionCore::OpLineMap map;
    std::vector<std::int64_t> want;
    for (std::size_t i = 0; i < c.lines; ++i) {
      map.emplace_back(i, static_cast<std::int64_t>(i));
      want.push_back(static_cast<std::int64_t>(i));
    }
    auto job = rig.start(numbered_lines(c.lines), map);
    ASSERT_TRUE(finished(job, std::chrono::seconds(20)));
    EXPECT_EQ(rig.job_finished(), 1u);
    EXPECT_EQ(rig.events->done_ops(), want);
    EXPECT_EQ(rig.controller.overflows(), 0u);
    const auto written = rig.lines_written();
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [](const std::string& l) { return l.starts_with("G1 "); }),
              static_cast<std::ptrdiff_t>(c.lines));
  }
}

// An exclusive command during a job waits for the lines in flight to be answered, holding the
// line; with one answer lost it would wait for ever, and the job behind it too.
TEST(JobStall, ACommandDuringAJobIsNotHeldByALostAnswer) {
  JobRig rig;
  rig.controller.fault_on("drop-answer", 3);
  session::SessionCore::OpLineMap map;
  for (std::size_t i = 0; i < 300; ++i) map.emplace_back(i, static_cast<std::int64_t>(i));
  auto job = rig.start(numbered_lines(300), map);
  ASSERT_TRUE(eventually([&] { return rig.has_taken(20); }));
  auto answer = run(rig.core->execute_interactive_command("$G"), std::chrono::seconds(20));
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->back(), "ok");
  ASSERT_TRUE(finished(job, std::chrono::seconds(20)));
  EXPECT_EQ(rig.job_finished(), 1u);
  EXPECT_EQ(rig.events->done_ops().size(), 300u);
  EXPECT_EQ(rig.controller.overflows(), 0u);
}

// The resynchronising dwell's own answer can be lost too: the next resynchronisation writes a
// second dwell, whose answer settles both; a third is never written while two wait.
TEST(JobStall, ADwellWhoseAnswerWasLostIsFollowedByOneMoreAtMost) {
  using R = session::SessionCore::Resync;
  struct Case {
    const char* name;
    std::vector<std::size_t> dropped;  // 1: the command, 2 and 3: the dwells
    std::vector<R> want;               // one resynchronisation after the other
    std::size_t dwells;
  };
  const Case cases[] = {
      {"the command's answer lost", {1}, {R::AnswersLost, R::InStep}, 1},
      {"and the first dwell's", {1, 2}, {R::Busy, R::AnswersLost, R::InStep}, 2},
      {"and both dwells'", {1, 2, 3}, {R::Busy, R::Busy, R::Busy}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig rig;
    for (std::size_t line : c.dropped) rig.controller.fault_on("drop-answer", line);
    ASSERT_TRUE(run(rig.core->send_command_bytes("G1 X1\n")).has_value());
    ASSERT_TRUE(eventually([&] { return rig.has_taken(1); }));
    for (R want : c.want) EXPECT_EQ(run(rig.core->resync_with_dwell(std::chrono::milliseconds(300))), want);
    EXPECT_EQ(rig.controller.count_writes("G4 P0.01\n"), c.dwells);
    EXPECT_EQ(rig.controller.overflows(), 0u);
  }
}

}  // namespace
}  // namespace emberlink::testing
