// Per-task values: a value bound to a task when it is spawned, readable from any code running
// inside that task and absent everywhere else.
//
//   inline const runtime::TaskLocal<bool> IN_STREAM_TASK;
//   runtime::spawn(job(), {IN_STREAM_TASK.bind(true)});
//   ... IN_STREAM_TASK.get().value_or(false) ...
//
// The bindings of a task are fixed at spawn and never change, so reading them takes no lock.
// "Inside the task" follows the task's strand: nested coroutines, first_of branches and
// completions posted to the task all see its values; another task (even one it spawned) does not.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace emberlink::runtime {

template <class T>
class TaskLocal;

// One value for one TaskLocal, handed to spawn().
class LocalBinding {
 public:
  std::uint64_t key() const noexcept { return key_; }
  const std::shared_ptr<const void>& value() const noexcept { return value_; }

 private:
  template <class T>
  friend class TaskLocal;
  LocalBinding(std::uint64_t key, std::shared_ptr<const void> value) : key_(key), value_(std::move(value)) {}
  std::uint64_t key_;
  std::shared_ptr<const void> value_;
};

namespace detail {
// The value bound to `key` in the task the calling thread is running, or nullptr.
const void* find_task_local(std::uint64_t key) noexcept;
std::uint64_t next_task_local_key() noexcept;
}  // namespace detail

template <class T>
class TaskLocal {
 public:
  TaskLocal() : key_(detail::next_task_local_key()) {}
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  LocalBinding bind(T value) const { return LocalBinding(key_, std::make_shared<const T>(std::move(value))); }

  // A copy of the current task's value; nullopt outside tasks and in tasks spawned without it.
  std::optional<T> get() const {
    const void* p = detail::find_task_local(key_);
    if (p == nullptr) return std::nullopt;
    return *static_cast<const T*>(p);
  }

 private:
  std::uint64_t key_;  // unique per TaskLocal, so a destroyed one cannot alias a new one
};

}  // namespace emberlink::runtime
