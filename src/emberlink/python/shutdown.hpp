// The atexit hook that stops the task runtime before the interpreter finalises.
#pragma once

#include <Python.h>

namespace emberlink::python {
PyMethodDef* shutdown_runtime_def();
}  // namespace emberlink::python
