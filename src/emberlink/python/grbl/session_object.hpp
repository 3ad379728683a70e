// The GrblSession object itself: its memory, and its part in the interpreter's garbage collector.
//
// An application that keeps its session and hands it one of its own bound methods as the event
// callback (or a progress callback) builds a reference cycle through the session's event sink.
// The collector can only break it if the session shows it the references it holds, so the
// object reports and drops them, but only while nothing but this object can reach the engine
// session: a connected session's tasks keep the core, and with it the sink, alive and may still
// deliver to the callback, so it is never collected while connected.
#pragma once

#include <Python.h>

#include <memory>

#include "python/grbl/session.hpp"

namespace emberlink::python::grbl::session::object {

// The instance size of the type.
extern const int kObjectSize;

// A new object of `type` (a GrblSession type) owning `session`; nullptr with an exception set.
PyObject* allocate(PyTypeObject* type, std::unique_ptr<Session> session);
const Session& session_of(PyObject* self);

// The type's slots.
void dealloc(PyObject* self);
int traverse(PyObject* self, visitproc visit, void* arg);
int clear(PyObject* self);

}  // namespace emberlink::python::grbl::session::object
