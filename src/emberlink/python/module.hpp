// The extension module's frame: builds the module tree on import.
#pragma once

#include <Python.h>

namespace emberlink::python {

// Populates the top-level module (the execution step of multi-phase init).
// `register` itself is a reserved word in C++, hence the longer name.
int register_module(PyObject* module);

// Adds each function of a null-terminated table to `module` under its own name, with the
// module's __name__ as the functions' __module__.
int add_functions(PyObject* module, PyMethodDef* defs);

}  // namespace emberlink::python
