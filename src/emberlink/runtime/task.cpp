#include "runtime/task.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/notifier.hpp"

namespace emberlink::runtime {
namespace detail {
namespace {

// The task whose handler this thread is running (set by TaskExecutor around every handler).
thread_local TaskState* tls_task = nullptr;
// The runtime whose worker this thread is, and the loop it runs.
thread_local const RuntimeImpl* tls_runtime = nullptr;
thread_local std::size_t tls_loop = 0;

class TaskScope {
 public:
  explicit TaskScope(TaskState* t) noexcept : saved_(std::exchange(tls_task, t)) {}
  ~TaskScope() { tls_task = saved_; }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  TaskState* saved_;
};

std::atomic<std::uint64_t> local_keys{1};

}  // namespace

using Strand = asio::strand<asio::io_context::executor_type>;

// One worker's event loop. The concurrency hint of 1 tells asio that one thread runs it, so a
// handler posting to its own loop queues the work privately: no lock and no wake-up of the
// reactor, which is what keeps a session's round trip free of system calls.
struct Loop {
  asio::io_context ctx{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ctx.get_executor()};
};

struct RuntimeImpl {
  std::mutex mutex;
  std::condition_variable changed;  // a task ended or a worker exited (while shutting down)
  // Guarded by mutex. Set once by shutdown(); spawns after it are discarded.
  bool shut_down = false;
  std::atomic<bool> shut_down_flag{false};  // the same, for lock-free readers
  // Guarded by mutex. Every task spawned and not yet ended, linked through TaskState::reg_*.
  TaskState* tasks = nullptr;
  std::size_t task_count = 0;
  // Guarded by mutex. exited[i]: worker i has left run() for good.
  std::vector<bool> exited;
  // Touched only by the constructor and the one shutdown() that gets past the flag.
  std::vector<std::thread> threads;
  bool abandoned = false;
  // One per worker, fixed at construction. Declared last so that they are destroyed first: task
  // frames they still hold unregister themselves from the members above.
  std::vector<std::unique_ptr<Loop>> loops;

  asio::io_context& context(std::size_t loop) { return loops[loop % loops.size()]->ctx; }

  void register_task(TaskState* t);
  void unregister_task(TaskState* t) noexcept;
};

class TaskState : public std::enable_shared_from_this<TaskState> {
 public:
  TaskState(RuntimeImpl* rt, std::size_t loop, std::initializer_list<LocalBinding> locals)
      : runtime(rt), strand(asio::make_strand(rt->context(loop))), locals(locals) {}

  void abort() noexcept {
    std::lock_guard g(mutex);
    if (finished || abort_requested) return;
    abort_requested = true;
    // The signal may only be touched on the strand. Posted rather than dispatched so that a task
    // aborting itself is not re-entered: the emit lands at its next suspension point. Posting
    // runs no handler inline, so doing it under our mutex is safe.
    try {
      asio::post(*strand, [self = shared_from_this()] {
        if (!self->finished_flag.load(std::memory_order_acquire)) self->signal.emit(asio::cancellation_type::terminal);
      });
    } catch (...) {
      // Out of memory: the flag is set, so a task that has not started yet will not start.
    }
  }

  void finish(TaskOutcome outcome) noexcept {
    std::optional<Strand> drop;  // released outside the lock
    {
      std::lock_guard g(mutex);
      if (finished) return;
      finished = true;
      result = std::move(outcome);
      // Inside the lock, so that whoever sees the result also sees is_finished().
      finished_flag.store(true, std::memory_order_release);
      drop.swap(strand);
    }
    done.notify_waiters_and_store_one();
    runtime->unregister_task(this);
  }

  bool aborting() const {
    std::lock_guard g(mutex);
    return abort_requested;
  }

  RuntimeImpl* const runtime;
  // Guarded by mutex. Dropped when the task finishes: a strand must not outlive its context, and
  // a handle may well outlive the runtime.
  std::optional<Strand> strand;
  // Only touched on the strand: bound to the task's top-level coroutine, emitted by abort().
  asio::cancellation_signal signal;
  // Fixed at spawn; read without a lock.
  const std::vector<LocalBinding> locals;

  mutable std::mutex mutex;
  bool abort_requested = false;        // guarded by mutex
  bool finished = false;               // guarded by mutex
  std::optional<TaskOutcome> result;   // guarded by mutex; set with finished
  std::atomic<bool> finished_flag{false};
  Notifier done;  // notified once finished is set

