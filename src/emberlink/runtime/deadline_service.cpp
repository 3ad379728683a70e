#include "runtime/deadline_service.hpp"

#include <utility>
#include <vector>

#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

namespace emberlink::runtime::detail {

void DeadlineEntry::expire() noexcept {
  std::lock_guard g(mutex_);
  if (Fire fire = std::exchange(fire_, nullptr)) fire(target_);
}

void DeadlineEntry::disarm() noexcept {
  std::lock_guard g(mutex_);
  fire_ = nullptr;
  target_ = nullptr;
}

namespace {

// Every task runs on a Runtime, whose context is an io_context; a strand and a timer need that
// concrete type, and asio's execution_context offers no checked way down to it.
asio::io_context& io_context_of(asio::execution_context& context) { return static_cast<asio::io_context&>(context); }

}  // namespace

DeadlineService::DeadlineService(asio::execution_context& context)
    : asio::execution_context::service(context),
      io_(io_context_of(context)),
      strand_(asio::make_strand(io_)),
      timer_(strand_) {}

DeadlineService& DeadlineService::of(const asio::any_io_executor& ex) {
  return asio::use_service<DeadlineService>(asio::query(ex, asio::execution::context));
}

void DeadlineService::add(const std::shared_ptr<DeadlineEntry>& entry) {
  bool arm = false;
  {
    std::lock_guard g(mutex_);
    if (shut_down_) return;  // the context is going away: nothing will be waited for any more
    entry->place_ = queue_.emplace(entry->at_, entry);
    entry->queued_ = true;
    if (!armed_ || entry->at_ < *armed_) {
      armed_ = entry->at_;
      arm = true;
    }
  }
  // Only for a new earliest deadline: the first wait after an idle spell, or a shorter one.
  if (arm) asio::post(strand_, [this] { arm_on_strand(); });
}

void DeadlineService::remove(DeadlineEntry& entry) noexcept {
  entry.disarm();
  std::shared_ptr<DeadlineEntry> dropped;  // released outside the lock
  std::lock_guard g(mutex_);
  if (!entry.queued_) return;
  dropped = std::move(entry.place_->second);
  queue_.erase(entry.place_);
  entry.queued_ = false;
}

std::size_t DeadlineService::queued() const {
  std::lock_guard g(mutex_);
  return queue_.size();
}

void DeadlineService::shutdown() {
  std::multimap<Clock::time_point, std::shared_ptr<DeadlineEntry>> dropped;
  std::lock_guard g(mutex_);
  shut_down_ = true;
  for (auto& [at, entry] : queue_) entry->queued_ = false;
  dropped.swap(queue_);
  armed_.reset();
}

void DeadlineService::arm_on_strand() {
  std::optional<Clock::time_point> at;
  {
    std::lock_guard g(mutex_);
    at = armed_;
  }
  if (!at) return;
  // Re-pointing the timer cancels its earlier wait, whose handler then does nothing.
  timer_.expires_at(*at);
  timer_.async_wait([this](std::error_code ec) { on_timer(ec); });
}

void DeadlineService::on_timer(std::error_code ec) {
  if (ec) return;  // re-pointed (a newer wait is pending) or shut down
  std::vector<std::shared_ptr<DeadlineEntry>> due;
  bool again = false;
  {
    std::lock_guard g(mutex_);
    const auto now = Clock::now();
    while (!queue_.empty() && queue_.begin()->first <= now) {
      auto first = queue_.begin();
      first->second->queued_ = false;
      due.push_back(std::move(first->second));
      queue_.erase(first);
    }
    armed_.reset();
    if (!queue_.empty()) {
      armed_ = queue_.begin()->first;
      again = true;
    }
  }
  if (again) arm_on_strand();
  for (const auto& entry : due) entry->expire();
}

}  // namespace emberlink::runtime::detail
