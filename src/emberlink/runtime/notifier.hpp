// Notifier: wake-ups for tasks that wait for a condition somebody else changes.
//
// Rules:
//  - notify_waiters_and_store_one() wakes every waiter registered at that moment and leaves one
//    stored wake-up (a permit) for the next waiter. Permits do not accumulate: at most one is
//    stored.
//  - notify_one() wakes the oldest registered waiter, or stores the permit when nobody waits.
//  - prepare() registers a waiter at once. A notification that arrives after prepare() and before
//    (or during) Waiter::wait() is not lost: wait() then completes at once.
//  - prepare() consumes a stored permit: the new waiter starts out notified.
//  - Waiters must test their condition again after every wake-up: a notify that wakes waiters
//    also stores a permit, so a waiter that loops sees one extra, spurious wake-up. That is the
//    price of never losing one.
//
// The "prepare, re-test, wait" pattern:
//     for (;;) {
//       if (condition()) break;
//       auto waiter = notifier.prepare();
//       if (condition()) break;      // changed between the first test and prepare()
//       co_await waiter.wait();
//     }
//
// Notifiers may be used from any thread; waiters are woken after the lock is released, and every
// wake-up is posted to the waiter's own executor (never run inside the notifying call).
#pragma once

#include <cstddef>
#include <mutex>

#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/wait_list.hpp"

namespace emberlink::runtime {

class Notifier final : private detail::WaitOwner {
 public:
  // One registration. Move-only; destroying it deregisters. A Waiter is used for one wait.
  class Waiter {
   public:
    Waiter(Waiter&& other) noexcept;
    Waiter& operator=(Waiter&& other) noexcept;
    ~Waiter();

    // Completes once this waiter has been notified (at once if it already was, or if the waiter
    // was moved from). A Waiter serves one wait: waiting again after a wake-up returns at once.
    // Cancel safety: aborting the waiting task ends the wait promptly and removes the waiter.
    // If the waiter had taken the stored permit (in prepare() or through notify_one()) and the
    // wait is aborted (even in the instant the permit arrived) or the Waiter destroyed before
    // wait() returned, the permit is handed on to the next waiter or stored again, so no wake-up
    // is lost to a task that is going away.
    Task<void> wait();
    // wait(), given up at `deadline`: Ready once notified, TimedOut when the deadline passed
    // first. The deadline costs no timer of its own (see deadline_service.hpp), so a bounded
    // wait that nearly always ends by its wake-up stays as cheap as an unbounded one. A waiter
    // that timed out is no longer registered; like any Waiter it serves this one wait.
    // Cancel safety as wait(); the deadline's entry is gone once this returns or unwinds.
    Task<WaitResult> wait_until(Clock::time_point deadline);

    // True once a wake-up has reached this waiter.
    bool is_notified() const;

   private:
    friend class Notifier;
    explicit Waiter(Notifier& owner);
    void release() noexcept;
    // The deadline of wait_until passed: ends the parked wait with timed_out unless a wake-up or
    // a cancellation took it first.
    static void expire(void* self) noexcept;
    Notifier* owner_;  // nullptr once moved from
    // node_.done: a wake-up reached this waiter; node_.flag: that wake-up was a permit (stored or
    // from notify_one) not yet returned by wait(). Both guarded by owner_->mutex_.
    detail::WaitNode node_;
  };

  Notifier() = default;
  // Tasks must have stopped waiting here; a notifier destroyed under a waiter is a programming
  // error (logged).
  ~Notifier();  // waiters must be gone; tasks waiting here must have ended
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify_waiters_and_store_one();
  void notify_one();
  Waiter prepare();
  // prepare() + Waiter::wait(). Cancel safety as Waiter::wait().
  Task<void> wait();

  // Diagnostics and tests.
  std::size_t waiter_count() const;
  bool has_stored_permit() const;

 private:
  friend class Waiter;
  std::mutex& wait_mutex() const noexcept override { return mutex_; }
  bool ready_or_enqueue_locked(detail::WaitNode& node) noexcept override;
  void cancelled_locked(detail::WaitNode& node) noexcept override;
  // Gives a permit to the oldest registered waiter, or stores it. Returns the wake-up to post.
  detail::Parked* pass_permit_locked() noexcept;

  mutable std::mutex mutex_;
  // Guarded by mutex_. Registered waiters not yet notified, oldest first. A notified waiter is
  // unlinked at once, so everything here is still waiting for a wake-up.
  detail::WaitList waiters_;
  // Guarded by mutex_. At most one stored wake-up.
  bool permit_ = false;
};

}  // namespace emberlink::runtime
