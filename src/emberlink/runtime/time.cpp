#include "runtime/time.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>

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

Task<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

namespace detail {

Task<void> deadline_after(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace detail
}  // namespace emberlink::runtime
