/*
 * Reaches asyncio through attribute names interned on first use. running_loop asks the module for
 * the current thread's loop at each call, while call_soon_threadsafe works on the loop it is
 * given.
 */
#include "python/running_loop.hpp"

namespace emberlink::python {
namespace {

PyObject* s_asyncio = nullptr;
PyObject* s_get_running_loop = nullptr;
PyObject* s_call_soon_threadsafe = nullptr;

}  // namespace

// A failure leaves `slot` null, so the next call tries again.
PyObject* interned(PyObject*& slot, const char* text) {
  if (slot == nullptr) slot = PyUnicode_InternFromString(text);
  return slot;
}

PyRef running_loop() {
  if (!interned(s_asyncio, "asyncio") || !interned(s_get_running_loop, "get_running_loop")) return PyRef();
  PyRef asyncio = PyRef::steal(PyImport_Import(s_asyncio));
  if (!asyncio) return PyRef();
  return PyRef::steal(PyObject_CallMethodObjArgs(asyncio.get(), s_get_running_loop, nullptr));
}

PyRef call_soon_threadsafe(PyObject* loop, PyObject* callback, PyObject* arg) {
  if (!interned(s_call_soon_threadsafe, "call_soon_threadsafe")) return PyRef();
  // A null `arg` ends the argument list early, so the callback is scheduled without an argument.
  return PyRef::steal(PyObject_CallMethodObjArgs(loop, s_call_soon_threadsafe, callback, arg, nullptr));
}

}  // namespace emberlink::python
