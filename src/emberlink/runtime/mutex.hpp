// AsyncMutex: an asynchronous lock for tasks, held across co_await.
//
// Rules:
//  - One holder at a time; the lock is handed over in strict FIFO order of lock() calls. A
//    try_lock() succeeds only when nobody holds the lock, so it never overtakes a queued waiter
//    (when the lock is released with waiters queued it goes straight to the oldest one).
//  - Releasing (destroying the Guard) hands ownership to the oldest waiter directly; the lock is
//    never free in between, so no newcomer can barge in.
//  - May be used from any thread; waiters are woken after the internal std::mutex is released and
//    resume on their own executors.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace emberlink::runtime {

class AsyncMutex final : private detail::WaitOwner {
 public:
  // Ownership of the lock. Move-only; destroying an engaged guard unlocks.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    // Releases early; the guard is empty afterwards.
    void unlock() noexcept;
    bool owns_lock() const noexcept { return owner_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) noexcept : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  ~AsyncMutex();  // must be unlocked, with no waiters
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock, behind everybody who asked before.
  // Cancel safety: aborting the waiting task removes it from the queue; if the lock was handed to
  // it in the same instant, it passes the lock on to the next waiter before unwinding, so the lock
  // is never lost and the queue order of the others is kept.
  Task<Guard> lock();
  // The lock if it is free right now, else nullopt.
  std::optional<Guard> try_lock();

  bool is_locked() const;
  std::size_t waiter_count() const;

 private:
  void release() noexcept;
  std::mutex& wait_mutex() const noexcept override { return mutex_; }
  bool ready_or_enqueue_locked(detail::WaitNode& node) noexcept override;
  void cancelled_locked(detail::WaitNode& node) noexcept override;

  mutable std::mutex mutex_;
  // Guarded by mutex_. True while a guard (or a handed-over, not yet resumed waiter) owns it.
  bool locked_ = false;
  // Guarded by mutex_. Waiters in arrival order; never non-empty while locked_ is false.
  detail::WaitList waiters_;
};

}  // namespace emberlink::runtime
