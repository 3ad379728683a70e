// The waits of a job: a flow-control wait that also ends when the job must stop.
//
// The flow controller's waits only end on room, on an empty queue or at their deadline. A job's
// sender must also stop at once when the job is cancelled, records an error or loses its link,
// so each of its waits re-tests the stop conditions after every wake-up: the wait for the last
// answers races the flow wait against the job's wake notifier (JobControl::wake), the wait for
// room has the flow wait test them itself.
#pragma once

#include <algorithm>
#include <chrono>
#include <variant>

#include "grbl/session/core.hpp"
#include "grbl/session/internal.hpp"
#include "runtime/time.hpp"

namespace emberlink::grbl::session::job {

using detail::Parts;

// Why a job can go on no longer, tested in this order. Dropped: the session cleared the running flag
// without a cancel (connect, disconnect, a job that replaced this one).
enum class JobStop { None, Cancelled, Dropped, JobError, LinkDown };

inline JobStop job_stop(const SessionCore& s) {
  const JobControl& job = Parts::job(s);
  if (job.cancelled()) return JobStop::Cancelled;
  if (!job.running()) return JobStop::Dropped;
  if (job.has_error()) return JobStop::JobError;
  if (!Parts::transport(s).is_open()) return JobStop::LinkDown;
  return JobStop::None;
}

enum class WaitEnd { Ready, TimedOut, Stopped };

// Runs `flow_wait(remaining)` (a flow wait answering true when it gave up) until it is ready, the
// deadline passes or `job_stop` reports a reason. A wake-up of the notifier that finds no reason to
// stop (the stored permit of an earlier notify) only restarts the flow wait with the time left.
// Cancel safety: aborting the caller ends both waits; nothing is left registered.
template <class FlowWait>
runtime::Task<WaitEnd> wait_unless_stopped(SessionCore& s, FlowWait flow_wait, runtime::Clock::duration timeout) {
  const auto deadline = runtime::Clock::now() + timeout;
  for (;;) {
    auto waiter = Parts::job(s).wake().prepare();
    if (job_stop(s) != JobStop::None) co_return WaitEnd::Stopped;
    const auto left = std::max<runtime::Clock::duration>(deadline - runtime::Clock::now(), runtime::Clock::duration::zero());
    auto woke = co_await runtime::first_of(flow_wait(left), waiter.wait());
    if (woke.index() == 0) co_return std::get<0>(woke) ? WaitEnd::TimedOut : WaitEnd::Ready;
  }
}

// The sender's wait for room, ended by a stop reason as wait_unless_stopped is, but without the
// second wait: every path that makes job_stop report a reason (cancel, halt_job, a lost link,
// the device going deaf) does so through SessionCore::wake_job, which wakes the flow's space
// waiters, and the flow wait re-tests job_stop after each wake-up. A race per full buffer
// would cost an exception in its losing branch each time, on the hottest path of a job.
inline runtime::Task<WaitEnd> wait_space_unless_stopped(SessionCore& s, std::size_t bytes,
                                                        runtime::Clock::duration timeout) {
  const flow::SpaceWait end =
      co_await Parts::flow(s).wait_for_space_unless(bytes, timeout, [&s] { return job_stop(s) != JobStop::None; });
  switch (end) {
    case flow::SpaceWait::Room: co_return WaitEnd::Ready;
    case flow::SpaceWait::TimedOut: co_return WaitEnd::TimedOut;
    case flow::SpaceWait::Stopped: break;
  }
  co_return WaitEnd::Stopped;
}

}  // namespace emberlink::grbl::session::job
