#include "python/log_forward.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "python/pyutil.hpp"

namespace emberlink::python::log_forward {
namespace {

using ::emberlink::log::Level;

// More records than this waiting means `logging` cannot keep up; the newest are dropped then.
constexpr std::size_t kQueueBound = 10'000;
// How long the atexit hook waits for the thread to finish its batch.
constexpr auto kStopWait = std::chrono::seconds(2);

struct Record {
  Level level;
  std::string target;
  std::string message;
};

std::mutex queue_mutex;
std::condition_variable queue_changed;
// Guarded by queue_mutex: the records, how many were dropped since the last report, whether the
// thread should end, and whether it runs (between start() and the end of its loop).
std::deque<Record> queue;
std::uint64_t dropped = 0;
bool stopping = false;
bool running = false;

// logging.getLogger(name) by target, and logging's numbers for the levels; interpreter thread only.
std::map<std::string, PyRef, std::less<>>* loggers = nullptr;

int python_level(Level level) {
  switch (level) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    case Level::Trace: return 5;  // below DEBUG: logging has no name for it
  }
  return 5;
}

PyObject* logger_for(std::string_view target) {
  if (loggers == nullptr) loggers = new std::map<std::string, PyRef, std::less<>>();
  if (auto found = loggers->find(target); found != loggers->end()) return found->second.get();
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  if (!logging) return nullptr;
  PyRef logger = PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", logger_name(target).c_str()));
  if (!logger) return nullptr;
  PyObject* out = logger.get();
  loggers->emplace(std::string(target), std::move(logger));
  return out;
}

// Interpreter thread, lock held. A failing logger call (a raising filter or handler that logging
// itself does not catch) is reported as unraisable and the next record goes on.
void deliver(std::deque<Record>& batch, std::uint64_t lost) {
  if (lost > 0) {
    if (PyObject* logger = logger_for("emberlink")) {
      PyRef r = PyRef::steal(PyObject_CallMethod(
          logger, "log", "is", 30, (std::to_string(lost) + " log records dropped: logging did not keep up").c_str()));
      if (!r) PyErr_WriteUnraisable(logger);
    } else {
      PyErr_WriteUnraisable(nullptr);
    }
  }
  for (Record& record : batch) {
    PyObject* logger = logger_for(record.target);
    if (logger == nullptr) {
      PyErr_WriteUnraisable(nullptr);
      continue;
    }
    PyRef message = PyRef::steal(
        PyUnicode_DecodeUTF8(record.message.data(), static_cast<Py_ssize_t>(record.message.size()), "replace"));
    PyRef level = PyRef::steal(PyLong_FromLong(python_level(record.level)));
    if (!message || !level) {
      PyErr_WriteUnraisable(logger);
      continue;
    }
    // The message is the text itself: with no arguments, logging never %-formats it.
    PyRef r = PyRef::steal(PyObject_CallMethod(logger, "log", "OO", level.get(), message.get()));
    if (!r) PyErr_WriteUnraisable(logger);
  }
  batch.clear();
}

// The thread's body (threading.Thread target): waits without the lock, delivers with it.
PyObject* forward_records(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    for (;;) {
      std::deque<Record> batch;
      std::uint64_t lost = 0;
      bool done = false;
      {
        GilRelease unlocked;
        std::unique_lock lock(queue_mutex);
        queue_changed.wait(lock, [] { return !queue.empty() || dropped > 0 || stopping; });
        batch.swap(queue);
        lost = std::exchange(dropped, 0);
        done = stopping;
      }
      deliver(batch, lost);
      if (done) break;
    }
    {
      std::lock_guard lock(queue_mutex);
      running = false;
    }
    queue_changed.notify_all();
    Py_RETURN_NONE;
  });
}

PyMethodDef forward_def = {"_forward_log_records", forward_records, METH_NOARGS,
                           "Hands emberlink's log records to logging (the emberlink-log thread)."};

}  // namespace

std::string logger_name(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += target[i];
    }
  }
  return out;
}

void consume(Level level, std::string_view target, std::string_view message) {
  try {
    {
      std::lock_guard lock(queue_mutex);
      if (!running || stopping) return;  // no thread to hand it to (after the atexit hook)
      if (queue.size() >= kQueueBound) {
        ++dropped;
        return;
      }
      queue.push_back(Record{level, std::string(target), std::string(message)});
    }
    queue_changed.notify_one();
  } catch (...) {
    // Out of memory: the record is lost, which logging must never turn into a failure.
  }
}

int start() {
  {
    std::lock_guard lock(queue_mutex);
    if (running || stopping) return 0;
  }
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  if (!threading) return -1;
  PyRef target = PyRef::steal(PyCFunction_NewEx(&forward_def, nullptr, nullptr));
  if (!target) return -1;
  PyRef thread_type = PyRef::steal(PyObject_GetAttrString(threading.get(), "Thread"));
  PyRef args = PyRef::steal(PyTuple_New(0));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O,s:s,s:O}", "target", target.get(), "name", "emberlink-log", "daemon",
                                            Py_True));
  if (!thread_type || !args || !kwargs) return -1;
  PyRef thread = PyRef::steal(PyObject_Call(thread_type.get(), args.get(), kwargs.get()));
  if (!thread) return -1;
  {
    std::lock_guard lock(queue_mutex);
    running = true;  // before the start, so that no record of its first moments is refused
  }
  PyRef started = PyRef::steal(PyObject_CallMethod(thread.get(), "start", nullptr));
  if (!started) {
    std::lock_guard lock(queue_mutex);
    running = false;
    return -1;
  }
  return 0;
}

void stop() noexcept {
  std::deque<Record> rest;
  std::uint64_t lost = 0;
  {
    GilRelease unlocked;  // the thread needs the interpreter lock to finish its batch
    std::unique_lock lock(queue_mutex);
    stopping = true;
    queue_changed.notify_all();
    queue_changed.wait_for(lock, kStopWait, [] { return !running; });
    rest.swap(queue);
    lost = std::exchange(dropped, 0);
  }
  try {
    deliver(rest, lost);
  } catch (...) {
  }
}

}  // namespace emberlink::python::log_forward