  // Registry links, guarded by runtime->mutex.
  TaskState* reg_prev = nullptr;
  TaskState* reg_next = nullptr;
  bool registered = false;
};

void RuntimeImpl::register_task(TaskState* t) {
  t->reg_prev = nullptr;
  t->reg_next = tasks;
  if (tasks != nullptr) tasks->reg_prev = t;
  tasks = t;
  t->registered = true;
  ++task_count;
}

void RuntimeImpl::unregister_task(TaskState* t) noexcept {
  bool notify;
  {
    std::lock_guard g(mutex);
    if (!t->registered) return;
    if (t->reg_prev != nullptr) t->reg_prev->reg_next = t->reg_next;
    else tasks = t->reg_next;
    if (t->reg_next != nullptr) t->reg_next->reg_prev = t->reg_prev;
    t->registered = false;
    --task_count;
    notify = shut_down;
  }
  if (notify) changed.notify_all();
}

// The executor every task runs on: its strand, plus marking the thread as "inside this task"
// around each handler, which is what TaskLocal and TaskHandle::is_current() read.
template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(std::shared_ptr<TaskState> task, Inner inner) noexcept
      : task_(std::move(task)), inner_(std::move(inner)) {}

  template <class Property>
    requires asio::can_query<const Inner&, Property>::value
  decltype(auto) query(const Property& p) const noexcept(asio::is_nothrow_query<const Inner&, Property>::value) {
    return asio::query(inner_, p);
  }

  template <class Property>
    requires asio::can_require<const Inner&, Property>::value
  auto require(const Property& p) const {
    using Next = std::decay_t<decltype(asio::require(inner_, p))>;
    return TaskExecutor<Next>(task_, asio::require(inner_, p));
  }

  template <class Property>
    requires asio::can_prefer<const Inner&, Property>::value
  auto prefer(const Property& p) const {
    using Next = std::decay_t<decltype(asio::prefer(inner_, p))>;
    return TaskExecutor<Next>(task_, asio::prefer(inner_, p));
  }

  template <class Function>
  void execute(Function&& f) const {
    asio::execution::execute(inner_, [task = task_.get(), keep = task_, f = std::forward<Function>(f)]() mutable {
      TaskScope scope(task);
      std::move(f)();
    });
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.task_ == b.task_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class TaskExecutor;
  std::shared_ptr<TaskState> task_;
  Inner inner_;
};

namespace {

// Owned by the task's frame (as a coroutine parameter, so it also fires when the frame is
// destroyed without ever running): records the outcome once the frame goes away.
struct Finisher {
  std::shared_ptr<TaskState> task;
  TaskOutcome outcome{TaskOutcome::Kind::Aborted, {}};

  explicit Finisher(std::shared_ptr<TaskState> t) : task(std::move(t)) {}
  Finisher(Finisher&& other) noexcept : task(std::move(other.task)), outcome(std::move(other.outcome)) {}
  ~Finisher() {
    if (task) task->finish(std::move(outcome));
  }
};

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& me) {
    return me.first_exception() == nullptr || is_cancellation(me.first_exception());
  } catch (...) {
    return false;
  }
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

Task<void> run_task(Finisher fin, Task<void> body) {
  std::exception_ptr error;
  try {
    co_await std::move(body);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) {
    fin.outcome = {TaskOutcome::Kind::Finished, {}};
  } else if (fin.task->aborting() && is_cancellation(error)) {
    fin.outcome = {TaskOutcome::Kind::Aborted, {}};
  } else {
    fin.outcome = {TaskOutcome::Kind::Failed, describe(error)};
    try {
      LOG_ERROR(log::targets::runtime, "task failed: {}", fin.outcome.message);
    } catch (...) {
      // Logging must not turn a recorded failure into a lost one.
    }
  }
}

void worker_main(RuntimeImpl* rt, std::size_t index) {
  std::string name = "emberlink-rt-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.c_str());
  tls_runtime = rt;
  tls_loop = index;
  asio::io_context& ctx = rt->loops[index]->ctx;
  for (;;) {
    try {
      ctx.run();
      break;
    } catch (const std::exception& e) {
      // A handler outside any task threw; the worker must survive it.
      LOG_ERROR(log::targets::runtime, "runtime handler failed: {}", e.what());
    } catch (...) {
      LOG_ERROR(log::targets::runtime, "runtime handler failed: unknown exception");
    }
    if (ctx.stopped()) break;
  }
  {
    std::lock_guard g(rt->mutex);
    rt->exited[index] = true;
  }
  rt->changed.notify_all();
}

}  // namespace

const void* find_task_local(std::uint64_t key) noexcept {
  const TaskState* t = tls_task;
  if (t == nullptr) return nullptr;
  for (const LocalBinding& b : t->locals)
    if (b.key() == key) return b.value().get();
  return nullptr;
}

std::uint64_t next_task_local_key() noexcept { return local_keys.fetch_add(1, std::memory_order_relaxed); }

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Runtime

Runtime::Runtime(std::size_t threads) : impl_(new detail::RuntimeImpl) {
  if (threads == 0) threads = 1;
  impl_->exited.assign(threads, false);
  try {
    for (std::size_t i = 0; i < threads; ++i) impl_->loops.push_back(std::make_unique<detail::Loop>());
    impl_->threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) impl_->threads.emplace_back(detail::worker_main, impl_, i);
  } catch (...) {
    for (auto& loop : impl_->loops) loop->ctx.stop();
    for (auto& t : impl_->threads) t.join();
    delete impl_;
    throw;
  }
}

