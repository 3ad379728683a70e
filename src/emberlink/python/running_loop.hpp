// What the future bridge and the event delivery both need from asyncio: interned attribute
// names, the running loop, and handing a callable to a loop from any thread.
#pragma once

#include <Python.h>

#include "python/pyutil.hpp"

namespace emberlink::python {

// The interned str `text`, made once in `slot` and kept for the life of the process. Lock held;
// nullptr with an exception set when it cannot be made.
PyObject* interned(PyObject*& slot, const char* text);

// asyncio.get_running_loop(): a new reference, or nullptr with its RuntimeError set when no loop
// runs on this thread. Lock held.
PyRef running_loop();

// loop.call_soon_threadsafe(callback) or loop.call_soon_threadsafe(callback, arg): the handle, or
// nullptr with the exception set (a closed loop refuses). Lock held, any thread.
PyRef call_soon_threadsafe(PyObject* loop, PyObject* callback, PyObject* arg = nullptr);

}  // namespace emberlink::python
