/*
 * Checks how coroutine tasks behave on a runtime: which worker they run on, how they end, what
 * abort, join, task-local values and shutdown do to them, and that idle workers use hardly any
 * CPU. The tests spawn small coroutines, steer them through notifiers, latches and handles, and
 * bring results back to the test thread with block_on, often under a 5s limit so that a hang
 * becomes a failure. Where a check depends on a task having reached some point, the test first
 * polls a flag or a waiter count with eventually. Tests that block a worker or shut a runtime down
 * build their own Runtime, so the global one stays usable for the rest.
 */
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "started_count.hpp"
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "runtime/block_on.hpp"
#include "runtime/notifier.hpp"
#include "runtime/task_local.hpp"
#include "runtime/time.hpp"

using namespace emberlink::runtime;
using namespace std::chrono_literals;

namespace {

using emberlink::testing::eventually;
using emberlink::testing::started_then;

// Sleeps far longer than the limits used here, so within a test it ends only by being aborted or
// cancelled.
Task<void> forever() { co_await sleep_for(24h); }

TaskLocal<int> kNumber;
TaskLocal<std::string> kName;

}  // namespace

TEST(RuntimeTask, GlobalRuntimeIsOneInstanceWithTwoWorkers) {
  std::vector<Runtime*> seen(8);
  std::vector<std::thread> threads;
  // The vector is sized up front and each thread writes only its own slot, so the slots need no
  // lock; they are read after the joins.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &global_runtime(); });
  for (auto& t : threads) t.join();
  for (Runtime* r : seen) EXPECT_EQ(r, &global_runtime());
  EXPECT_EQ(global_runtime().thread_count(), 2u);
  EXPECT_FALSE(global_runtime().is_worker_thread());
  EXPECT_TRUE(block_on([]() -> Task<bool> { co_return global_runtime().is_worker_thread(); }()));
}

// A task and everything it spawns stay on one worker: the hand-offs inside a session never wake
// the other thread. Spawns from outside the workers take the loops in turn.
TEST(RuntimeTask, TasksStayOnTheLoopTheyWereSpawnedOn) {
  Runtime rt(2);
  ASSERT_EQ(rt.loop_count(), 2u);
  // The thread a task spawned on `loop` runs on, or no thread when a child it spawns (after a
  // sleep, as a session's tasks do) ran elsewhere.
  auto thread_of = [&rt](std::size_t loop) {
    std::promise<std::thread::id> where;
    auto seen = where.get_future();
    spawn_on(rt, loop, [](Runtime& runtime, std::promise<std::thread::id>& p) -> Task<void> {
      // Shared between parent and child, so the slot stays valid for whichever frame lives longer.
      // The parent reads it only after joining the child.
      auto child_thread = std::make_shared<std::thread::id>();
      TaskHandle child = spawn(runtime, [](std::shared_ptr<std::thread::id> at) -> Task<void> {
        co_await sleep_for(1ms);
        *at = std::this_thread::get_id();
      }(child_thread));
      (void)co_await child.join();
      // A mismatch is reported as the default id, which stands for no thread and fails the
      // EXPECT_NE checks on the results below.
      p.set_value(*child_thread == std::this_thread::get_id() ? *child_thread : std::thread::id{});
    }(rt, where));
    return seen.get();
  };
  const std::thread::id first = thread_of(0);
  const std::thread::id second = thread_of(1);
  EXPECT_NE(first, std::thread::id{});
  EXPECT_NE(second, std::thread::id{});
  EXPECT_NE(first, second);
  // With two loops, 2 % 2 = 0, so this must be the thread found for loop 0.
  EXPECT_EQ(thread_of(2), first);  // loops are taken modulo their count
  // Taking two loops in turn gives 0 then 1, or 1 then 0, so two successive picks differ whatever
  // was picked before.
  EXPECT_NE(rt.pick_loop(), rt.pick_loop());
  rt.shutdown(kShutdownLimit);
}

