// A value behind its own short blocking lock.
//
// The session's parts keep their short shared state in these (or, for fields that must change
// together, behind one mutex of the part's own) so that no code path can hold two of them by
// accident, and so that no lock is ever held across a co_await or while the event sink runs:
// every accessor copies in or out and returns with the lock released. Old values are destroyed
// after the lock is released (a destructor may do real work, e.g. drop a task handle).
#pragma once

#include <mutex>
#include <utility>

namespace emberlink::grbl::session {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    T old = exchange(std::move(value));
    (void)old;  // destroyed here, outside the lock
  }

  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

  T take() { return exchange(T{}); }

  // Runs f(value) under the lock. f must not suspend, call the event sink or take another
  // session lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace emberlink::grbl::session
