// The task runtime: worker threads, each running an event loop (an io_context) of its own,
// spawned tasks and their handles.
//
// Every task is bound to one loop for its life. A task spawned from inside a task (or a handler
// on a worker) of the same runtime lands on that loop, so the tasks of one session stay together
// and their hand-offs (posts, wake-ups, timers) never cross threads; spawned from elsewhere it
// lands on the loop it names, or the next loop in turn. Work that must cross (the Python side, a
// second session) is posted to the other loop, as any handler would be.
//
// Rules every task lives by:
//  - A task runs on a strand of its own, so its handlers (including the branches of first_of and
//    the completions the primitives post to it) never run at the same time. Everything a task
//    co_awaits resumes on that strand.
//  - abort() is terminal: the cancellation is emitted on the task's strand and reaches the
//    operation the task is suspended in (or, if none, its next co_await, which then throws
//    operation_aborted). Every later co_await of the task throws too; clean-up code that must
//    still await calls `co_await asio::this_coro::reset_cancellation_state()` first.
//  - Nothing escapes a task: an exception leaving the body is caught, logged at error level and
//    recorded as the task's outcome.
//  - A handle is only an observer. Dropping every handle detaches the task; it runs on.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "runtime/task_local.hpp"

namespace emberlink::runtime {

template <class T = void>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

// How long the process-wide runtime waits for its tasks and threads when it is shut down.
inline constexpr std::chrono::milliseconds kShutdownLimit{2000};
// The number of worker threads of the process-wide runtime.
inline constexpr std::size_t kWorkerThreads = 2;

namespace detail {
class TaskState;
struct RuntimeImpl;
}  // namespace detail

class TaskHandle;

// A fixed number of worker threads, each running its own io_context. An idle runtime sleeps in
// the kernel; it costs no CPU.
class Runtime {
 public:
  // Starts `threads` workers (at least one), one loop each. Throws std::system_error when a
  // thread cannot be started (the only throwing entry point: the caller is building the runtime).
  explicit Runtime(std::size_t threads);
  // Shuts down with kShutdownLimit unless that already happened. If a worker had to be
  // abandoned, the context is deliberately leaked so that the abandoned thread stays valid.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context of loop `loop` (taken modulo the number of loops), for I/O objects (sockets,
  // serial ports, timers) that outlive one task. An object used only inside one task is better
  // built on the task's own executor (`co_await asio::this_coro::executor`), so that its
  // handlers and cancellation stay on the task's strand and its loop. After shutdown the context
  // still exists but nothing runs on it any more.
  asio::io_context& context(std::size_t loop = 0);
  // The loop of the calling thread when it is one of this runtime's workers; otherwise the next
  // loop in turn, so that whatever binds itself to the answer (a session) is spread evenly.
  std::size_t pick_loop() noexcept;
  std::size_t loop_count() const noexcept;

  // Aborts every task spawned through this runtime, waits until they have ended, then stops the
  // context and joins the workers; all of it within `limit`. Whatever has not stopped by then is
  // abandoned: its threads are detached, never left joinable. Idempotent; a second call returns
  // at once. Called from a worker thread it does not wait (a worker cannot wait for itself):
  // it aborts, stops and detaches.
  void shutdown(std::chrono::milliseconds limit) noexcept;
  bool is_shut_down() const noexcept;

  std::size_t thread_count() const noexcept;
  // True when the calling thread is one of this runtime's workers.
  bool is_worker_thread() const noexcept;

 private:
  friend class detail::TaskState;
  friend class TaskHandle;
  friend TaskHandle spawn_on(Runtime&, std::size_t, Task<void>, std::initializer_list<LocalBinding>);
  detail::RuntimeImpl* impl_;  // owned; leaked on purpose when a worker was abandoned
};

// The process-wide runtime: created with kWorkerThreads workers on first use (thread-safe
// one-time initialisation) and never rebuilt. It is shut down (kShutdownLimit) at process exit
// unless somebody did that before; its context is never destroyed, so no task frame is torn down
// during static destruction. Throws std::system_error if the runtime cannot be built, on that
// call and every later one.
Runtime& global_runtime();
// The process-wide runtime if it has been built, else nullptr; never builds it (for teardown
// paths that must not start threads).
Runtime* global_runtime_if_built() noexcept;
// The io_context of the process-wide runtime's loop that the calling worker runs, for I/O
// objects a task creates and hands on (a transport's socket): they then complete on the loop of
// the task that opened them. Off the workers, the next loop in turn.
asio::io_context& this_loop_context();
// The next loop in turn of whatever runtime it is later used with (modulo its loop count),
// without building the process-wide runtime: for an object that binds itself to a loop before
// it has anything to run (a session is created long before it connects).
std::size_t next_loop_turn() noexcept;
// True when the calling thread is the worker of the process-wide runtime that runs loop `loop`
// (modulo the loop count). Never builds the runtime.
bool on_loop_thread(std::size_t loop) noexcept;

// How a task ended.
struct TaskOutcome {
  enum class Kind { Finished, Aborted, Failed };
  Kind kind = Kind::Finished;
  std::string message;  // Failed: what the escaping exception said

  bool ok() const noexcept { return kind == Kind::Finished; }
  // "task finished", "task was aborted", "task failed: {message}"
  std::string display() const;
};

// Observes one spawned task. Copyable: every copy refers to the same task. A default-constructed
// handle refers to no task: it reports finished, join() completes at once, abort() does nothing.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Requests terminal cancellation; returns at once. Safe from any thread, including the task
  // itself; idempotent; does nothing once the task has ended.
  void abort() const noexcept;

  // Completes once the task has stopped (finished, failed or aborted) and yields how it ended.
  // Cancel safety: aborting the joining task ends the wait and leaves the joined task alone.
  // Joining a task from inside itself never completes (until the joiner is aborted).
  Task<TaskOutcome> join() const;
  // The number of join() calls waiting for this task to end; for diagnostics and for tests that
  // must know a joiner is waiting before they act. Safe from any thread.
  std::size_t join_waiter_count() const;

  bool is_finished() const noexcept;
  // The outcome once the task has ended, nullopt while it runs.
  std::optional<TaskOutcome> outcome() const;
  // True when called from code running inside this task, including coroutines it awaits and the
  // branches of its first_of/with_timeout waits. Tasks it spawns are tasks of their own.
  bool is_current() const noexcept;

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend TaskHandle spawn_on(Runtime&, std::size_t, Task<void>, std::initializer_list<LocalBinding>);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` on a strand of its own on `runtime` (or the process-wide runtime) with the given
// per-task values, on the loop pick_loop() names: the caller's own loop when called on a worker. The body starts later on a worker, never inside spawn. After shutdown the body
// is discarded without running (destroyed inside this call, on the calling thread) and the handle
// reports it finished with Kind::Aborted. Per-task values are not inherited by tasks spawned from
// inside the task.
//
// A body that catches the cancellation and must still await for its clean-up calls
// `co_await asio::this_coro::reset_cancellation_state()` first; that clean-up must be bounded,
// since abort() is delivered only once.
TaskHandle spawn(Runtime& runtime, Task<void> body, std::initializer_list<LocalBinding> locals = {});
TaskHandle spawn(Task<void> body, std::initializer_list<LocalBinding> locals = {});
// The same, on loop `loop` (modulo the number of loops) wherever it is called from.
TaskHandle spawn_on(Runtime& runtime, std::size_t loop, Task<void> body,
                    std::initializer_list<LocalBinding> locals = {});

// True when called from inside any task spawned through spawn().
bool in_task() noexcept;

}  // namespace emberlink::runtime
