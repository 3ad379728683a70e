// Many jobs ended at random moments by cancel, by a disconnect or by the board dropping the link:
// nothing hangs, nothing stays registered in a wait, nothing overflows the board's buffer, and
// the session streams the next job normally.
#include <random>

#include <gtest/gtest.h>

#include "job_rig.hpp"
#include "session_test_view.hpp"

namespace emberlink::testing {
namespace {

using namespace std::chrono_literals;

// Nothing of an ended job may remain: no task handle, no waiter, no held lock.
void expect_quiet(const session::SessionCore& core) {
  EXPECT_TRUE(eventually([&] { return !internals(core).stream().has_value(); }));
  EXPECT_TRUE(eventually([&] { return internals(core).space_waiter_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return internals(core).job_wake_waiters() == 0; }));
  EXPECT_TRUE(eventually([&] { return !internals(core).command_lock_held(); }));
  EXPECT_FALSE(core.is_job_running());
}

TEST(JobStress, RandomCancelAndDisconnectDuringStreaming) {
  auto config = job_config();
  config.safety_shutdown_delay = 0;
  JobRig rig(config);
  std::mt19937 rng(1218);
  std::uniform_int_distribution<int> lines(1, 80), pause_us(0, 1500), action(0, 99);

  for (int round = 0; round < 1000; ++round) {
    const auto overflows_at_start = rig.controller.overflows();
    auto job = rig.start(numbered_lines(static_cast<std::size_t>(lines(rng)), 100));
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    const int what = action(rng);
    if (what < 85) {
      auto r = run(rig.core->cancel(what % 2 == 0));
      ASSERT_TRUE(r.has_value()) << "round " << round << ": " << r.error().display();
    } else if (what < 90) {
      const auto from = rig.events->size();
      run(rig.core->disconnect());
      run(rig.core->connect());
      ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected, from)) << "round " << round;
    } else if (what < 95) {
      // The board drops the link itself (a USB cable pulled and put back): the session finds
      // out from the link, ends the job and reconnects on its own.
      const auto from = rig.events->size();
      rig.controller.add_fault("drop-link");
      ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected, from)) << "round " << round;
    }  // else: the job runs to its end
    ASSERT_TRUE(finished(job, 10s)) << "round " << round;
    // A cancel leaves the accounting exact: the reset discards what was in flight, and the next
    // job waits for the safety commands' answers. So does a reconnect: the restarted board holds
    // nothing, and no job or query of the old link writes into the new one's count.
    EXPECT_EQ(rig.controller.overflows(), overflows_at_start) << "round " << round;
  }
  expect_quiet(*rig.core);

  const auto finished_before = rig.job_finished();
  const auto overflows_before = rig.controller.overflows();
  auto last = rig.start(numbered_lines(300, 5000));
  ASSERT_TRUE(finished(last, 20s));
  EXPECT_EQ(rig.job_finished(), finished_before + 1);
  EXPECT_EQ(rig.controller.received_lines().back(), "G1 X5299");
  EXPECT_EQ(rig.controller.overflows(), overflows_before);
  expect_quiet(*rig.core);
}

}  // namespace
}  // namespace emberlink::testing
