#include "runtime/notifier.hpp"

#include <array>
#include <memory>
#include <vector>

#include <asio/error.hpp>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/deadline_service.hpp"

namespace emberlink::runtime {

Notifier::~Notifier() {
  std::lock_guard g(mutex_);
  if (!waiters_.empty())
    LOG_ERROR(log::targets::runtime, "notifier destroyed with {} registered waiter(s)", waiters_.size());
}

void Notifier::notify_waiters_and_store_one() {
  // Most notifies wake zero or one waiter; more than a handful spill to the heap.
  std::array<detail::Parked*, 8> inline_wakes{};
  std::size_t n = 0;
  std::vector<detail::Parked*> more;
  {
    std::lock_guard g(mutex_);
    while (detail::WaitNode* node = waiters_.pop_front()) {
      detail::Parked* p = detail::take_done_locked(*node);
      if (p == nullptr) continue;  // prepared, not yet waiting: it will see done
      if (n < inline_wakes.size()) inline_wakes[n++] = p;
      else more.push_back(p);
    }
    permit_ = true;
  }
  for (std::size_t i = 0; i < n; ++i) inline_wakes[i]->post({});
  for (detail::Parked* p : more) p->post({});
}

void Notifier::notify_one() {
  detail::Parked* wake;
  {
    std::lock_guard g(mutex_);
    wake = pass_permit_locked();
  }
  detail::post_ok(wake);
}

detail::Parked* Notifier::pass_permit_locked() noexcept {
  detail::WaitNode* node = waiters_.pop_front();
  if (node == nullptr) {
    permit_ = true;
    return nullptr;
  }
  node->flag = true;
  return detail::take_done_locked(*node);
}

Notifier::Waiter Notifier::prepare() { return Waiter(*this); }

Task<void> Notifier::wait() {
  Waiter waiter = prepare();
  co_await waiter.wait();
}

std::size_t Notifier::waiter_count() const {
  std::lock_guard g(mutex_);
  return waiters_.size();
}

bool Notifier::has_stored_permit() const {
  std::lock_guard g(mutex_);
  return permit_;
}

bool Notifier::ready_or_enqueue_locked(detail::WaitNode& node) noexcept {
  if (node.done || node.expired) return true;
  // A waiter whose earlier wait was cancelled is no longer linked; waiting again registers anew.
  if (!node.linked) waiters_.push_back(node);
  return false;
}

void Notifier::cancelled_locked(detail::WaitNode& node) noexcept { waiters_.remove(node); }

// ---------------------------------------------------------------------------------------------

Notifier::Waiter::Waiter(Notifier& owner) : owner_(&owner) {
  std::lock_guard g(owner.mutex_);
  if (owner.permit_) {
    owner.permit_ = false;
    node_.done = true;
    node_.flag = true;
  } else {
    owner.waiters_.push_back(node_);
  }
}

Notifier::Waiter::Waiter(Waiter&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {
  if (owner_ == nullptr) return;
  std::lock_guard g(owner_->mutex_);
  node_.done = other.node_.done;
  node_.expired = other.node_.expired;
  node_.flag = std::exchange(other.node_.flag, false);
  owner_->waiters_.replace(other.node_, node_);
}

Notifier::Waiter& Notifier::Waiter::operator=(Waiter&& other) noexcept {
  if (this == &other) return *this;
  release();
  owner_ = std::exchange(other.owner_, nullptr);
  if (owner_ != nullptr) {
    std::lock_guard g(owner_->mutex_);
    node_.done = other.node_.done;
    node_.expired = other.node_.expired;
    node_.flag = std::exchange(other.node_.flag, false);
    owner_->waiters_.replace(other.node_, node_);
  } else {
    node_ = detail::WaitNode{};
  }
  return *this;
}

Notifier::Waiter::~Waiter() { release(); }

void Notifier::Waiter::release() noexcept {
  Notifier* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return;
  detail::Parked* wake = nullptr;
  {
    std::lock_guard g(owner->mutex_);
    owner->waiters_.remove(node_);
    // A permit this waiter took but never returned from wait() goes to the next in line.
    if (std::exchange(node_.flag, false)) wake = owner->pass_permit_locked();
  }
  detail::post_ok(wake);
  node_ = detail::WaitNode{};
}

bool Notifier::Waiter::is_notified() const {
  if (owner_ == nullptr) return false;
  std::lock_guard g(owner_->mutex_);
  return node_.done;
}

Task<void> Notifier::Waiter::wait() {
  if (owner_ == nullptr) co_return;
  {
    std::lock_guard g(owner_->mutex_);
    if (node_.done) {
      node_.flag = false;  // the permit is used up by this return
      co_return;
    }
  }
  co_await detail::park(*owner_, node_);
  // Woken and aborted in the same instant: leave any permit for release() to pass on.
  if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) detail::throw_aborted();
  std::lock_guard g(owner_->mutex_);
  node_.flag = false;
}

void Notifier::Waiter::expire(void* self) noexcept {
  auto* waiter = static_cast<Waiter*>(self);
  detail::Parked* parked = nullptr;
  {
    std::lock_guard g(waiter->owner_->mutex_);
    if (waiter->node_.done) return;  // woken first; that completion is on its way
    waiter->owner_->waiters_.remove(waiter->node_);
    // Not parked yet (the deadline passed before the task suspended): the park ends at once.
    waiter->node_.expired = true;
    parked = std::exchange(waiter->node_.parked, nullptr);
  }
  detail::post_ok(parked);
}

Task<WaitResult> Notifier::Waiter::wait_until(Clock::time_point deadline) {
  if (owner_ == nullptr) co_return WaitResult::Ready;
  {
    std::lock_guard g(owner_->mutex_);
    if (node_.done) {
      node_.flag = false;  // the permit is used up by this return
      co_return WaitResult::Ready;
    }
    if (Clock::now() >= deadline) {
      owner_->waiters_.remove(node_);
      node_.expired = true;
      co_return WaitResult::TimedOut;
    }
  }
  detail::DeadlineService& deadlines = detail::DeadlineService::of(co_await asio::this_coro::executor);
  auto entry = std::make_shared<detail::DeadlineEntry>(deadline, &Waiter::expire, this);
  // Whichever way the park ends (also by unwinding), the entry must not reach this waiter later.
  struct Withdraw {
    detail::DeadlineService& deadlines;
    detail::DeadlineEntry& entry;
    ~Withdraw() { deadlines.remove(entry); }
  } withdraw{deadlines, *entry};
  deadlines.add(entry);
  auto [ec] = co_await detail::park_for_code(*owner_, node_);
  // Woken and aborted in the same instant: leave any permit for release() to pass on.
  if (ec == asio::error::operation_aborted || detail::is_cancelled(co_await asio::this_coro::cancellation_state))
    detail::throw_aborted();
  std::lock_guard g(owner_->mutex_);
  // Not woken: the deadline ended the park, or came before it.
  if (!node_.done) co_return WaitResult::TimedOut;
  node_.flag = false;
  co_return WaitResult::Ready;
}

}  // namespace emberlink::runtime
