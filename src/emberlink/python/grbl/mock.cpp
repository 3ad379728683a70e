#include "python/grbl/mock.hpp"

#include <string>

#include "python/pyutil.hpp"

namespace emberlink::python::grbl::mock {
namespace {

using emberlink::grbl::transport::Bytes;
using emberlink::grbl::transport::MockInner;

PyTypeObject* mock_type = nullptr;

struct MockObject {
  PyObject_HEAD
  std::shared_ptr<MockInner>* inner;  // owned; never null once constructed
};

MockObject* as_mock(PyObject* o) { return reinterpret_cast<MockObject*>(o); }
MockInner& inner_of(PyObject* self) { return **as_mock(self)->inner; }

PyObject* list_of_bytes(const std::vector<Bytes>& chunks) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(chunks.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Bytes& c = chunks[i];
    PyObject* item = to_py_bytes(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

// Type slots ----------------------------------------------------------------------------------

// MockTransport(): a fresh, disconnected link with an empty log.
PyObject* Mock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":MockTransport", const_cast<char**>(kwlist))) return nullptr;
    auto inner = std::make_shared<MockInner>();
    auto tp_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = tp_alloc(type, 0);
    if (!self) return nullptr;
    as_mock(self)->inner = new std::shared_ptr<MockInner>(std::move(inner));
    return self;
  });
}

// Releases this object's share; sessions built over it keep the transport alive.
void Mock_dealloc(PyObject* self) {
  delete as_mock(self)->inner;
  PyTypeObject* type = Py_TYPE(self);
  auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  tp_free(self);
  Py_DECREF(type);
}

PyObject* Mock_repr(PyObject*) {
  return guarded([&]() -> PyObject* { return to_py(std::string_view("MockTransport()")); });
}

// Methods -------------------------------------------------------------------------------------

PyObject* Mock_push(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"data", nullptr};
    PyObject* data_arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:push", const_cast<char**>(kwlist), &data_arg)) return nullptr;
    auto data = arg_bytes(data_arg, "data");
    if (!data) return nullptr;
    inner_of(self).push(*data);
    Py_RETURN_NONE;
  });
}

PyObject* Mock_sent(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return list_of_bytes(inner_of(self).sent()); });
}

PyObject* Mock_take_new_sent(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return list_of_bytes(inner_of(self).take_new_sent()); });
}

PyObject* Mock_clear_sent(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    inner_of(self).clear_sent();
    Py_RETURN_NONE;
  });
}

PyObject* Mock_set_connected(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"connected", nullptr};
    PyObject* arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_connected", const_cast<char**>(kwlist), &arg)) {
      return nullptr;
    }
    auto connected = arg_bool(arg, "connected");
    if (!connected) return nullptr;
    inner_of(self).set_connected(*connected);
    Py_RETURN_NONE;
  });
}

PyObject* Mock_set_write_error(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"message", nullptr};
    PyObject* arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_write_error", const_cast<char**>(kwlist), &arg)) {
      return nullptr;
    }
    auto message = arg_opt_str(arg, "message");
    if (!message) return nullptr;
    inner_of(self).set_write_error(std::move(*message));
    Py_RETURN_NONE;
  });
}

PyMethodDef mock_methods[] = {
    {"push", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Mock_push)), METH_VARARGS | METH_KEYWORDS,
     "push($self, data)\n--\n\nDeliver bytes to the session as if the device sent them."},
    {"sent", Mock_sent, METH_NOARGS, "sent($self)\n--\n\nAll bytes written to the device so far."},
    {"take_new_sent", Mock_take_new_sent, METH_NOARGS,
     "take_new_sent($self)\n--\n\n"
     "Writes recorded since the previous call (or the last\n"
     "`clear_sent`): a monotonic cursor, so clearing the log never\n"
     "skips or replays chunks.  This is what device emulators\n"
     "should consume."},
    {"clear_sent", Mock_clear_sent, METH_NOARGS, "clear_sent($self)\n--\n\nClear the recorded sent bytes."},
    {"set_connected", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Mock_set_connected)),
     METH_VARARGS | METH_KEYWORDS,
     "set_connected($self, connected)\n--\n\nSimulate connect/disconnect of the physical link."},
    {"set_write_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Mock_set_write_error)),
     METH_VARARGS | METH_KEYWORDS,
     "set_write_error($self, message)\n--\n\n"
     "Fail subsequent writes with this message (and mark the link\n"
     "down), simulating an unplugged cable."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot mock_slots[] = {
    {Py_tp_doc, const_cast<char*>("MockTransport()\n--\n\n"
                                  "An in-memory byte transport for tests.\n"
                                  "\n"
                                  "Feed bytes to the session with `push()` (as if the device had\n"
                                  "sent them), inspect everything the session sent with `sent()`,\n"
                                  "and simulate link state with `set_connected()` /\n"
                                  "`set_write_error()`.")},
    {Py_tp_new, reinterpret_cast<void*>(Mock_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Mock_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Mock_repr)},
    {Py_tp_methods, mock_methods},
    {0, nullptr},
};

PyType_Spec mock_spec = {"emberlink.grbl.MockTransport", sizeof(MockObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, mock_slots};

}  // namespace

int add_mock_transport(PyObject* module) {
  PyTypeObject* type = type_once(mock_type, &mock_spec);
  if (!type) return -1;
  return module_add(module, "MockTransport", reinterpret_cast<PyObject*>(type));
}

std::shared_ptr<MockInner> mock_inner_of(PyObject* object, const char* argname) {
  if (!type_once(mock_type, &mock_spec)) return nullptr;
  if (!PyObject_TypeCheck(object, mock_type)) {
    raise_argument_error(argname, "'" + type_name_of(object) + "' object cannot be converted to 'MockTransport'");
    return nullptr;
  }
  return *as_mock(object)->inner;
}

}  // namespace emberlink::python::grbl::mock
