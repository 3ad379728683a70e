#include "runtime/notifier.hpp"

#include <gtest/gtest.h>

#include "eventually.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/block_on.hpp"
#include "runtime/deadline_service.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

using namespace emberlink::runtime;
using namespace std::chrono_literals;

namespace {

using emberlink::testing::eventually;

// True when a plain wait on `n` completes within a short time.
bool wait_completes(Notifier& n) { return block_on(with_timeout(n.wait(), 20ms), 5s) == WaitResult::Ready; }

}  // namespace

TEST(RuntimeNotifier, StoredPermitIsOneAndIsConsumed) {
  Notifier n;
  EXPECT_FALSE(n.has_stored_permit());
  n.notify_waiters_and_store_one();
  n.notify_waiters_and_store_one();  // permits do not accumulate
  EXPECT_TRUE(n.has_stored_permit());
  EXPECT_TRUE(wait_completes(n));
  EXPECT_FALSE(n.has_stored_permit());
  EXPECT_FALSE(wait_completes(n));
  EXPECT_EQ(n.waiter_count(), 0u);  // the timed-out wait left nothing behind

  // prepare() takes the permit; the waiter starts out notified.
  n.notify_one();
  auto w = n.prepare();
  EXPECT_TRUE(w.is_notified());
  EXPECT_FALSE(n.has_stored_permit());
  EXPECT_EQ(n.waiter_count(), 0u);
  block_on(w.wait(), 5s);
}

TEST(RuntimeNotifier, NotifyBetweenPrepareAndWaitIsNotLost) {
  for (auto notify : {&Notifier::notify_waiters_and_store_one, &Notifier::notify_one}) {
    Notifier n;
    auto w = n.prepare();
    EXPECT_EQ(n.waiter_count(), 1u);
    std::thread([&] { (n.*notify)(); }).join();
    EXPECT_TRUE(w.is_notified());
    EXPECT_EQ(block_on(with_timeout(w.wait(), 2s), 5s), WaitResult::Ready);
  }
}

TEST(RuntimeNotifier, WakesEveryCurrentWaiterAndStoresOne) {
  Notifier n;
  std::atomic<int> woken{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 5; ++i)
    tasks.push_back(spawn([](Notifier& n, std::atomic<int>& woken) -> Task<void> {
      co_await n.wait();
      ++woken;
    }(n, woken)));
  ASSERT_TRUE(eventually([&] { return n.waiter_count() == 5; }));
  n.notify_waiters_and_store_one();
  for (auto& t : tasks) EXPECT_TRUE(block_on(t.join(), 5s).ok());
  EXPECT_EQ(woken, 5);
  EXPECT_TRUE(n.has_stored_permit());  // for the next waiter
}

TEST(RuntimeNotifier, NotifyOneWakesTheOldestWaiter) {
  Notifier n;
  std::vector<int> order;
  std::mutex m;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(spawn([](Notifier& n, int i, std::vector<int>& order, std::mutex& m) -> Task<void> {
      co_await n.wait();
      std::lock_guard g(m);
      order.push_back(i);
    }(n, i, order, m)));
    ASSERT_TRUE(eventually([&] { return n.waiter_count() == static_cast<std::size_t>(i + 1); }));
  }
  for (int i = 0; i < 3; ++i) {
    n.notify_one();
    EXPECT_TRUE(block_on(tasks[i].join(), 5s).ok());
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(n.has_stored_permit());
}

TEST(RuntimeNotifier, AnUnusedPermitIsPassedOn) {
  Notifier n;
  // Taken at prepare() and dropped unused: stored again.
  n.notify_one();
  { auto w = n.prepare(); }
  EXPECT_TRUE(n.has_stored_permit());

  // Aimed at the oldest waiter by notify_one and dropped unused: goes to the next waiter.
  Notifier m;
  auto first = std::make_unique<Notifier::Waiter>(m.prepare());
  auto second = m.prepare();
  m.notify_one();
  EXPECT_TRUE(first->is_notified());
  EXPECT_FALSE(second.is_notified());
  first.reset();
  EXPECT_TRUE(second.is_notified());
  EXPECT_FALSE(m.has_stored_permit());

  // A broadcast is not a permit: dropping a waiter it woke passes nothing on.
  Notifier b;
  auto woken = std::make_unique<Notifier::Waiter>(b.prepare());
  b.notify_waiters_and_store_one();
  EXPECT_TRUE(b.has_stored_permit());
  auto later = b.prepare();  // takes the stored one
  woken.reset();
  EXPECT_FALSE(b.has_stored_permit());
}

