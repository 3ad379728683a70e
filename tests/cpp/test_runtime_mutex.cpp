#include "runtime/mutex.hpp"

#include <gtest/gtest.h>

#include "eventually.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include "runtime/block_on.hpp"
#include "runtime/notifier.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

using namespace emberlink::runtime;
using namespace std::chrono_literals;

namespace {

using emberlink::testing::eventually;

Task<void> lock_and_record(AsyncMutex& m, int id, std::vector<int>& order) {
  auto g = co_await m.lock();
  order.push_back(id);  // under the async lock: no other holder
  co_await yield_now();
}

}  // namespace

TEST(RuntimeMutex, TryLockAndGuard) {
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock().has_value());
  AsyncMutex::Guard moved(std::move(*g));
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  moved.unlock();
  EXPECT_FALSE(m.is_locked());
  moved.unlock();  // a second unlock of the same guard does nothing
  EXPECT_FALSE(m.is_locked());
  {
    auto g2 = block_on(m.lock(), 5s);
    EXPECT_TRUE(m.is_locked());
  }
  EXPECT_FALSE(m.is_locked());
}

TEST(RuntimeMutex, HandsOverInArrivalOrder) {
  AsyncMutex m;
  auto holder = m.try_lock();
  std::vector<int> order;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back(spawn(lock_and_record(m, i, order)));
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == static_cast<std::size_t>(i + 1); }));
  }
  holder.reset();
  for (auto& t : tasks) EXPECT_TRUE(block_on(t.join(), 5s).ok());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(m.is_locked());
}

TEST(RuntimeMutex, ReleaseGoesToTheQueueNotToANewcomer) {
  AsyncMutex m;
  Notifier done;
  auto holder = m.try_lock();
  TaskHandle waiter = spawn([](AsyncMutex& m, Notifier& done) -> Task<void> {
    auto g = co_await m.lock();
    co_await done.wait();
  }(m, done));
  ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
  holder.reset();
  // Ownership moved straight to the queued waiter, which may not even have resumed yet: the
  // lock never looked free to a newcomer.
  EXPECT_FALSE(m.try_lock().has_value());
  EXPECT_TRUE(m.is_locked());
  done.notify_waiters_and_store_one();
  EXPECT_TRUE(block_on(waiter.join(), 5s).ok());
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(RuntimeMutex, AbortedWaiterLeavesTheQueue) {
  AsyncMutex m;
  auto holder = m.try_lock();
  std::vector<int> order;
  TaskHandle a = spawn(lock_and_record(m, 1, order));
  ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
  TaskHandle b = spawn(lock_and_record(m, 2, order));
  ASSERT_TRUE(eventually([&] { return m.waiter_count() == 2; }));
  a.abort();
  EXPECT_EQ(block_on(a.join(), 5s).kind, TaskOutcome::Kind::Aborted);
  EXPECT_EQ(m.waiter_count(), 1u);
  holder.reset();
  EXPECT_TRUE(block_on(b.join(), 5s).ok());
  EXPECT_EQ(order, std::vector<int>{2});
  EXPECT_FALSE(m.is_locked());
}

// The lock is handed to a waiter in the same instant the waiter is aborted. Whichever wins, the
// lock must end up free again once everything has stopped.
TEST(RuntimeMutex, HandOverRacingAbortLosesNoLock) {
  AsyncMutex m;
  for (int round = 0; round < 500; ++round) {
    auto holder = m.try_lock();
    ASSERT_TRUE(holder.has_value());
    TaskHandle w = spawn([](AsyncMutex& m) -> Task<void> {
      auto g = co_await m.lock();
      co_await yield_now();
    }(m));
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
    std::thread releaser([&] { holder.reset(); });
    w.abort();
    releaser.join();
    block_on(w.join(), 5s);
    ASSERT_TRUE(eventually([&] { return !m.is_locked(); })) << "round " << round;
    ASSERT_EQ(m.waiter_count(), 0u);
  }
}

TEST(RuntimeMutex, MutualExclusionUnderContention) {
  AsyncMutex m;
  long counter = 0;  // deliberately plain: the async lock is the only guard
  int inside = 0;
  bool overlapped = false;
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < 8; ++t)
    tasks.push_back(spawn([](AsyncMutex& m, long& counter, int& inside, bool& overlapped) -> Task<void> {
      for (int i = 0; i < 500; ++i) {
        auto g = co_await m.lock();
        if (++inside != 1) overlapped = true;
        long v = counter;
        if (i % 7 == 0) co_await yield_now();  // hold it across a suspension now and then
        counter = v + 1;
        --inside;
      }
    }(m, counter, inside, overlapped)));
  for (auto& t : tasks) EXPECT_TRUE(block_on(t.join(), 30s).ok());
  EXPECT_EQ(counter, 8 * 500);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(m.is_locked());
}
