/*
 * Exposes an in-memory transport to Python as a class whose objects each own one share of a
 * MockInner. A method call from Python reaches that MockInner through the Receiver specialisation
 * and a one-line forwarder. C++ code gets a further share through mock_inner_of, so both sides act
 * on the same link and the same log. The class object is created on first use, by whichever of the
 * two exported functions runs first, and is kept for later calls.
 */
#include "python/grbl/mock.hpp"

#include <string>
#include <vector>

#include "python/bind.hpp"
#include "python/pyutil.hpp"

namespace emberlink::python::grbl::mock {
namespace {

using emberlink::grbl::transport::Bytes;
using emberlink::grbl::transport::MockInner;

PyTypeObject* mock_type = nullptr;

// Python allocates this struct as raw memory and runs no C++ constructor for it. The shared_ptr
// therefore sits behind a plain pointer, which construct() fills with `new` and Mock_dealloc()
// deletes.
struct MockObject {
  PyObject_HEAD
  std::shared_ptr<MockInner>* inner;  // owned; never null once constructed
};

// An unchecked cast: the caller must already know that `o` is a MockTransport, as mock_inner_of()
// does by testing the type first.
MockObject* as_mock(PyObject* o) { return reinterpret_cast<MockObject*>(o); }

}  // namespace
}  // namespace emberlink::python::grbl::mock

namespace emberlink::python::bind {
// Has to be declared before the method table below, whose bindings use it to turn `self` into a
// MockInner.
template <>
struct Receiver<::emberlink::grbl::transport::MockInner> {
  // The first dereference reaches the shared_ptr, the second the transport. The reference takes no
  // share, so it is good only while `self` is alive.
  static ::emberlink::grbl::transport::MockInner& from(PyObject* self) { return **grbl::mock::as_mock(self)->inner; }
};
}  // namespace emberlink::python::bind

namespace emberlink::python::grbl::mock {
namespace {

// MockTransport(): a fresh, disconnected link with an empty log.
PyObject* construct(PyTypeObject* type) {
  // Made before the Python object, so an exception here leaves no half-built object behind; if
  // tp_alloc fails, the local share frees the transport.
  auto inner = std::make_shared<MockInner>();
  auto tp_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = tp_alloc(type, 0);
  if (!self) return nullptr;
  as_mock(self)->inner = new std::shared_ptr<MockInner>(std::move(inner));
  return self;
}

// Releases this object's share; sessions built over it keep the transport alive.
void Mock_dealloc(PyObject* self) {
  delete as_mock(self)->inner;
  // Read before tp_free, which ends the life of `self`. An instance of a heap type owns a
  // reference to its type, so that reference is dropped last, once tp_free has been fetched from
  // the type and called.
  PyTypeObject* type = Py_TYPE(self);
  auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  tp_free(self);
  Py_DECREF(type);
}

PyObject* Mock_repr(PyObject*) {
  return guarded([&]() -> PyObject* { return to_py(std::string_view("MockTransport()")); });
}

// --- methods -----------------------------------------------------------------------------------

void push(MockInner& m, Bytes data) { m.push(data); }
std::vector<Bytes> sent(MockInner& m) { return m.sent(); }
std::vector<Bytes> take_new_sent(MockInner& m) { return m.take_new_sent(); }
void clear_sent(MockInner& m) { m.clear_sent(); }
void set_connected(MockInner& m, bool connected) { m.set_connected(connected); }
void set_write_error(MockInner& m, std::optional<std::string> message) { m.set_write_error(std::move(message)); }

PyMethodDef mock_methods[] = {
    bind::method<"push($self, data)", "Deliver bytes to the session as if the device sent them.", push>(),
    bind::method<"sent($self)", "All bytes written to the device so far.", sent>(),
    bind::method<"take_new_sent($self)",
                 "Writes recorded since the previous call (or the last\n"
                 "`clear_sent`): a monotonic cursor, so clearing the log never\n"
                 "skips or replays chunks.  This is what device emulators\n"
                 "should consume.",
                 take_new_sent>(),
    bind::method<"clear_sent($self)", "Clear the recorded sent bytes.", clear_sent>(),
    bind::method<"set_connected($self, connected)", "Simulate connect/disconnect of the physical link.",
                 set_connected>(),
    bind::method<"set_write_error($self, message)",
                 "Fail subsequent writes with this message (and mark the link\n"
                 "down), simulating an unplugged cable.",
                 set_write_error>(),
    {nullptr, nullptr, 0, nullptr},
};

constexpr bind::Text kSignature = "MockTransport()";

PyType_Slot mock_slots[] = {
    {Py_tp_doc, const_cast<char*>(bind::doc<kSignature,
                                            "An in-memory byte transport for tests.\n"
                                            "\n"
                                            "Feed bytes to the session with `push()` (as if the device had\n"
                                            "sent them), inspect everything the session sent with `sent()`,\n"
                                            "and simulate link state with `set_connected()` /\n"
                                            "`set_write_error()`.">())},
    {Py_tp_new, reinterpret_cast<void*>(bind::constructor<kSignature, construct>())},
    {Py_tp_dealloc, reinterpret_cast<void*>(Mock_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Mock_repr)},
    {Py_tp_methods, mock_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, so an object that passes the
// type check has exactly the MockObject layout.
PyType_Spec mock_spec = {"emberlink.grbl.MockTransport", sizeof(MockObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, mock_slots};

}  // namespace

int add_mock_transport(PyObject* module) {
  PyTypeObject* type = type_once(mock_type, &mock_spec);
  if (!type) return -1;
  return module_add(module, "MockTransport", reinterpret_cast<PyObject*>(type));
}

std::shared_ptr<MockInner> mock_inner_of(PyObject* object, const char* argname) {
  // The check below reads mock_type, which is null until the type has been created; this call
  // makes the function independent of add_mock_transport() having run.
  if (!type_once(mock_type, &mock_spec)) return nullptr;
  if (!PyObject_TypeCheck(object, mock_type)) {
    raise_argument_error(argname, "'" + type_name_of(object) + "' object cannot be converted to 'MockTransport'");
    return nullptr;
  }
  // Copies the shared_ptr, so the caller's transport stays valid after the Python object is gone.
  return *as_mock(object)->inner;
}

}  // namespace emberlink::python::grbl::mock