TEST(RuntimeTask, JoinReportsHowTheTaskEnded) {
  struct Row {
    const char* name;
    // A plain function pointer admits only lambdas without captures, so no coroutine frame can
    // refer to a closure that is already gone.
    Task<void> (*body)();
    bool abort;
    TaskOutcome::Kind want;
    const char* display;
  };
  const Row rows[] = {
      {"finishes", []() -> Task<void> { co_await yield_now(); }, false, TaskOutcome::Kind::Finished, "task finished"},
      {"throws", []() -> Task<void> {
         co_await yield_now();
         throw std::runtime_error("boom");
       },
       false, TaskOutcome::Kind::Failed, "task failed: boom"},
      {"throws before suspending", []() -> Task<void> {
         throw std::logic_error("early");
         // Never reached, but it makes the lambda a coroutine. Without it the exception would
         // leave row.body() itself, before there is a task to record it.
         co_return;
       },
       false, TaskOutcome::Kind::Failed, "task failed: early"},
      {"aborted while sleeping", forever, true, TaskOutcome::Kind::Aborted, "task was aborted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TaskHandle h = spawn(row.body());
    // The abort may land before the body starts or during its sleep; both must be reported as
    // Aborted.
    if (row.abort) h.abort();
    TaskOutcome o = block_on(h.join(), 5s);
    EXPECT_EQ(o.kind, row.want);
    EXPECT_EQ(o.display(), row.display);
    EXPECT_TRUE(h.is_finished());
    ASSERT_TRUE(h.outcome().has_value());
    EXPECT_EQ(h.outcome()->kind, row.want);
    // Joining again, and aborting after the end, change nothing.
    h.abort();
    EXPECT_EQ(block_on(h.join(), 5s).kind, row.want);
  }
}

TEST(RuntimeTask, AbortIsIdempotentFromAnyThreadAndBeforeTheTaskStarts) {
  std::atomic<bool> ran{false};
  // Aborted before it had a chance to run: the body never starts.
  Runtime rt(1);
  std::latch hold(1);
  asio::post(rt.context(), [&] { hold.wait(); });  // keeps the only worker busy
  TaskHandle h = spawn(rt, [](std::atomic<bool>& ran) -> Task<void> {
    ran = true;
    co_return;
  }(ran));
  std::vector<std::thread> aborters;
  // Each thread holds its own copy of the handle, and all copies refer to the same task.
  for (int i = 0; i < 4; ++i) aborters.emplace_back([h] { h.abort(); });
  for (auto& t : aborters) t.join();
  // Released only after all aborts were issued, as the worker could otherwise start the body
  // first. It must also come before the block_on below, which needs this same worker.
  hold.count_down();
  EXPECT_EQ(block_on(rt, h.join(), 5s).kind, TaskOutcome::Kind::Aborted);
  EXPECT_FALSE(ran);
}

TEST(RuntimeTask, TaskCanAbortItself) {
  TaskHandle self;
  std::atomic<bool> after{false};
  Notifier started;
  TaskHandle h = spawn([](TaskHandle& self, Notifier& started, std::atomic<bool>& after) -> Task<void> {
    // The handle exists only once spawn has returned, so the body waits here until the test has
    // stored it in `self`.
    co_await started.wait();
    self.abort();
    // The suspension point at which the abort takes effect at the latest; `after` would be set
    // only if the sleep ran to its end.
    co_await sleep_for(24h);
    after = true;
  }(self, started, after));
  self = h;
  // Stores a wake-up as well, so it works whether or not the task is already waiting.
  started.notify_waiters_and_store_one();
  EXPECT_EQ(block_on(h.join(), 5s).kind, TaskOutcome::Kind::Aborted);
  EXPECT_FALSE(after);
}

TEST(RuntimeTask, DroppedHandleDetaches) {
  Notifier go;
  std::atomic<bool> done{false};
  // The returned handle is dropped at the end of this statement. No join is possible afterwards,
  // which is why the test polls `done`.
  spawn([](Notifier& go, std::atomic<bool>& done) -> Task<void> {
    co_await go.wait();
    done = true;
  }(go, done));
  go.notify_waiters_and_store_one();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(RuntimeTask, JoinWaitIsAbortable) {
  TaskHandle target = spawn(forever());
  TaskHandle joiner = spawn([](TaskHandle t) -> Task<void> { co_await t.join(); }(target));
  EXPECT_TRUE(eventually([&] { return !joiner.is_finished(); }));
  // A joiner that has not started is also "not finished"; only the waiter count shows that it is
  // suspended inside the join.
  ASSERT_TRUE(eventually([&] { return target.join_waiter_count() == 1; }));
  joiner.abort();
  EXPECT_EQ(block_on(joiner.join(), 5s).kind, TaskOutcome::Kind::Aborted);
  EXPECT_EQ(target.join_waiter_count(), 0u);
  // Aborting the joiner ends its wait, not the task it was waiting for.
  EXPECT_FALSE(target.is_finished());
  target.abort();
  EXPECT_EQ(block_on(target.join(), 5s).kind, TaskOutcome::Kind::Aborted);
}

TEST(RuntimeTask, DefaultHandleIsFinished) {
  TaskHandle h;
  EXPECT_FALSE(h);
  EXPECT_TRUE(h.is_finished());
  EXPECT_FALSE(h.is_current());
  h.abort();
  EXPECT_TRUE(block_on(h.join(), 5s).ok());
}

namespace {

// Awaited rather than spawned, so it runs as part of the calling task and must still count as
// current after its yield.
Task<bool> nested_is_current(const TaskHandle& h) {
  co_await yield_now();
  co_return h.is_current();
}

// Plain fields suffice because the test reads them only after joining the task.
struct Seen {
  bool top = false, nested = false, branch = false, after_sleep = false;
  std::optional<int> number_top, number_nested, number_branch, number_child;
  std::optional<std::string> name_top;
  // Starts true, unlike the other flags, so the final EXPECT_FALSE also proves that the child ran;
  // an empty number_child alone could not show that.
  bool child_is_current = true;
};

Task<void> observe(TaskHandle& self, Notifier& go, Seen& seen) {
  co_await go.wait();
  seen.top = self.is_current();
  seen.number_top = kNumber.get();
  seen.name_top = kName.get();
  seen.nested = co_await nested_is_current(self);
  // The closure is a temporary that lives until the whole co_await expression is done, so its
  // reference captures stay valid across the sleep.
  seen.number_nested = co_await [&]() -> Task<std::optional<int>> {
    co_await sleep_for(1ms);
    co_return kNumber.get();
  }();
  auto r = co_await first_of(
      [&]() -> Task<int> {
        co_await yield_now();
        seen.branch = self.is_current();
        seen.number_branch = kNumber.get();
        co_return 1;
      }(),
      forever());
  EXPECT_EQ(r.index(), 0u);
  co_await sleep_for(1ms);
  seen.after_sleep = self.is_current();
  // A task spawned from here is a task of its own: no values, not "current" for our handle.
  TaskHandle child = spawn([](Seen& seen, TaskHandle& self) -> Task<void> {
    seen.number_child = kNumber.get();
    seen.child_is_current = self.is_current();
    co_return;
  }(seen, self));
  // The child writes into `seen`, so it must end before this task does; the test reads the fields
  // right after joining this one.
  co_await child.join();
}

}  // namespace

TEST(RuntimeTask, TaskLocalAndIsCurrentFollowTheTask) {
  Seen seen;
  TaskHandle self;
  Notifier go;
  // `observe` takes `self` by reference and this statement assigns it, so the body must not look
  // at it before `go` is notified.
  self = spawn(observe(self, go, seen), {kNumber.bind(42), kName.bind("stream")});
  go.notify_waiters_and_store_one();
  ASSERT_TRUE(block_on(self.join(), 5s).ok());
  EXPECT_TRUE(seen.top);
  EXPECT_TRUE(seen.nested);
  EXPECT_TRUE(seen.branch);
  EXPECT_TRUE(seen.after_sleep);
  EXPECT_EQ(seen.number_top, 42);
  EXPECT_EQ(seen.number_nested, 42);
  EXPECT_EQ(seen.number_branch, 42);
  EXPECT_EQ(seen.name_top, "stream");
  EXPECT_EQ(seen.number_child, std::nullopt);
  EXPECT_FALSE(seen.child_is_current);

  // Outside every task, and in a task spawned without the binding.
  EXPECT_FALSE(self.is_current());
  EXPECT_EQ(kNumber.get(), std::nullopt);
  EXPECT_FALSE(in_task());
  // block_on runs its argument as a task of its own, which inherits no binding from the earlier
  // spawn.
  EXPECT_EQ(block_on([]() -> Task<std::optional<int>> { co_return kNumber.get(); }()), std::nullopt);
  EXPECT_TRUE(block_on([]() -> Task<bool> { co_return in_task(); }()));
}

TEST(RuntimeTask, BlockOn) {
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 7; }()), 7);
  // The exception reaches the caller with its own type, whereas join would turn it into a Failed
  // outcome.
  EXPECT_THROW(block_on([]() -> Task<void> {
                 co_await yield_now();
                 throw std::out_of_range("x");
               }()),
               std::out_of_range);

  // A hang fails loudly instead of hanging, and the stuck task is aborted.
  std::atomic<bool> unwound{false};
  struct Flag {
    std::atomic<bool>* f;
    ~Flag() { *f = true; }
  };
  try {
    block_on(
        [](std::atomic<bool>& unwound) -> Task<void> {
          // Lives in the coroutine frame, so its destructor shows that the frame was unwound, not
          // merely that an abort was requested.
          Flag flag{&unwound};
          co_await sleep_for(24h);
        }(unwound),
        50ms);
    ADD_FAILURE() << "block_on returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "block_on: task did not finish within 50ms");
  }
  // Checked at once, without polling: the stuck task must have been unwound by the time block_on
  // throws.
  EXPECT_TRUE(unwound);

  // From a worker it refuses instead of stalling the runtime.
  EXPECT_TRUE(block_on([]() -> Task<bool> {
    try {
      block_on([]() -> Task<void> { co_return; }());
    } catch (const std::runtime_error&) {
      co_return true;
    }
    co_return false;
  }()));
}

