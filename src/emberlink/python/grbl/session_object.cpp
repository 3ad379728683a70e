#include "python/grbl/session_object.hpp"

#include <utility>

#include "python/pyutil.hpp"

namespace emberlink::python::grbl::session::object {
namespace {

struct SessionObject {
  PyObject_HEAD
  Session* session;  // owned; never null once allocated
};

SessionObject* as_object(PyObject* self) { return reinterpret_cast<SessionObject*>(self); }

// True when this object alone reaches the sink's Python references: no task holds the core, and
// the core is the only other holder of the sink (no drain is pending, nothing else kept it).
// Only a holder of the interpreter lock could make new holders from here, so the answer
// cannot turn from true to false during a collection.
bool held_by_object_only(const Session& s) { return s.core.use_count() == 1 && s.events.use_count() == 2; }

}  // namespace

const int kObjectSize = sizeof(SessionObject);

PyObject* allocate(PyTypeObject* type, std::unique_ptr<Session> session) {
  auto tp_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  as_object(self)->session = session.release();
  return self;
}

const Session& session_of(PyObject* self) { return *as_object(self)->session; }

void dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  // Releasing the object does not disconnect: running tasks keep their own core reference.
  delete std::exchange(as_object(self)->session, nullptr);
  PyTypeObject* type = Py_TYPE(self);
  auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  tp_free(self);
  Py_DECREF(type);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const Session* s = as_object(self)->session;
  if (s == nullptr || !held_by_object_only(*s)) return 0;
  return s->events->traverse(visit, arg);
}

int clear(PyObject* self) {
  const Session* s = as_object(self)->session;
  // The references are dropped here, on the interpreter thread, with the lock held.
  if (s != nullptr && held_by_object_only(*s)) s->events->clear_references();
  return 0;
}

}  // namespace emberlink::python::grbl::session::object
