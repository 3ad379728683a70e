// emberlink.grbl.MockTransport: the Python owner of one shared in-memory transport.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "grbl/transport/mock.hpp"
#include "python/bind_convert.hpp"

namespace emberlink::python::grbl::mock {

// Adds the class MockTransport to `module`. -1 with an exception set on failure.
int add_mock_transport(PyObject* module);

// The MockInner that a MockTransport object shares with its sessions; nullptr with TypeError
// "argument '{argname}': ..." when `object` is not a MockTransport.
std::shared_ptr<emberlink::grbl::transport::MockInner> mock_inner_of(PyObject* object, const char* argname);

}  // namespace emberlink::python::grbl::mock

namespace emberlink::python::bind {

// A MockTransport argument, as the transport it shares.
template <>
struct Convert<std::shared_ptr<::emberlink::grbl::transport::MockInner>> {
  static std::optional<std::shared_ptr<::emberlink::grbl::transport::MockInner>> from(PyObject* o, const char* name) {
    auto inner = grbl::mock::mock_inner_of(o, name);
    if (!inner) return std::nullopt;
    return inner;
  }
};

}  // namespace emberlink::python::bind