TEST(RuntimeTask, ShutdownAbortsSleepingTasksWithinTheLimit) {
  // Held by pointer so that the runtime can be destroyed in mid-test while the task handles are
  // still alive.
  auto rt = std::make_unique<Runtime>(2);
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 50; ++i) tasks.push_back(spawn(*rt, forever()));
  Notifier n;
  tasks.push_back(spawn(*rt, n.wait()));
  // Makes sure the waiter entry exists before shutdown; otherwise the zero count afterwards would
  // prove nothing.
  EXPECT_TRUE(eventually([&] { return n.waiter_count() == 1; }));

  const auto t0 = Clock::now();
  rt->shutdown(2s);
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_TRUE(rt->is_shut_down());
  for (auto& t : tasks) {
    EXPECT_TRUE(t.is_finished());
    EXPECT_EQ(t.outcome()->kind, TaskOutcome::Kind::Aborted);
  }
  EXPECT_EQ(n.waiter_count(), 0u);

  // Idempotent; spawning afterwards discards the body.
  rt->shutdown(2s);
  std::atomic<bool> ran{false};
  TaskHandle late = spawn(*rt, [](std::atomic<bool>& ran) -> Task<void> {
    ran = true;
    co_return;
  }(ran));
  EXPECT_TRUE(late.is_finished());
  EXPECT_EQ(late.outcome()->kind, TaskOutcome::Kind::Aborted);
  // A runtime that is shut down can run nothing, so block_on has to throw rather than wait for a
  // result.
  EXPECT_THROW(block_on(*rt, []() -> Task<void> { co_return; }()), std::runtime_error);
  rt.reset();
  // Checked after the runtime is destroyed, so a body run during its teardown would be caught too.
  EXPECT_FALSE(ran);
}

