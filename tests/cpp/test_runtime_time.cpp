#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "started_count.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

#include "runtime/block_on.hpp"
#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notifier.hpp"
#include "runtime/task.hpp"

using namespace emberlink::runtime;
using namespace std::chrono_literals;

namespace {

using emberlink::testing::eventually;
using emberlink::testing::started_then;

// Sets its flag when the frame holding it goes away, however that happens.
struct Ended {
  std::atomic<bool>* flag;
  ~Ended() { flag->store(true); }
};

Task<int> sleep_then(Clock::duration d, int v, std::atomic<bool>& ended) {
  Ended e{&ended};
  co_await sleep_for(d);
  co_return v;
}

}  // namespace

TEST(RuntimeTime, SleepsAtLeastTheDuration) {
  auto t0 = Clock::now();
  block_on(sleep_for(30ms), 5s);
  EXPECT_GE(Clock::now() - t0, 30ms);
  t0 = Clock::now();
  block_on(sleep_until(t0 + 20ms), 5s);
  EXPECT_GE(Clock::now() - t0, 20ms);
  block_on(sleep_for(-1s), 5s);  // the past: returns after a yield
}

TEST(RuntimeTime, YieldLetsTheOtherBranchRun) {
  // Both branches share the task's strand: the first only ends because yield_now lets the second
  // run in between.
  bool flag = false;
  auto r = block_on(first_of(
                        [](bool& flag) -> Task<int> {
                          while (!flag) co_await yield_now();
                          co_return 1;
                        }(flag),
                        [](bool& flag) -> Task<void> {
                          flag = true;
                          co_await sleep_for(24h);
                        }(flag)),
                    5s);
  EXPECT_EQ(r.index(), 0u);
}

TEST(RuntimeTime, FirstOfReturnsTheFirstAndHasEndedTheOther) {
  std::atomic<bool> fast_ended{false}, slow_ended{false};
  auto r = block_on(first_of(sleep_then(24h, 1, slow_ended), sleep_then(5ms, 2, fast_ended)), 5s);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 2);
  EXPECT_TRUE(fast_ended);
  EXPECT_TRUE(slow_ended);  // cancelled and finished before first_of returned

  auto v = block_on(first_of(sleep_for(5ms), sleep_then(24h, 1, slow_ended)), 5s);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(v));
}

TEST(RuntimeTime, AFailingBranchEndsTheRace) {
  std::atomic<bool> slow_ended{false};
  EXPECT_THROW(block_on(first_of(
                            []() -> Task<void> {
                              co_await sleep_for(1ms);
                              throw std::invalid_argument("bad");
                            }(),
                            sleep_then(24h, 1, slow_ended)),
                        5s),
               std::invalid_argument);
  EXPECT_TRUE(slow_ended);
}

TEST(RuntimeTime, AbortDuringFirstOfEndsBothBranchesAndIsAnAbort) {
  std::atomic<bool> a_ended{false}, b_ended{false};
  std::atomic<int> asleep{0};
  TaskHandle t = spawn([](std::atomic<bool>& a, std::atomic<bool>& b, std::atomic<int>& asleep) -> Task<void> {
    co_await first_of(started_then(asleep, sleep_then(24h, 1, a)), started_then(asleep, sleep_then(24h, 2, b)));
  }(a_ended, b_ended, asleep));
  ASSERT_TRUE(eventually([&] { return !t.is_finished(); }));
  ASSERT_TRUE(eventually([&] { return asleep.load() == 2; }));  // both branches are in their sleeps
  t.abort();
  // Aborted, not failed: the branches' cancellations do not surface as multiple_exceptions.
  EXPECT_EQ(block_on(t.join(), 5s).kind, TaskOutcome::Kind::Aborted);
  EXPECT_TRUE(a_ended);
  EXPECT_TRUE(b_ended);
}

