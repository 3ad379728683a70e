// How a job ends when the controller ends it: an alarm that the sender notices before the receive
// path has finished with it, and a cancel whose controller is slow to come back from its reset.
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace emberlink::testing