TEST(RuntimeNotifier, MovedWaiterKeepsItsPlace) {
  Notifier n;
  auto a = n.prepare();
  Notifier::Waiter b(std::move(a));
  EXPECT_EQ(n.waiter_count(), 1u);
  auto c = n.prepare();
  c = std::move(b);  // c's own registration is dropped, b's taken over
  EXPECT_EQ(n.waiter_count(), 1u);
  n.notify_one();
  EXPECT_TRUE(c.is_notified());
  EXPECT_EQ(block_on(with_timeout(c.wait(), 2s), 5s), WaitResult::Ready);
}

TEST(RuntimeNotifier, AbortedWaiterEndsPromptlyAndLeavesNoEntry) {
  Notifier n;
  TaskHandle t = spawn(n.wait());
  ASSERT_TRUE(eventually([&] { return n.waiter_count() == 1; }));
  t.abort();
  EXPECT_EQ(block_on(t.join(), 5s).kind, TaskOutcome::Kind::Aborted);
  EXPECT_EQ(n.waiter_count(), 0u);
  n.notify_waiters_and_store_one();  // must not touch the gone waiter
  EXPECT_TRUE(wait_completes(n));
}

// Two tasks hand a turn back and forth with the prepare, re-test, wait pattern; a lost wake-up
// stalls the exchange and block_on's limit catches it.
TEST(RuntimeNotifier, PrepareRetestWaitLosesNothingUnderContention) {
  constexpr int kRounds = 20000;
  std::atomic<int> turn{0};
  Notifier changed;
  auto player = [](std::atomic<int>& turn, Notifier& changed, int me) -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      for (;;) {
        if (turn.load() % 2 == me) break;
        auto w = changed.prepare();
        if (turn.load() % 2 == me) break;
        co_await w.wait();
      }
      turn.fetch_add(1);
      changed.notify_waiters_and_store_one();
    }
  };
  TaskHandle a = spawn(player(turn, changed, 0));
  TaskHandle b = spawn(player(turn, changed, 1));
  EXPECT_TRUE(block_on(a.join(), 30s).ok());
  EXPECT_TRUE(block_on(b.join(), 30s).ok());
  EXPECT_EQ(turn, 2 * kRounds);
  EXPECT_EQ(changed.waiter_count(), 0u);
}

// Aborts racing with notifications: every waiter ends, and nothing is left registered.
TEST(RuntimeNotifier, AbortRacingNotify) {
  Notifier n;
  for (int round = 0; round < 300; ++round) {
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 4; ++i)
      tasks.push_back(spawn([](Notifier& n) -> Task<void> {
        for (;;) co_await n.wait();
      }(n)));
    std::thread notifier([&] {
      for (int i = 0; i < 20; ++i) (i % 2 ? n.notify_one() : n.notify_waiters_and_store_one());
    });
    for (auto& t : tasks) t.abort();
    notifier.join();
    for (auto& t : tasks) EXPECT_EQ(block_on(t.join(), 5s).kind, TaskOutcome::Kind::Aborted);
    ASSERT_EQ(n.waiter_count(), 0u);
  }
}

// notify_one aimed at a waiter that is aborted in the same instant: either that waiter returned
// from its wait (and the wake-up was its), or the wake-up reaches the next waiter.
TEST(RuntimeNotifier, NotifyOneRacingAbortReachesSomebody) {
  for (int round = 0; round < 300; ++round) {
    Notifier n;
    std::atomic<bool> consumed{false};
    TaskHandle first = spawn([](Notifier& n, std::atomic<bool>& consumed) -> Task<void> {
      co_await n.wait();
      consumed = true;
    }(n, consumed));
    ASSERT_TRUE(eventually([&] { return n.waiter_count() == 1; }));
    auto second = n.prepare();
    std::thread notifier([&] { n.notify_one(); });
    // Spread the abort around the moment the wake-up lands.
    for (auto until = Clock::now() + std::chrono::microseconds(round % 40); Clock::now() < until;) {
    }
    first.abort();
    notifier.join();
    block_on(first.join(), 5s);
    ASSERT_NE(consumed.load(), second.is_notified()) << "round " << round;
  }
}

