#include "runtime/time.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/defer.hpp>
#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>

namespace emberlink::runtime {

Task<void> sleep_until(Clock::time_point t) {
  // The timer lives in this frame and runs on the task's strand, where a cancellation reaches it.
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Queued on the context itself as a continuation, and from there back onto the task's strand:
// a defer or post onto the strand the task is running on makes the strand re-schedule itself
// when the current handler ends, and that wakes the other worker while this one goes idle. This
// way the task still goes behind the work that is ready now, on the thread that is running it.
Task<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  // Every task runs on the runtime's io_context.
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  co_await asio::defer(io.get_executor(), asio::use_awaitable);
}

namespace detail {

Task<void> deadline_after(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace detail
}  // namespace emberlink::runtime
