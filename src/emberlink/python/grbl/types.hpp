// Python faces of the device value types, and the conversions every other face uses.
#pragma once

#include <Python.h>

#include <optional>

#include "grbl/types.hpp"

namespace emberlink::python::grbl::types {

namespace model = emberlink::grbl::types;

// The shared member object of a status (borrowed reference; members live for the process).
PyObject* status_member(model::DeviceStatus status);
// New references, or nullptr with an exception set.
PyObject* wrap_error(const model::DeviceError& error);
PyObject* wrap_state(const model::DeviceState& state);
PyObject* wrap_opt_error(const std::optional<model::DeviceError>& error);

// Copies the value out of a DeviceState argument; TypeError "argument '{name}': ..." otherwise.
std::optional<model::DeviceState> unwrap_state(PyObject* o, const char* name);
std::optional<model::DeviceError> unwrap_error(PyObject* o, const char* name);
std::optional<model::DeviceStatus> unwrap_status(PyObject* o, const char* name);

}  // namespace emberlink::python::grbl::types