Runtime::~Runtime() {
  shutdown(kShutdownLimit);
  if (impl_->abandoned) {
    // A detached worker may still be inside the context: keep it, reachable, for good.
    static std::mutex kept_mutex;
    static auto* kept = new std::vector<detail::RuntimeImpl*>;
    std::lock_guard g(kept_mutex);
    kept->push_back(impl_);
    return;
  }
  delete impl_;
}

asio::io_context& Runtime::context(std::size_t loop) { return impl_->context(loop); }

std::size_t Runtime::pick_loop() noexcept {
  if (is_worker_thread()) return detail::tls_loop;
  return next_loop_turn() % impl_->loops.size();
}

std::size_t Runtime::loop_count() const noexcept { return impl_->loops.size(); }

bool Runtime::is_shut_down() const noexcept { return impl_->shut_down_flag.load(std::memory_order_acquire); }

std::size_t Runtime::thread_count() const noexcept { return impl_->exited.size(); }

bool Runtime::is_worker_thread() const noexcept { return detail::tls_runtime == impl_; }

void Runtime::shutdown(std::chrono::milliseconds limit) noexcept {
  detail::RuntimeImpl& rt = *impl_;
  const auto deadline = Clock::now() + limit;
  const bool on_worker = is_worker_thread();

  std::vector<std::shared_ptr<detail::TaskState>> live;
  {
    std::lock_guard g(rt.mutex);
    if (rt.shut_down) return;
    rt.shut_down = true;
    rt.shut_down_flag.store(true, std::memory_order_release);
    live.reserve(rt.task_count);
    for (detail::TaskState* t = rt.tasks; t != nullptr; t = t->reg_next)
      if (auto sp = t->weak_from_this().lock()) live.push_back(std::move(sp));
  }
  for (auto& t : live) t->abort();
  live.clear();

  // Let the aborted tasks unwind (their clean-up may still need the workers), then stop.
  std::unique_lock lock(rt.mutex);
  if (!on_worker) rt.changed.wait_until(lock, deadline, [&] { return rt.task_count == 0; });
  if (rt.task_count != 0)
    LOG_WARN(log::targets::runtime, "runtime shutdown: {} task(s) did not stop in time", rt.task_count);
  lock.unlock();
  for (auto& loop : rt.loops) {
    loop->work.reset();
    loop->ctx.stop();
  }
  lock.lock();
  auto all_exited = [&] {
    for (bool e : rt.exited)
      if (!e) return false;
    return true;
  };
  if (!on_worker) rt.changed.wait_until(lock, deadline, all_exited);
  std::vector<bool> exited = rt.exited;
  lock.unlock();

  for (std::size_t i = 0; i < rt.threads.size(); ++i) {
    std::thread& t = rt.threads[i];
    if (!t.joinable()) continue;
    if (exited[i] && t.get_id() != std::this_thread::get_id()) {
      t.join();
    } else {
      t.detach();
      rt.abandoned = true;
    }
  }
  if (rt.abandoned && !on_worker)
    LOG_WARN(log::targets::runtime, "runtime shutdown: abandoned worker threads after {}ms", limit.count());
}

namespace {

std::atomic<Runtime*> global{nullptr};

void shutdown_global_at_exit() { global.load()->shutdown(kShutdownLimit); }

}  // namespace

