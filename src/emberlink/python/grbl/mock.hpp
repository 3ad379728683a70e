// emberlink.grbl.MockTransport: the Python owner of one shared in-memory transport.
#pragma once

#include <Python.h>

#include <memory>

#include "grbl/transport/mock.hpp"

namespace emberlink::python::grbl::mock {

// Adds the class MockTransport to `module`. -1 with an exception set on failure.
int add_mock_transport(PyObject* module);

// The MockInner that a MockTransport object shares with its sessions; nullptr with TypeError
// "argument '{argname}': ..." when `object` is not a MockTransport.
std::shared_ptr<emberlink::grbl::transport::MockInner> mock_inner_of(PyObject* object, const char* argname);

}  // namespace emberlink::python::grbl::mock
