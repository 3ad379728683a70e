// The streaming task's handle, with stand-in jobs.
#include "grbl/session/stream_handle.hpp"

#include <gtest/gtest.h>

#include "grbl/session/core.hpp"
#include "runtime/time.hpp"
#include "eventually.hpp"
#include "session_fixture.hpp"
#include "session_test_view.hpp"

namespace {

using namespace emberlink::testing;
namespace rt = emberlink::runtime;
using session::Result;
using session::SessionError;

// The rig runs a job in the background so that a test can act on the core meanwhile. It needs no
// event receiver and passes null for it.
struct StreamRig {
  StreamRig() : core(session::SessionCore::create(fast_config(), {}, nullptr, std::make_shared<transport::MockInner>())) {}

  // Starts run_streaming_job(job) in the background; its result lands in `result`.
  rt::TaskHandle start(rt::Task<void> job) {
    // Everything the task needs is handed over as a parameter, since the lambda object dies at the
    // end of this statement while the coroutine goes on.
    return rt::spawn([](std::shared_ptr<session::SessionCore> core, rt::Task<void> job,
                        std::shared_ptr<std::optional<Result<void>>> out, std::shared_ptr<std::mutex> m) -> rt::Task<void> {
      auto r = co_await core->run_streaming_job(std::move(job));
      // The lock is taken after the co_await, so the mutex is not held while the coroutine is
      // suspended. Holding it there would block outcome() for as long as the job runs.
      std::lock_guard lock(*m);
      *out = std::move(r);
    }(core, std::move(job), result, m));
  }
  // An empty optional means that run_streaming_job() has not returned yet. A filled one holds
  // either success or the job's error, so tests check two levels.
  std::optional<Result<void>> outcome() {
    std::lock_guard lock(*m);
    return *result;
  }
  // A spawned job has no handle until its task has started. Aborting before that would find no
  // stream and return at once, leaving the job running.
  bool wait_for_stream() {
    return emberlink::testing::eventually([&] { return internals(core).stream().has_value(); });
  }

  std::shared_ptr<session::SessionCore> core;
  // Result and mutex are shared with the task, so it can still write its result if it outlives the
  // rig.
  std::shared_ptr<std::optional<Result<void>>> result = std::make_shared<std::optional<Result<void>>>();
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
};

TEST(SessionStreamHandle, JobRunsInItsOwnTaskAndClearsTheSlot) {
  StreamRig rig;
  auto inside = std::make_shared<std::atomic<bool>>(false);
  auto job = [](auto inside) -> rt::Task<void> {
    // The flag is read inside the job and again after it. True inside and false outside shows that
    // it belongs to the job's task and does not leak to the caller.
    inside->store(session::in_stream_task());
    co_return;
  }(inside);
  auto r = run(rig.core->run_streaming_job(std::move(job)));
  EXPECT_TRUE(r);
  EXPECT_TRUE(inside->load());
  EXPECT_FALSE(session::in_stream_task());
  EXPECT_FALSE(internals(rig.core).stream());
}

TEST(SessionStreamHandle, AbortWithoutAJobReturnsAtOnce) {
  StreamRig rig;
  // The time limit turns a wait for a stream that does not exist into a failure.
  run(rig.core->abort_stream_task(), 1s);
  EXPECT_FALSE(internals(rig.core).stream());
}

TEST(SessionStreamHandle, AbortEndsAJobWaitingForBufferSpace) {
  StreamRig rig;
  auto core = rig.core;
  auto runner = rig.start([](std::shared_ptr<session::SessionCore> core) -> rt::Task<void> {
    co_await internals(core).wait_for_space(1000, std::chrono::hours(1));  // never fits in 127 bytes
  }(core));
  ASSERT_TRUE(rig.wait_for_stream());
  // The done event is copied out first, because the abort empties the slot it is read from.
  auto done = internals(rig.core).stream()->done;
  run(rig.core->abort_stream_task(), 5s);
  EXPECT_TRUE(done->is_done());
  EXPECT_FALSE(internals(rig.core).stream());
  run(runner.join());
  auto r = rig.outcome();
  ASSERT_TRUE(r);
  // The outer optional is filled, but the result in it is an error: an aborted job must not look
  // like a completed one.
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, SessionError::Kind::Other);
  EXPECT_FALSE(r->error().message.empty());
}

TEST(SessionStreamHandle, SecondJobReplacesTheHandleAndTheFirstLeavesItAlone) {
  StreamRig rig;
  auto release = std::make_shared<rt::AsyncEvent>();
  auto first_runner = rig.start([](auto release) -> rt::Task<void> { co_await release->wait(); }(release));
  ASSERT_TRUE(rig.wait_for_stream());
  auto first = internals(rig.core).stream()->done;

  auto second_result = std::make_shared<std::optional<Result<void>>>();
  auto second_m = std::make_shared<std::mutex>();
  auto second_runner = rt::spawn([](auto core, auto out, auto m) -> rt::Task<void> {
    auto r = co_await core->run_streaming_job(rt::sleep_for(std::chrono::hours(1)));
    std::lock_guard lock(*m);
    *out = std::move(r);
  }(rig.core, second_result, second_m));
  // The handle is present during this wait, since the first job cannot end before it is released.
  // Only the identity of its done event tells when the second job has taken over.
  ASSERT_TRUE(emberlink::testing::eventually([&] { return internals(rig.core).stream()->done != first; }));
  auto second = internals(rig.core).stream()->done;
  ASSERT_NE(second, first);
  EXPECT_FALSE(first->is_done());  // not aborted by the replacement

  release->set();
  // By the end of this join the first job has done its clean-up. It must compare handles before
  // clearing, or the running second job could no longer be aborted.
  run(first_runner.join());
  ASSERT_TRUE(rig.outcome());
  EXPECT_TRUE(*rig.outcome());
  ASSERT_TRUE(internals(rig.core).stream());
  EXPECT_EQ(internals(rig.core).stream()->done, second);  // left alone

  run(rig.core->abort_stream_task());
  run(second_runner.join());
  EXPECT_TRUE(second->is_done());
}

TEST(SessionStreamHandle, AbortInsideTheJobIsANoOp) {
  StreamRig rig;
  auto job = [](std::shared_ptr<session::SessionCore> core) -> rt::Task<void> {
    // Waiting here for the stream to end would mean the job waiting for itself. The sleep that
    // follows gives a wrongly requested cancellation a point to take effect, so the successful
    // result rules that out too.
    co_await core->abort_stream_task();  // e.g. a failing job cancelling from inside
    co_await rt::sleep_for(std::chrono::milliseconds(10));
  }(rig.core);
  auto r = run(rig.core->run_streaming_job(std::move(job)), 5s);
  EXPECT_TRUE(r);
}

}  // namespace