Runtime& global_runtime() {
  struct Built {
    Runtime* runtime = nullptr;
    std::error_code error;
  };
  static const Built built = [] {
    Built b;
    try {
      b.runtime = new Runtime(kWorkerThreads);
      global.store(b.runtime);
      std::atexit(shutdown_global_at_exit);
    } catch (const std::system_error& e) {
      b.error = e.code();
    } catch (...) {
      b.error = std::make_error_code(std::errc::not_enough_memory);
    }
    return b;
  }();
  if (built.runtime == nullptr) throw std::system_error(built.error, "building the task runtime failed");
  return *built.runtime;
}

Runtime* global_runtime_if_built() noexcept { return global.load(); }

std::size_t next_loop_turn() noexcept {
  static std::atomic<std::size_t> turn{0};
  return turn.fetch_add(1, std::memory_order_relaxed);
}

bool on_loop_thread(std::size_t loop) noexcept {
  Runtime* rt = global_runtime_if_built();
  return rt != nullptr && rt->is_worker_thread() && detail::tls_loop == loop % rt->loop_count();
}

asio::io_context& this_loop_context() {
  Runtime& rt = global_runtime();
  return rt.context(rt.pick_loop());
}

// ---------------------------------------------------------------------------------------------
// Tasks

std::string TaskOutcome::display() const {
  switch (kind) {
    case Kind::Finished:
      return "task finished";
    case Kind::Aborted:
      return "task was aborted";
    case Kind::Failed:
      break;
  }
  return "task failed: " + message;
}

void TaskHandle::abort() const noexcept {
  if (state_) state_->abort();
}

bool TaskHandle::is_finished() const noexcept {
  return !state_ || state_->finished_flag.load(std::memory_order_acquire);
}

std::optional<TaskOutcome> TaskHandle::outcome() const {
  if (!state_) return TaskOutcome{};
  std::lock_guard g(state_->mutex);
  return state_->result;
}

bool TaskHandle::is_current() const noexcept { return state_ && detail::tls_task == state_.get(); }

Task<TaskOutcome> TaskHandle::join() const {
  if (!state_) co_return TaskOutcome{};
  auto state = state_;  // the handle may go away while we wait
  auto result = [&state]() -> std::optional<TaskOutcome> {
    std::lock_guard g(state->mutex);
    return state->result;
  };
  for (;;) {
    if (auto o = result()) co_return *o;
    auto waiter = state->done.prepare();
    if (auto o = result()) co_return *o;
    co_await waiter.wait();
  }
}

std::size_t TaskHandle::join_waiter_count() const { return state_ ? state_->done.waiter_count() : 0; }

bool in_task() noexcept { return detail::tls_task != nullptr; }

TaskHandle spawn(Runtime& runtime, Task<void> body, std::initializer_list<LocalBinding> locals) {
  return spawn_on(runtime, runtime.pick_loop(), std::move(body), locals);
}

TaskHandle spawn_on(Runtime& runtime, std::size_t loop, Task<void> body, std::initializer_list<LocalBinding> locals) {
  detail::RuntimeImpl* rt = runtime.impl_;
  auto state = std::make_shared<detail::TaskState>(rt, loop, locals);
  bool accepted = false;
  {
    std::lock_guard g(rt->mutex);
    if (!rt->shut_down) {
      rt->register_task(state.get());
      accepted = true;
    }
  }
  if (!accepted) {
    state->finish({TaskOutcome::Kind::Aborted, {}});
    return TaskHandle(std::move(state));
  }
  // Started from the strand, so that binding the cancellation signal cannot race with an abort
  // (both touch the signal, which is not thread-safe). If the context never runs this (stopped),
  // destroying the handler destroys the Finisher, which records the task as aborted.
  detail::Strand strand = *state->strand;  // not finished yet, so still there
  asio::post(strand, [state, strand, fin = detail::Finisher(state), body = std::move(body)]() mutable {
    if (state->aborting()) return;  // aborted before it started: fin records that
    detail::TaskExecutor<detail::Strand> ex(state, strand);
    asio::co_spawn(ex, detail::run_task(std::move(fin), std::move(body)),
                   asio::bind_cancellation_slot(state->signal.slot(), asio::detached));
  });
  return TaskHandle(std::move(state));
}

TaskHandle spawn(Task<void> body, std::initializer_list<LocalBinding> locals) {
  return spawn(global_runtime(), std::move(body), locals);
}

}  // namespace emberlink::runtime
