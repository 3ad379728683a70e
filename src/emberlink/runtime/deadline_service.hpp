// Deadlines for parked waits, kept by one lazily armed timer per io_context.
//
// A bounded wait that races its wake-up against a timer of its own arms and cancels that timer
// every time, and a cancelled timer hands its completion to the other worker: on a streamer
// that waits once per answer that is the larger part of the host's cost. Nearly every such wait
// ends by its wake-up long before its deadline, so here a deadline is only an entry in a queue.
//
// Rules:
//  - One timer serves every deadline of the context. It is armed for the earliest deadline it
//    knows of; an entry added with a later deadline touches no timer at all, and an entry removed
//    early leaves the timer as it is. When it fires it expires what is due and re-arms for the
//    earliest entry left (or stays idle).
//  - An entry expires at most once, and never after its owner disarmed it: disarm() waits for an
//    expiry that is running right now, so once it returns the target is no longer used.
//  - Locks: the service's lock and an entry's lock are never held together; expiry runs under
//    the entry's lock only (the target may take its own lock there).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "runtime/task.hpp"

namespace emberlink::runtime::detail {

class DeadlineService;

// One deadline. Shared by the queue and the waiting coroutine.
class DeadlineEntry {
 public:
  using Fire = void (*)(void* target) noexcept;
  DeadlineEntry(Clock::time_point at, Fire fire, void* target) : at_(at), fire_(fire), target_(target) {}

  // Called by the service once the deadline has passed; does nothing after disarm().
  void expire() noexcept;
  // After this returns the target is never called again (an expiry under way has finished).
  void disarm() noexcept;

 private:
  friend class DeadlineService;
  const Clock::time_point at_;
  std::mutex mutex_;
  Fire fire_;     // guarded by mutex_; null once disarmed or expired
  void* target_;  // guarded by mutex_
  // Guarded by the service's lock: the entry's place in the queue while it is queued.
  std::multimap<Clock::time_point, std::shared_ptr<DeadlineEntry>>::iterator place_;
  bool queued_ = false;
};

class DeadlineService final : public asio::execution_context::service {
 public:
  using key_type = DeadlineService;
  static inline asio::execution_context::id id;

  explicit DeadlineService(asio::execution_context& context);
  // The service of the io_context that `ex` runs on (created on first use).
  static DeadlineService& of(const asio::any_io_executor& ex);

  // Queues `entry`; its target is told when the deadline passes unless disarmed first.
  void add(const std::shared_ptr<DeadlineEntry>& entry);
  // Disarms `entry` and takes it out of the queue. Touches no timer.
  void remove(DeadlineEntry& entry) noexcept;

  // Diagnostics and tests: entries queued right now.
  std::size_t queued() const;

 private:
  void shutdown() override;
  // Strand only: points the timer at the earliest deadline known (armed_), if any.
  void arm_on_strand();
  void on_timer(std::error_code ec);

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;  // strand only
  mutable std::mutex mutex_;
  // Guarded by mutex_. Earliest first.
  std::multimap<Clock::time_point, std::shared_ptr<DeadlineEntry>> queue_;
  // Guarded by mutex_. Where the timer is (or is about to be) armed; none while it is idle.
  std::optional<Clock::time_point> armed_;
  bool shut_down_ = false;  // guarded by mutex_
};

}  // namespace emberlink::runtime::detail
