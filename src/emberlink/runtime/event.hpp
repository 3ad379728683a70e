// AsyncEvent: a boolean flag that tasks can wait for.
//
// set() raises the flag and wakes every waiter (plus one stored wake-up); clear() lowers it and
// wakes nobody. wait() returns as soon as it sees the flag raised; a set() that happens at any
// moment after wait() began is not missed. A set() followed quickly by clear() may be missed by a
// waiter that had not yet looked: wait() reports the flag, not the edge.
#pragma once

#include <mutex>

#include "runtime/notifier.hpp"
#include "runtime/task.hpp"

namespace emberlink::runtime {

class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  void set();
  void clear();
  bool is_set() const;

  // Completes once the flag is set (at once if it is).
  // Cancel safety: aborting the waiting task ends the wait promptly and removes its waiter; the
  // flag is untouched.
  Task<void> wait();

  std::size_t waiter_count() const { return notifier_.waiter_count(); }

 private:
  mutable std::mutex mutex_;
  bool flag_ = false;  // guarded by mutex_
  Notifier notifier_;
};

}  // namespace emberlink::runtime
