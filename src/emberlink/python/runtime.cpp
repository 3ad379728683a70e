#include "python/runtime.hpp"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "python/pyutil.hpp"
#include "runtime/task.hpp"

namespace emberlink::python::runtime {
namespace {

using namespace std::chrono_literals;
namespace log = ::emberlink::log;
namespace targets = ::emberlink::log::targets;

constexpr auto kWatchdogInterval = 10s;

// Set by shutdown(), never cleared. Read by every section before it enters the interpreter.
std::atomic<bool> SHUTDOWN{false};

// The slot that shutdown() empties; the runtime object itself belongs to the runtime layer.
std::mutex runtime_mutex;
engine::Runtime* RUNTIME = nullptr;  // guarded by runtime_mutex

// Filled once; stays pointing at the runtime after shutdown, so that later spawns are discarded
// by the stopped runtime instead of building a new one.
std::once_flag handle_once;
engine::Runtime* HANDLE = nullptr;
std::string build_error;  // written inside the once-initialisation only

// Sections that passed the shutdown test and may be inside the interpreter. shutdown() waits for
// this to reach zero before it lets the interpreter finalise. Both sides use sequentially
// consistent operations: either the section sees the mark, or shutdown() sees the section.
std::atomic<int> gil_users{0};

// Depth of GilSections on this thread.
thread_local int t_depth = 0;
// A worker's own thread state, made once and kept, so that each section only swaps the lock
// instead of creating and destroying a thread state.
thread_local PyThreadState* t_worker_state = nullptr;
// The interpreter thread that runs shutdown() with the lock released.
thread_local bool t_lock_released = false;

// References dropped where the lock was not held, waiting for release_parked().
std::mutex parked_mutex;
std::vector<PyObject*> parked;  // guarded by parked_mutex
std::atomic<bool> has_parked{false};

// One debug record every interval while the runtime lives, showing that the workers run and how
// long they wait for the interpreter lock. A record like any other: it goes where the application
// sent the logs and nowhere else, and nobody listening costs no probe of the lock.
engine::Task<void> gil_watchdog() {
  const auto start = engine::Clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = start;
  for (;;) {
    // On a fixed schedule from the start, so that a slow attach does not push every later line
    // back; intervals missed while the process stood still are skipped, not printed in a burst.
    next += kWatchdogInterval;
    if (const auto behind = engine::Clock::now() - next; behind >= kWatchdogInterval) {
      next += (behind / kWatchdogInterval) * kWatchdogInterval;
    }
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    if (SHUTDOWN.load()) co_return;
    if (!log::level_passes(log::Level::Debug) || !log::target_enabled(log::Level::Debug, targets::python_runtime))
      continue;
    const auto alive = std::chrono::duration_cast<std::chrono::seconds>(engine::Clock::now() - start);
    const auto before = engine::Clock::now();
    std::chrono::nanoseconds took{};
    {
      GilSection gil;
      if (!gil) co_return;
      took = engine::Clock::now() - before;
    }
    // Logged after the lock is released: a slow log destination must not stall the interpreter.
    LOG_DEBUG(targets::python_runtime, "[gil-watchdog] alive after {}s (attach took {})", alive.count(),
              format_duration(took));
  }
}

void spawn_gil_watchdog(engine::Runtime& rt) { engine::spawn(rt, gil_watchdog()); }

}  // namespace

engine::Runtime* handle() {
  std::call_once(handle_once, [] {
    try {
      engine::Runtime& rt = engine::global_runtime();
      spawn_gil_watchdog(rt);
      HANDLE = &rt;
      std::lock_guard lock(runtime_mutex);
      RUNTIME = &rt;
    } catch (const std::system_error& e) {
      build_error = e.code().message();  // the operating system's reason
    } catch (const std::exception& e) {
      build_error = e.what();
    } catch (...) {
      build_error = "unknown error";
    }
  });
  if (HANDLE == nullptr) {
    PyErr_Format(PyExc_RuntimeError, "building the task runtime failed: %s", build_error.c_str());
    return nullptr;
  }
  return HANDLE;
}

void shutdown() noexcept {
  const auto deadline = engine::Clock::now() + engine::kShutdownLimit;
  SHUTDOWN.store(true);
  {
    std::lock_guard lock(runtime_mutex);
    if (engine::Runtime* rt = std::exchange(RUNTIME, nullptr)) rt->shutdown(engine::kShutdownLimit);
  }
  // Joined workers are out of the interpreter already; this covers abandoned ones.
  while (gil_users.load() > 0 && engine::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

void shutdown_from_interpreter() noexcept {
  t_lock_released = true;
  PyThreadState* state = PyEval_SaveThread();
  shutdown();
  PyEval_RestoreThread(state);
  t_lock_released = false;
}

bool is_shut_down() noexcept { return SHUTDOWN.load(); }

bool holds_gil() noexcept {
  if (t_depth > 0) return true;
  if (t_worker_state != nullptr || t_lock_released) return false;
  // An interpreter thread: every path of this module on it runs with the lock held.
  return PyGILState_GetThisThreadState() != nullptr;
}

GilSection::GilSection() noexcept {
  if (t_depth > 0) {
    ++t_depth;
    entered_ = true;
    return;
  }
  gil_users.fetch_add(1);
  if (SHUTDOWN.load() || t_lock_released) {
    gil_users.fetch_sub(1);
    return;
  }
  if (t_worker_state == nullptr && PyGILState_GetThisThreadState() != nullptr) {
    // An interpreter thread: it already holds the lock.
  } else {
    if (t_worker_state == nullptr) {
      PyGILState_Ensure();
      t_worker_state = PyGILState_GetThisThreadState();
    } else {
      PyEval_RestoreThread(t_worker_state);
    }
    acquired_ = true;
    if (SHUTDOWN.load()) {  // began while this thread waited for the lock
      PyEval_SaveThread();
      gil_users.fetch_sub(1);
      acquired_ = false;
      return;
    }
  }
  ++t_depth;
  entered_ = true;
}

GilSection::~GilSection() {
  if (!entered_) return;
  if (--t_depth > 0) return;
  if (acquired_) PyEval_SaveThread();
  gil_users.fetch_sub(1);
}

void release(PyObject* o) noexcept {
  if (o == nullptr) return;
  if (holds_gil()) {
    Py_DECREF(o);
    return;
  }
  if (SHUTDOWN.load()) return;  // the process is ending: leak rather than touch the interpreter
  try {
    std::lock_guard lock(parked_mutex);
    parked.push_back(o);
    has_parked.store(true, std::memory_order_relaxed);
  } catch (...) {
    // Out of memory: the reference leaks, which is the only safe choice without the lock.
  }
}

void release_parked() noexcept {
  if (!has_parked.load(std::memory_order_relaxed)) return;  // the common case: one load
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(parked_mutex);
    batch.swap(parked);
    has_parked.store(false, std::memory_order_relaxed);
  }
  for (PyObject* o : batch) Py_DECREF(o);  // may run finalisers: done outside parked_mutex
}

std::string format_duration(std::chrono::nanoseconds d) {
  std::uint64_t n = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* suffix;
  };
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xC2\xB5s"}};
  for (const Unit& u : units) {
    if (n < u.size) continue;
    std::string out = std::to_string(n / u.size);
    if (std::uint64_t frac = n % u.size; frac != 0) {
      std::string digits = fmt::format("{:0{}}", frac, u.digits);
      digits.erase(digits.find_last_not_of('0') + 1);
      out += '.';
      out += digits;
    }
    return out + u.suffix;
  }
  return std::to_string(n) + "ns";
}

std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return "unknown error";
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
  auto text_of = [](PyObject* o) -> std::string {
    if (o == nullptr) return {};
    PyRef s = PyRef::steal(PyObject_Str(o));
    Py_ssize_t size = 0;
    const char* data = s ? PyUnicode_AsUTF8AndSize(s.get(), &size) : nullptr;
    if (data == nullptr) {
      PyErr_Clear();
      return "<unprintable>";
    }
    return std::string(data, static_cast<std::size_t>(size));
  };
  PyRef name = PyRef::steal(PyObject_GetAttrString(t.get(), "__name__"));
  std::string out = name ? text_of(name.get()) : (PyErr_Clear(), std::string("Exception"));
  out += ": ";
  out += text_of(v.get());
  return out;
}

}  // namespace emberlink::python::runtime
