// The process-wide task runtime as the Python layer sees it, and the rules by which its worker
// threads touch the interpreter.
//
// Rules:
//  - A worker enters the interpreter only through a GilSection, only for a short section
//    (converting a result, scheduling a completion, queueing an event, the watchdog probe), and
//    never while it holds an engine lock.
//  - Once shutdown() has begun no worker enters the interpreter again: a section that cannot be
//    entered reports so and its caller drops what it was about to hand over. This is what lets
//    the interpreter finalise after the atexit hook: a thread that waits for the interpreter
//    lock during finalisation never comes back.
//  - Python references that may be dropped on any thread are held as AnyThreadRef. Dropped on a
//    thread that holds the interpreter lock they are released at once; elsewhere they are parked
//    and released on an interpreter thread by the next call into the module (a future being
//    created, a drain), so that no destructor ever waits for the lock and no finaliser runs on
//    a worker.
#pragma once

#include <Python.h>

#include <chrono>
#include <string>
#include <utility>

namespace emberlink::runtime {
class Runtime;
}

namespace emberlink::python::runtime {

namespace engine = ::emberlink::runtime;

// The shared runtime (2 workers, the watchdog started on creation). Built on first use; after a
// failed build every call fails the same way. Returns nullptr with a Python RuntimeError set
// ("building the task runtime failed: {}") when it cannot be built. Python thread, lock held.
engine::Runtime* handle();

// Process-wide teardown, callable from any thread: sets the shutdown mark, then stops the
// runtime, waiting at most 2 seconds. Idempotent. The caller must not hold the interpreter lock
// (the Python hook releases it first) or the wait could not end early.
void shutdown() noexcept;
// shutdown() for an interpreter thread that holds the lock: releases it for the wait, so that a
// worker already waiting for it can take it, see the mark and leave instead of being abandoned
// (an abandoned worker would wake up inside a finalising interpreter).
void shutdown_from_interpreter() noexcept;
bool is_shut_down() noexcept;

// Holds the interpreter lock for one short section on any thread. On a thread that already holds
// it (the interpreter's own threads, nested sections) it only marks the section. Not entered once
// shutdown has begun: test with `if (!section) return;` before touching any Python object.
class GilSection {
 public:
  GilSection() noexcept;
  ~GilSection();
  GilSection(const GilSection&) = delete;
  GilSection& operator=(const GilSection&) = delete;
  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_ = false;
  bool acquired_ = false;  // this section took the lock (rather than finding it held)
};

// True when the calling thread holds the interpreter lock as far as this module can tell: inside
// a GilSection, or on an interpreter thread outside the shutdown wait.
bool holds_gil() noexcept;

// Releases `o` (may be null) now if the calling thread holds the interpreter lock, otherwise
// parks it for release_parked(). After shutdown a parked reference is never released: the
// process is ending and touching the interpreter could hang it.
void release(PyObject* o) noexcept;
// Releases every parked reference; interpreter thread, lock held.
void release_parked() noexcept;

// A strong reference that may be dropped on any thread. Taking or copying one needs the lock.
class AnyThreadRef {
 public:
  AnyThreadRef() = default;
  static AnyThreadRef steal(PyObject* o) noexcept { return AnyThreadRef(o); }
  static AnyThreadRef borrow(PyObject* o) noexcept {  // lock held
    Py_XINCREF(o);
    return AnyThreadRef(o);
  }
  AnyThreadRef(AnyThreadRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  AnyThreadRef& operator=(AnyThreadRef&& other) noexcept {
    if (this != &other) {
      release(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  AnyThreadRef(const AnyThreadRef&) = delete;
  AnyThreadRef& operator=(const AnyThreadRef&) = delete;
  ~AnyThreadRef() { release(obj_); }

  PyObject* get() const noexcept { return obj_; }
  PyObject* new_ref() const noexcept {  // lock held
    Py_XINCREF(obj_);
    return obj_;
  }
  PyObject* release_ownership() noexcept { return std::exchange(obj_, nullptr); }
  void reset() noexcept { release(std::exchange(obj_, nullptr)); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit AnyThreadRef(PyObject* o) noexcept : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// "2.1µs", "15.042ms", "3s", "0ns": the largest unit in which the value is at least 1, with as
// many decimals as the value needs and no trailing zeros.
std::string format_duration(std::chrono::nanoseconds d);

// "TypeName: message" for the pending Python exception, which is cleared. Lock held.
std::string take_error_text();

}  // namespace emberlink::python::runtime
