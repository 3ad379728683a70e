#include "python/pyfuture.hpp"

#include <exception>
#include <utility>

#include "python/pyutil.hpp"
#include "python/running_loop.hpp"
#include "python/runtime.hpp"

namespace emberlink::python::pyfuture {
namespace {

using runtime::AnyThreadRef;
using runtime::GilSection;

// Interned once and kept for the life of the process.
PyObject* s_create_future = nullptr;
PyObject* s_set_result = nullptr;
PyObject* s_set_exception = nullptr;

constexpr const char* kShutDownMessage = "the task runtime has been shut down (interpreter exit)";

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

// Worker thread. Schedules set_result or set_exception on the loop; the outcome is lost (and
// printed) when the loop refuses, for instance because it was closed.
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
  if (method != nullptr && arg) {
    PyRef setter = PyRef::steal(PyObject_GetAttr(future.get(), method));
    PyRef scheduled;
    if (setter) scheduled = call_soon_threadsafe(loop.get(), setter.get(), arg.get());
    if (!scheduled) print_error();
  } else {
    print_error();
  }
  // Dropped while the lock is held, as every reference to the loop and the future.
  arg = PyRef();
  future.reset();
  loop.reset();
}

::emberlink::runtime::Task<void> bridge(AnyThreadRef loop, AnyThreadRef future, Operation operation) {
  Completion completion;
  try {
    completion = co_await std::move(operation);
  } catch (const std::exception& e) {
    // Operations report failures as values; anything else is a broken invariant.
    completion = raise_error(PyExc_SystemError, std::string("emberlink internal error: ") + e.what());
  } catch (...) {
    completion = raise_error(PyExc_SystemError, "emberlink internal error: unknown C++ exception");
  }
  complete(loop, future, completion);
}

}  // namespace

PyObject* spawn_future(Operation operation) {
  return spawn_future([&operation]() mutable { return std::move(operation); });
}

PyObject* spawn_future(std::move_only_function<Operation()> start) {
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
  ::emberlink::runtime::Runtime* rt = runtime::handle();
  if (rt == nullptr) return nullptr;
  ::emberlink::runtime::spawn(*rt, bridge(AnyThreadRef::borrow(loop.get()), AnyThreadRef::borrow(future.get()),
                                          start()));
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
