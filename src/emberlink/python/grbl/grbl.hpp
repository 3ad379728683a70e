// The emberlink.grbl submodule and its children.
#pragma once

#include <Python.h>

namespace emberlink::python::grbl {
int register_module(PyObject* module);
}  // namespace emberlink::python::grbl

namespace emberlink::python::grbl::types {
int register_module(PyObject* module);
}  // namespace emberlink::python::grbl::types

namespace emberlink::python::grbl::parser {
int register_module(PyObject* module);
}  // namespace emberlink::python::grbl::parser
