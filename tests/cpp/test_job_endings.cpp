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
    JobRig rig;
    std::atomic<bool> held{false};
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

}  // namespace
}  // namespace emberlink::testing