TEST(RuntimeTask, ShutdownAbandonsAWorkerStuckInAHandler) {
  auto rt = std::make_unique<Runtime>(2);
  // Shared because the stuck coroutine still uses the latch after the runtime is gone.
  auto release = std::make_shared<std::latch>(1);
  std::atomic<bool> entered{false};
  // Blocks its worker without a suspension point: abort cannot reach it.
  spawn(*rt, [](std::shared_ptr<std::latch> release, std::atomic<bool>& entered) -> Task<void> {
    // Set before blocking, and the body does not touch this test-local flag again once it is
    // released.
    entered = true;
    release->wait();
    co_return;
  }(release, entered));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  const auto t0 = Clock::now();
  rt->shutdown(100ms);
  EXPECT_LT(Clock::now() - t0, 1500ms);
  rt.reset();  // the abandoned worker keeps what it uses
  // Released only after the reset, so the worker wakes up when the Runtime object no longer
  // exists.
  release->count_down();
}

TEST(RuntimeTask, WorkerSurvivesAThrowingHandler) {
  Runtime rt(1);
  asio::post(rt.context(), [] { throw std::runtime_error("stray handler"); });
  // There is a single worker, so the 3 can come back only if its loop goes on after the exception.
  EXPECT_EQ(block_on(rt, []() -> Task<int> { co_return 3; }(), 5s), 3);
}

TEST(RuntimeTask, IdleRuntimeCostsNoCpu) {
  Notifier n;  // outlives the runtime, whose shutdown ends the task waiting on it
  std::atomic<int> asleep{0};
  Runtime rt(2);
  for (int i = 0; i < 10; ++i) spawn(rt, started_then(asleep, forever()));
  spawn(rt, n.wait());
  // Adds user and system time of the whole process, so work on any thread counts.
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  // What starting the tasks cost is not counted.
  ASSERT_TRUE(eventually([&] { return asleep.load() == 10 && n.waiter_count() == 1; }));
  const auto before = cpu();
  // The window is wall time on purpose: what is measured is what idle workers burn in it, and
  // no event marks it (idle workers do nothing observable).
  std::this_thread::sleep_for(300ms);
  // A spinning worker would burn about 300ms per thread; an idle one close to nothing.
  EXPECT_LT(cpu() - before, 100ms);
}

TEST(RuntimeTask, ManyTasksFromManyThreads) {
  std::atomic<int> done{0};
  std::vector<std::thread> spawners;
  // One vector per spawning thread, so the push_backs need no lock. The spawners are joined before
  // the handles are read.
  std::vector<TaskHandle> handles[4];
  for (int t = 0; t < 4; ++t)
    spawners.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i)
        handles[t].push_back(spawn([](std::atomic<int>& done) -> Task<void> {
          co_await yield_now();
          ++done;
        }(done)));
    });
  for (auto& s : spawners) s.join();
  for (auto& hs : handles)
    for (auto& h : hs) EXPECT_TRUE(block_on(h.join(), 5s).ok());
  // 4 threads with 250 tasks each make 1000; a lost task or a lost increment would show here.
  EXPECT_EQ(done, 1000);
}
