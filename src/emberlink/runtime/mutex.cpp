#include "runtime/mutex.hpp"

#include "log/log.hpp"
#include "log/targets.hpp"

namespace emberlink::runtime {

AsyncMutex::~AsyncMutex() {
  std::lock_guard g(mutex_);
  if (locked_ || !waiters_.empty())
    LOG_ERROR(log::targets::runtime, "async mutex destroyed while locked ({} waiter(s))", waiters_.size());
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard g(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  detail::WaitNode node;
  // Completes only once the lock has been handed to this node (or it was free by then).
  co_await detail::park(*this, node);
  Guard guard(this);
  // Handed over and aborted in the same instant: pass the lock on at once rather than hold it
  // for a task that is going away.
  if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) detail::throw_aborted();
  co_return guard;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard g(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard g(mutex_);
  return locked_;
}

std::size_t AsyncMutex::waiter_count() const {
  std::lock_guard g(mutex_);
  return waiters_.size();
}

void AsyncMutex::release() noexcept {
  detail::Parked* wake = nullptr;
  {
    std::lock_guard g(mutex_);
    if (detail::WaitNode* next = waiters_.pop_front()) {
      wake = detail::take_done_locked(*next);  // locked_ stays true: ownership moves to `next`
    } else {
      locked_ = false;
    }
  }
  detail::post_ok(wake);
}

bool AsyncMutex::ready_or_enqueue_locked(detail::WaitNode& node) noexcept {
  if (!locked_) {
    locked_ = true;
    node.done = true;
    return true;
  }
  waiters_.push_back(node);
  return false;
}

void AsyncMutex::cancelled_locked(detail::WaitNode& node) noexcept { waiters_.remove(node); }

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  if (AsyncMutex* m = std::exchange(owner_, nullptr)) m->release();
}

}  // namespace emberlink::runtime