// --- bounded waits ---------------------------------------------------------------------------

namespace {

using emberlink::runtime::detail::DeadlineService;

std::size_t queued_deadlines() { return DeadlineService::of(global_runtime().context().get_executor()).queued(); }

Task<WaitResult> wait_until_after(Notifier& n, Clock::duration d) {
  auto w = n.prepare();
  co_return co_await w.wait_until(Clock::now() + d);
}

}  // namespace

// Each way a bounded wait ends, and what it leaves behind: no registration, no queued deadline,
// and later notifications that still work.
TEST(RuntimeNotifier, BoundedWaitEndings) {
  struct Case {
    const char* name;
    bool permit_first;      // a permit is stored before the wait
    bool notify_while_parked;
    Clock::duration deadline;
    WaitResult want;
  };
  const Case cases[] = {
      {"notified while parked", false, true, 1h, WaitResult::Ready},
      {"stored permit", true, false, 1h, WaitResult::Ready},
      {"deadline passes", false, false, 20ms, WaitResult::TimedOut},
      {"deadline already past", false, false, -1ms, WaitResult::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notifier n;
    if (c.permit_first) n.notify_one();
    TaskHandle t;
    std::optional<WaitResult> got;
    t = spawn([](Notifier& n, Clock::duration d, std::optional<WaitResult>& got) -> Task<void> {
      got = co_await wait_until_after(n, d);
    }(n, c.deadline, got));
    if (c.notify_while_parked) {
      ASSERT_TRUE(eventually([&] { return n.waiter_count() == 1; }));
      n.notify_waiters_and_store_one();
    }
    ASSERT_TRUE(block_on(t.join(), 5s).ok());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(n.waiter_count(), 0u);
    EXPECT_TRUE(eventually([] { return queued_deadlines() == 0; }));
    n.notify_waiters_and_store_one();  // a timed-out waiter is not woken any more
    EXPECT_TRUE(wait_completes(n));
  }
}

// The shared timer is armed for a far deadline first; a nearer one added later must still end
// its wait on time, not when the far one comes due.
TEST(RuntimeNotifier, NearerDeadlineAfterAFarOneEndsOnTime) {
  Notifier far, near;
  TaskHandle waiting = spawn([](Notifier& n) -> Task<void> { (void)co_await wait_until_after(n, 1h); }(far));
  ASSERT_TRUE(eventually([&] { return far.waiter_count() == 1; }));
  EXPECT_EQ(block_on(wait_until_after(near, 20ms), 5s), WaitResult::TimedOut);
  waiting.abort();
  EXPECT_EQ(block_on(waiting.join(), 5s).kind, TaskOutcome::Kind::Aborted);
  EXPECT_EQ(far.waiter_count(), 0u);
  EXPECT_TRUE(eventually([] { return queued_deadlines() == 0; }));
}

// Deadlines landing around the moment of a notification, and aborts around both: every wait
// ends, a Ready wait was really notified, and nothing stays registered or queued.
TEST(RuntimeNotifier, DeadlineRacingNotifyAndAbort) {
  for (int round = 0; round < 300; ++round) {
    Notifier n;
    std::optional<WaitResult> got;
    TaskHandle t = spawn([](Notifier& n, int round, std::optional<WaitResult>& got) -> Task<void> {
      got = co_await wait_until_after(n, std::chrono::microseconds(round % 50));
    }(n, round, got));
    std::thread notifier([&] { n.notify_one(); });
    if (round % 3 == 0) t.abort();
    notifier.join();
    const TaskOutcome outcome = block_on(t.join(), 5s);
    ASSERT_NE(outcome.kind, TaskOutcome::Kind::Failed) << "round " << round;
    if (got == WaitResult::TimedOut) {
      // The wake-up was not consumed by the timed-out wait: it is stored for the next one.
      EXPECT_TRUE(n.has_stored_permit()) << "round " << round;
    }
    ASSERT_EQ(n.waiter_count(), 0u) << "round " << round;
  }
  EXPECT_TRUE(eventually([] { return queued_deadlines() == 0; }));
}
