// init_logging: routes the engine's log records to standard error or an append-mode file.
#pragma once

#include <Python.h>

namespace emberlink::python {
PyMethodDef* init_logging_def();
}  // namespace emberlink::python
