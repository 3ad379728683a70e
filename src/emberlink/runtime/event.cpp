/*
 * A mutex-guarded flag holds the state, and waiters woken by the notifier loop to check it again.
 */
#include "runtime/event.hpp"

namespace emberlink::runtime {

void AsyncEvent::set() {
  {
    std::lock_guard g(mutex_);
    flag_ = true;
  }
  notifier_.notify_waiters_and_store_one();
}

void AsyncEvent::clear() {
  std::lock_guard g(mutex_);
  flag_ = false;
}

bool AsyncEvent::is_set() const {
  std::lock_guard g(mutex_);
  return flag_;
}

Task<void> AsyncEvent::wait() {
  for (;;) {
    if (is_set()) co_return;
    auto waiter = notifier_.prepare();
    // Catches a set() that ran between the first check and prepare().
    if (is_set()) co_return;
    co_await waiter.wait();
  }
}

}  // namespace emberlink::runtime
