// Python faces of the device value types, and the conversions every other face uses.
#pragma once

#include <Python.h>

#include <optional>

#include "grbl/types.hpp"
#include "python/bind_convert.hpp"

namespace emberlink::python::grbl::types {

namespace model = emberlink::grbl::types;

// The shared member object of a status (borrowed reference; members live for the process).
PyObject* status_member(model::DeviceStatus status);
// New references, or nullptr with an exception set.
PyObject* wrap_error(const model::DeviceError& error);
PyObject* wrap_state(const model::DeviceState& state);
PyObject* wrap_opt_error(const std::optional<model::DeviceError>& error);
PyObject* wrap_firmware(const model::FirmwareInfo& info);

// Copies the value out of a DeviceState argument; TypeError "argument '{name}': ..." otherwise.
std::optional<model::DeviceState> unwrap_state(PyObject* o, const char* name);
std::optional<model::DeviceError> unwrap_error(PyObject* o, const char* name);
std::optional<model::DeviceStatus> unwrap_status(PyObject* o, const char* name);
std::optional<model::FirmwareInfo> unwrap_firmware(PyObject* o, const char* name);

}  // namespace emberlink::python::grbl::types

namespace emberlink::python::bind {

template <>
struct Convert<::emberlink::grbl::types::DeviceState> {
  using T = ::emberlink::grbl::types::DeviceState;
  static std::optional<T> from(PyObject* o, const char* name) { return grbl::types::unwrap_state(o, name); }
  static PyObject* to(const T& v) { return grbl::types::wrap_state(v); }
};

template <>
struct Convert<::emberlink::grbl::types::DeviceError> {
  using T = ::emberlink::grbl::types::DeviceError;
  static std::optional<T> from(PyObject* o, const char* name) { return grbl::types::unwrap_error(o, name); }
  static PyObject* to(const T& v) { return grbl::types::wrap_error(v); }
};

template <>
struct Convert<::emberlink::grbl::types::FirmwareInfo> {
  using T = ::emberlink::grbl::types::FirmwareInfo;
  static std::optional<T> from(PyObject* o, const char* name) { return grbl::types::unwrap_firmware(o, name); }
  static PyObject* to(const T& v) { return grbl::types::wrap_firmware(v); }
};

template <>
struct Convert<::emberlink::grbl::types::DeviceStatus> {
  using T = ::emberlink::grbl::types::DeviceStatus;
  static std::optional<T> from(PyObject* o, const char* name) { return grbl::types::unwrap_status(o, name); }
  static PyObject* to(T v) { return Py_NewRef(grbl::types::status_member(v)); }
};

}  // namespace emberlink::python::bind
