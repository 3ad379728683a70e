/*
 * Tests AsyncEvent, a flag that tasks wait on: set() lets current and later waits pass until
 * clear() lowers it. Waits and joins are bounded in time, so one that would hang gives a failed
 * check, and waiter_count() shows when spawned tasks are parked and that none stays registered.
 */
#include "runtime/event.hpp"

#include <gtest/gtest.h>

#include "eventually.hpp"

#include <thread>

#include "runtime/block_on.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

using namespace emberlink::runtime;
using namespace std::chrono_literals;

namespace {

using emberlink::testing::eventually;

}  // namespace

TEST(RuntimeEvent, WaitReportsTheFlag) {
  AsyncEvent e;
  EXPECT_FALSE(e.is_set());
  EXPECT_EQ(block_on(with_timeout(e.wait(), 20ms)), WaitResult::TimedOut);
  e.set();
  EXPECT_TRUE(e.is_set());
  EXPECT_EQ(block_on(with_timeout(e.wait(), 2s)), WaitResult::Ready);
  EXPECT_EQ(block_on(with_timeout(e.wait(), 2s)), WaitResult::Ready);  // stays set: every wait passes
  e.clear();
  // The permit left by set() gives one spurious wake-up; wait() re-tests and keeps waiting.
  EXPECT_EQ(block_on(with_timeout(e.wait(), 20ms)), WaitResult::TimedOut);
  EXPECT_EQ(e.waiter_count(), 0u);
}

TEST(RuntimeEvent, SetWakesEveryWaiter) {
  AsyncEvent e;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(spawn(e.wait()));
  // Without this wait, a task starting after set() would pass on the raised flag and never need
  // waking.
  ASSERT_TRUE(eventually([&] { return e.waiter_count() == 4; }));
  std::thread([&] { e.set(); }).join();
  for (auto& t : tasks) EXPECT_TRUE(block_on(t.join(), 5s).ok());
}

TEST(RuntimeEvent, AbortedWaiterEndsPromptlyAndLeavesNoEntry) {
  AsyncEvent e;
  TaskHandle t = spawn(e.wait());
  ASSERT_TRUE(eventually([&] { return e.waiter_count() == 1; }));
  t.abort();
  EXPECT_EQ(block_on(t.join(), 5s).kind, TaskOutcome::Kind::Aborted);
  EXPECT_EQ(e.waiter_count(), 0u);
  EXPECT_FALSE(e.is_set());
}
