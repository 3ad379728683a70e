// Lets a test see that a task has reached a wait that no primitive can report (a sleep, a
// first_of of sleeps) before it aborts the task.
//
// The count and the start of `wait` happen in one handler on the task's strand, and an abort is
// delivered on that strand too: a test that has seen the count and then aborts reaches the task
// inside its wait, never before its body ran.
#pragma once

#include <atomic>
#include <utility>

#include "runtime/task.hpp"

namespace emberlink::testing {

template <class T>
runtime::Task<T> started_then(std::atomic<int>& started, runtime::Task<T> wait) {
  started.fetch_add(1);
  co_return co_await std::move(wait);
}

}  // namespace emberlink::testing
