// Sleeping, yielding and racing two waits.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace emberlink::runtime {

// Suspends the calling task for `d` (at least a yield for d <= 0).
// Cancel safety: aborting the task cancels the timer on the task's strand; nothing is left behind.
Task<void> sleep_for(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

// Requeues the caller behind the work that is ready now (other tasks, other branches of its own
// first_of), so a long computation can let them run.
Task<void> yield_now();

namespace detail {

template <class T>
using branch_value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Each branch completes with an optional so that its value need not be default-constructible
// (a failed branch still has to deliver a value slot to the group).
template <class T>
Task<std::optional<branch_value_t<T>>> as_branch(Task<T> t) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(t);
  }
}

// A sleep that simply returns when it is cancelled: the deadline branch of with_timeout, which
// loses most races and should not pay for an exception each time it does.
Task<void> deadline_after(Clock::duration d);

}  // namespace detail

// Runs both on the calling task's strand and completes with the result of whichever completes
// first (index 0: `a`, 1: `b`; void maps to std::monostate). The other is cancelled and has
// finished before first_of returns; its result, even if it completed in the same instant, is
// destroyed (RAII results such as a mutex guard release what they held). A branch that fails
// first ends the race too: its exception is rethrown after the other branch has finished.
// Cancel safety: aborting the calling task cancels both and waits for both; it then throws
// operation_aborted like any cancelled wait.
template <class A, class B>
Task<std::variant<detail::branch_value_t<A>, detail::branch_value_t<B>>> first_of(Task<A> a, Task<B> b) {
  using Result = std::variant<detail::branch_value_t<A>, detail::branch_value_t<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, r0, e1, r1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::as_branch(std::move(a)), asio::experimental::deferred),
          asio::co_spawn(ex, detail::as_branch(std::move(b)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) detail::throw_aborted();
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return Result(std::in_place_index<0>, std::move(*r0));
  }
  if (e1) std::rethrow_exception(e1);
  co_return Result(std::in_place_index<1>, std::move(*r1));
}

// How a bounded wait ended. A named answer rather than a bool: the flow controller's waits answer
// true when they gave up, and a bool here would invite reading one in the other's sense.
enum class [[nodiscard]] WaitResult : bool { Ready, TimedOut };

// The task's result if it completes within `d`, else nullopt (the task is then cancelled and has
// finished). Cancel safety as first_of.
template <class T>
[[nodiscard]] Task<std::optional<T>> with_timeout(Task<T> task, Clock::duration d) {
  auto r = co_await first_of(std::move(task), detail::deadline_after(d));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// Ready when the task completed within `d`, TimedOut when it was cancelled at the deadline.
[[nodiscard]] inline Task<WaitResult> with_timeout(Task<void> task, Clock::duration d) {
  auto r = co_await first_of(std::move(task), detail::deadline_after(d));
  co_return r.index() == 0 ? WaitResult::Ready : WaitResult::TimedOut;
}

}  // namespace emberlink::runtime
