// Running a task to completion from a thread that is not a runtime worker (tests, synchronous
// callers). A worker must never block on a task: it would stall the runtime or deadlock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"

namespace emberlink::runtime {

namespace detail {

// Waits (bounded) for `done` under `m`; on time-out aborts `h` and throws std::runtime_error
// "block_on: task did not finish within {limit}ms". Defined in block_on.cpp.
void block_on_wait(std::mutex& m, std::condition_variable& cv, const bool& done, const TaskHandle& h,
                   std::chrono::milliseconds limit);
// Throws std::runtime_error when called on one of `rt`'s workers.
void block_on_check_thread(const Runtime& rt);

template <class T>
struct BlockOnState {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;                                                        // guarded by m
  std::exception_ptr error;                                                 // guarded by m
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;  // guarded by m
};

// Marks the state done when the body's frame goes away, also when the frame is destroyed without
// ever running (the runtime discarded it), so the waiting thread is never left to its limit.
template <class T>
struct BlockOnSignal {
  std::shared_ptr<BlockOnState<T>> st;
  explicit BlockOnSignal(std::shared_ptr<BlockOnState<T>> s) : st(std::move(s)) {}
  BlockOnSignal(BlockOnSignal&& other) noexcept = default;
  ~BlockOnSignal() {
    if (!st) return;
    {
      std::lock_guard g(st->m);
      st->done = true;
    }
    st->cv.notify_all();
  }
};

template <class T>
Task<void> block_on_body(BlockOnSignal<T> signal, Task<T> task) {
  auto& st = signal.st;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace(true);
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard g(st->m);
  st->value = std::move(value);
  st->error = error;
}

}  // namespace detail

// Runs `task` on `rt` and returns its result (or rethrows its exception). Throws
// std::runtime_error "block_on: task did not finish within {N}ms" after aborting the task when
// `limit` passes, "block_on: the task was dropped before it finished" when the runtime discarded
// it (shut down), and std::runtime_error when called from one of the runtime's workers.
template <class T>
T block_on(Runtime& rt, Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  detail::block_on_check_thread(rt);
  auto st = std::make_shared<detail::BlockOnState<T>>();
  TaskHandle h = spawn(rt, detail::block_on_body<T>(detail::BlockOnSignal<T>(st), std::move(task)));
  detail::block_on_wait(st->m, st->cv, st->done, h, limit);
  std::lock_guard g(st->m);
  if (st->error) std::rethrow_exception(st->error);
  if (!st->value) throw std::runtime_error("block_on: the task was dropped before it finished");
  if constexpr (!std::is_void_v<T>) return std::move(*st->value);
}

// On the process-wide runtime.
template <class T>
T block_on(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return block_on<T>(global_runtime(), std::move(task), limit);
}

}  // namespace emberlink::runtime
