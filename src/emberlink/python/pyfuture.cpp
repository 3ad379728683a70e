#include "python/pyfuture.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "python/pyutil.hpp"
#include "python/running_loop.hpp"
#include "python/runtime.hpp"

namespace emberlink::python::pyfuture {
namespace {

using runtime::AnyThreadRef;
using runtime::GilSection;
namespace engine = ::emberlink::runtime;

// Interned once and kept for the life of the process.
PyObject* s_create_future = nullptr;
PyObject* s_set_result = nullptr;
PyObject* s_set_exception = nullptr;
PyObject* s_add_done_callback = nullptr;
PyObject* s_cancelled = nullptr;
PyObject* s_done = nullptr;
PyObject* s_call_soon_threadsafe = nullptr;

constexpr const char* kShutDownMessage = "the task runtime has been shut down (interpreter exit)";
constexpr const char* kControlCapsule = "emberlink.future_control";

// One bridged call: shared by the bridge task and the done callback on the future.
struct Control {
  std::atomic<bool> cancelled{false};
  engine::TaskHandle task;  // set on the Python thread right after the spawn, before any callback
  OnCancel on_cancel;
};

// Waits for the cancelled operation to end, then runs what its method does after a cancel.
engine::Task<void> after_cancel(engine::TaskHandle operation, std::move_only_function<engine::Task<void>()> then) {
  (void)co_await operation.join();
  co_await then();
}

// The loop thread, lock held: the caller cancelled the future.
void cancel_operation(Control& control) {
  if (control.cancelled.exchange(true)) return;
  if (control.on_cancel.abort) control.task.abort();
  if (control.on_cancel.then) {
    engine::Runtime* rt = runtime::handle();
    if (rt == nullptr) {
      PyErr_Clear();  // no runtime, no operation to follow up
      return;
    }
    engine::spawn(*rt, after_cancel(control.task, std::move(control.on_cancel.then)));
  }
}

// future.add_done_callback(watcher): watcher(future) runs on the loop thread once the future is
// done, however; only a cancellation concerns it.
PyObject* watcher_call(PyObject* capsule, PyObject* future) {
  return guarded([&]() -> PyObject* {
    auto* control = static_cast<std::shared_ptr<Control>*>(PyCapsule_GetPointer(capsule, kControlCapsule));
    if (control == nullptr || !interned(s_cancelled, "cancelled")) return nullptr;
    PyRef cancelled = PyRef::steal(PyObject_CallMethodObjArgs(future, s_cancelled, nullptr));
    if (!cancelled) return nullptr;
    int yes = PyObject_IsTrue(cancelled.get());
    if (yes < 0) return nullptr;
    if (yes) cancel_operation(**control);
    Py_RETURN_NONE;
  });
}

void control_capsule_destructor(PyObject* capsule) {
  delete static_cast<std::shared_ptr<Control>*>(PyCapsule_GetPointer(capsule, kControlCapsule));
}

PyMethodDef watcher_def = {"emberlink_future_cancelled", watcher_call, METH_O,
                           "Acts on the operation of a cancelled emberlink future."};

int watch_cancellation(PyObject* future, const std::shared_ptr<Control>& control) {
  if (!interned(s_add_done_callback, "add_done_callback")) return -1;
  auto* held = new std::shared_ptr<Control>(control);
  PyRef capsule = PyRef::steal(PyCapsule_New(held, kControlCapsule, control_capsule_destructor));
  if (!capsule) {
    delete held;
    return -1;
  }
  PyRef watcher = PyRef::steal(PyCFunction_NewEx(&watcher_def, capsule.get(), nullptr));
  if (!watcher) return -1;
  PyRef added = PyRef::steal(PyObject_CallMethodObjArgs(future, s_add_done_callback, watcher.get(), nullptr));
  return added ? 0 : -1;
}

// completer(future, method, value), scheduled on the loop: sets the outcome unless the future is
// done already (its caller cancelled it while the outcome was on its way).
PyObject* completer_call(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *future = nullptr, *method = nullptr, *value = nullptr;
    if (!PyArg_UnpackTuple(args, "complete", 3, 3, &future, &method, &value)) return nullptr;
    if (!interned(s_done, "done")) return nullptr;
    PyRef done = PyRef::steal(PyObject_CallMethodObjArgs(future, s_done, nullptr));
    if (!done) return nullptr;
    int is_done = PyObject_IsTrue(done.get());
    if (is_done < 0) return nullptr;
    if (is_done) Py_RETURN_NONE;
    return PyObject_CallMethodObjArgs(future, method, value, nullptr);
  });
}

PyMethodDef completer_def = {"emberlink_complete_future", completer_call, METH_VARARGS,
                             "Completes an emberlink future unless it is done already."};
PyObject* s_completer = nullptr;  // made once, kept for the life of the process