TEST(RuntimeTime, WithTimeout) {
  std::atomic<bool> ended{false};
  EXPECT_EQ(block_on(with_timeout(sleep_then(1ms, 5, ended), 10s), 5s), std::optional<int>(5));
  EXPECT_EQ(block_on(with_timeout(sleep_then(24h, 5, ended), 10ms), 5s), std::nullopt);
  EXPECT_EQ(block_on(with_timeout(sleep_for(1ms), 10s), 5s), WaitResult::Ready);
  EXPECT_EQ(block_on(with_timeout(sleep_for(24h), 10ms), 5s), WaitResult::TimedOut);
}

// Every waiting primitive, given up on by a time-out or by aborting its task, leaves no waiter
// entry behind and keeps working.
TEST(RuntimeTime, GivingUpOnEveryPrimitiveLeavesNothingBehind) {
  Notifier notifier;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto [tx, rx] = make_channel<int>();
  TaskHandle sleeper = spawn(sleep_for(24h));
  std::atomic<int> asleep{0};

  EXPECT_EQ(block_on(with_timeout(notifier.wait(), 10ms), 5s), WaitResult::TimedOut);
  EXPECT_EQ(notifier.waiter_count(), 0u);
  EXPECT_EQ(block_on(with_timeout(mutex.lock(), 10ms), 5s), std::nullopt);
  EXPECT_EQ(mutex.waiter_count(), 0u);
  EXPECT_EQ(block_on(with_timeout(rx.recv(), 10ms), 5s), std::nullopt);
  EXPECT_EQ(rx.waiter_count(), 0u);
  EXPECT_FALSE(block_on(with_timeout(sleeper.join(), 10ms), 5s).has_value());
  EXPECT_EQ(sleeper.join_waiter_count(), 0u);

  // The same waits inside tasks that are aborted.
  std::vector<TaskHandle> tasks = {
      spawn(notifier.wait()),
      spawn([](AsyncMutex& m) -> Task<void> { co_await m.lock(); }(mutex)),
      spawn([](Receiver<int>& rx) -> Task<void> { co_await rx.recv(); }(rx)),
      spawn([](TaskHandle h) -> Task<void> { co_await h.join(); }(sleeper)),
      spawn([](std::atomic<int>& asleep) -> Task<void> {
        (void)co_await started_then(asleep, with_timeout(sleep_for(24h), 24h));
      }(asleep)),
  };
  ASSERT_TRUE(eventually([&] { return notifier.waiter_count() == 1 && mutex.waiter_count() == 1; }));
  ASSERT_TRUE(eventually([&] {
    return rx.waiter_count() == 1 && sleeper.join_waiter_count() == 1 && asleep.load() == 1;
  }));
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) EXPECT_EQ(block_on(t.join(), 5s).kind, TaskOutcome::Kind::Aborted);
  EXPECT_EQ(notifier.waiter_count(), 0u);
  EXPECT_EQ(mutex.waiter_count(), 0u);
  EXPECT_EQ(rx.waiter_count(), 0u);
  EXPECT_EQ(sleeper.join_waiter_count(), 0u);

  // Still usable.
  notifier.notify_waiters_and_store_one();
  EXPECT_EQ(block_on(with_timeout(notifier.wait(), 2s), 5s), WaitResult::Ready);
  held.reset();
  EXPECT_TRUE(block_on(with_timeout(mutex.lock(), 2s), 5s).has_value());
  tx.send(9);
  EXPECT_EQ(block_on(rx.recv(), 5s), 9);
  sleeper.abort();
  EXPECT_EQ(block_on(sleeper.join(), 5s).kind, TaskOutcome::Kind::Aborted);
}

// A mutex lock that completes in the same instant as its time-out: if the lock wins but the
// timer is reported, the guard is destroyed and the lock released, never kept by nobody.
TEST(RuntimeTime, TimedOutLockRaceLosesNoLock) {
  AsyncMutex m;
  for (int round = 0; round < 300; ++round) {
    auto held = m.try_lock();
    ASSERT_TRUE(held.has_value());
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
      held.reset();
    });
    (void)block_on(with_timeout(m.lock(), std::chrono::microseconds(25)), 5s);
    releaser.join();
    ASSERT_TRUE(eventually([&] { return !m.is_locked(); })) << "round " << round;
  }
}