PyObject* completer() {
  if (s_completer == nullptr) s_completer = PyCFunction_NewEx(&completer_def, nullptr, nullptr);
  return s_completer;
}

// The pending exception as an instance (cleared), for set_exception.
PyRef take_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) {
    return PyRef::steal(PyObject_CallFunction(PyExc_SystemError, "s", "operation failed without an exception"));
  }
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return PyRef::steal(value);
}

// Prints the pending exception the way the interpreter prints an uncaught one. A SystemExit
// raised here must not end the process from a worker thread, so it is reported as unraisable.
void print_error() {
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_WriteUnraisable(nullptr);
  } else {
    PyErr_PrintEx(0);
  }
}

// Worker thread. Schedules the completion on the loop; the outcome is lost (and printed) when the
// loop refuses, for instance because it was closed.
void complete(AnyThreadRef& loop, AnyThreadRef& future, Completion& completion) {
  GilSection gil;
  if (!gil) return;  // shutting down: the references are left to the ending process
  PyRef value;
  try {
    value = PyRef::steal(completion ? completion() : Py_NewRef(Py_None));
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
  } catch (...) {
    raise_internal_error("unknown C++ exception");
  }
  completion = nullptr;
  PyObject* method = value ? interned(s_set_result, "set_result") : interned(s_set_exception, "set_exception");
  PyRef arg = value ? std::move(value) : take_exception();
  PyObject* complete_fn = completer();
  if (method != nullptr && arg && complete_fn != nullptr && interned(s_call_soon_threadsafe, "call_soon_threadsafe")) {
    PyRef scheduled = PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), s_call_soon_threadsafe, complete_fn,
                                                              future.get(), method, arg.get(), nullptr));
    if (!scheduled) print_error();
  } else {
    print_error();
  }
  // Dropped while the lock is held, as every reference to the loop and the future.
  arg = PyRef();
  future.reset();
  loop.reset();
}

engine::Task<void> bridge(AnyThreadRef loop, AnyThreadRef future, Operation operation,
                          std::shared_ptr<Control> control) {
  Completion completion;
  try {
    completion = co_await std::move(operation);
  } catch (const std::exception& e) {
    // Operations report failures as values; an abort comes from a cancelled future, anything
    // else is a broken invariant.
    if (!control->cancelled.load())
      completion = raise_error(PyExc_SystemError, std::string("emberlink internal error: ") + e.what());
  } catch (...) {
    if (!control->cancelled.load())
      completion = raise_error(PyExc_SystemError, "emberlink internal error: unknown C++ exception");
  }
  if (control->cancelled.load()) {
    // Nobody waits for the outcome any more: the references go without entering the interpreter
    // (parked for the next call into the module when this thread does not hold the lock).
    completion = nullptr;
    future.reset();
    loop.reset();
    co_return;
  }
  complete(loop, future, completion);
}

}  // namespace

PyObject* spawn_future(Operation operation, OnCancel on_cancel, std::optional<std::size_t> runtime_loop) {
  return spawn_future([&operation]() mutable { return std::move(operation); }, std::move(on_cancel), runtime_loop);
}

PyObject* spawn_future(std::move_only_function<Operation()> start, OnCancel on_cancel,
                       std::optional<std::size_t> runtime_loop) {
  runtime::release_parked();
  if (!interned(s_create_future, "create_future")) return nullptr;
  PyRef loop = running_loop();
  if (!loop) return nullptr;
  PyRef future = PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), s_create_future, nullptr));
  if (!future) return nullptr;
  if (runtime::is_shut_down()) {
    // The runtime is gone for good (interpreter exit): a future that could never complete would
    // hang whoever awaits it, so it fails at once, on this (the loop's) thread.
    PyRef error = PyRef::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", kShutDownMessage));
    if (!error) return nullptr;
    PyRef done = PyRef::steal(PyObject_CallMethod(future.get(), "set_exception", "O", error.get()));
    if (!done) return nullptr;
    return future.release();
  }
  engine::Runtime* rt = runtime::handle();
  if (rt == nullptr) return nullptr;
  auto control = std::make_shared<Control>();
  control->on_cancel = std::move(on_cancel);
  if (watch_cancellation(future.get(), control) < 0) return nullptr;
  control->task = engine::spawn_on(
      *rt, runtime_loop.value_or(rt->pick_loop()),
      bridge(AnyThreadRef::borrow(loop.get()), AnyThreadRef::borrow(future.get()), start(), control));
  return future.release();
}

Completion none_result() {
  return [] { return Py_NewRef(Py_None); };
}

Completion raise_error(PyObject* type, std::string message) {
  return [type, message = std::move(message)]() -> PyObject* {
    PyErr_SetString(type, message.c_str());
    return nullptr;
  };
}

}  // namespace emberlink::python::pyfuture
