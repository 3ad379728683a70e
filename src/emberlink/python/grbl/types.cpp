// emberlink.grbl.types: DeviceStatus, DeviceError and DeviceState.
#include "python/grbl/types.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "python/bind.hpp"
#include "python/grbl/grbl.hpp"
#include "python/pyutil.hpp"

namespace emberlink::python::grbl::types {
namespace {

// Gives Python four value types backed by C++ model structs and converts between the two sides.
// ensure_types creates the type objects once and keeps them in file-level pointers; the wrap_
// functions and register_module call it before they use those pointers, and so does is_instance
// for the unwrap_ functions. Wrapping copies a struct into a new Python object and unwrapping
// copies it out again, so neither side sees later changes made by the other. Statuses differ: they
// are shared objects made once, handed out by status_member. Only the state type has working
// setters, most of them driven by small field records passed as the property closure.
constexpr const char* kDoc =
    "Value types shared by the GRBL drivers: DeviceState, DeviceStatus, DeviceError and FirmwareInfo. "
    "These mirror the identically-named types in Embervale so the Python shell can convert losslessly.\n";

// Null until ensure_types has run. They are plain globals without a lock of their own, so code
// that reads one must come after a successful ensure_types call.
PyTypeObject* status_type = nullptr;
PyTypeObject* error_type = nullptr;
PyTypeObject* state_type = nullptr;
// One slot for each status, indexed by the enum's numeric value, each holding a strong reference
// once install_status_members has filled it.
std::array<PyObject*, model::kDeviceStatusCount> status_members{};

// The value sits inside the object, so nothing needs destroying and free_instance serves directly
// as the deallocator. PyObject_HEAD must stay the first member here and in the other object
// structs, because as() casts between the two pointer types.
struct StatusObject {
  PyObject_HEAD
  std::uint8_t value;
};

// The struct is held by an owned pointer because tp_alloc hands back raw zeroed memory and runs no
// C++ constructor, which the strings in DeviceError need. The pointer is null between allocation
// and assignment; Error_dealloc can still delete it then.
struct ErrorObject {
  PyObject_HEAD
  model::DeviceError* value;
};

struct StateObject {
  PyObject_HEAD
  model::DeviceState* value;
};

// The cast is unchecked. It is valid for the self of a type's own slots, or after
// PyObject_TypeCheck has confirmed the type of any other object.
template <typename T>
T* as(PyObject* o) {
  return reinterpret_cast<T*>(o);
}

// Reads the allocator through PyType_GetSlot rather than from the type's fields. The result is a
// new reference, or null with an exception set; its memory beyond the header is zeroed, so a value
// pointer starts out null.
PyObject* alloc(PyTypeObject* type) {
  auto tp_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return tp_alloc(type, 0);
}

// Heap-type instances own a reference to their type.
void free_instance(PyObject* self) {
  // The type must be read before tp_free, since self is gone afterwards, and released last, since
  // dropping the final reference to it could destroy the type while it is still needed.
  PyTypeObject* type = Py_TYPE(self);
  auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  tp_free(self);
  Py_DECREF(type);
}

PyObject* not_implemented() { Py_RETURN_NOTIMPLEMENTED; }

// Turns one equality result into the answer for == or !=. Ordering operators get NotImplemented,
// which Python turns into a TypeError for < and its kin when the other operand does not handle
// them either.
PyObject* compare_result(bool equal, int op) {
  if (op == Py_EQ) return PyBool_FromLong(equal);
  if (op == Py_NE) return PyBool_FromLong(!equal);
  return not_implemented();
}

// --- DeviceStatus -------------------------------------------------------------------------------

std::uint8_t status_value(PyObject* self) { return as<StatusObject>(self)->value; }

PyObject* Status_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto name = model::device_status_python_name(static_cast<model::DeviceStatus>(status_value(self)));
    return to_py(fmt::format("DeviceStatus.{}", name));
  });
}

PyObject* Status_int(PyObject* self) {
  return guarded([&] { return PyLong_FromLong(status_value(self)); });
}

// Compares with another status or with anything that has __index__. A status of value 2 equals the
// int 2, and value 1 equals True, while 1.0 and "1" have no __index__, give NotImplemented and so
// end up unequal.
PyObject* Status_richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    if (op != Py_EQ && op != Py_NE) return not_implemented();
    long long rhs;
    if (PyObject_TypeCheck(other, status_type)) {
      rhs = status_value(other);
    } else {
      PyRef index = PyRef::steal(PyNumber_Index(other));
      if (!index) {
        // The pending TypeError must be cleared before NotImplemented is returned, because a slot
        // may not return a result with an exception still set.
        PyErr_Clear();
        return not_implemented();
      }
      rhs = PyLong_AsLongLong(index.get());
      // -1 is both a legitimate integer and the error marker, so PyErr_Occurred tells them apart.
      // An int too large for long long lands here, and since no status can equal it, the
      // comparison is left to Python's fallback, which finds them unequal.
      if (rhs == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return not_implemented();
      }
    }
    return compare_result(rhs == status_value(self), op);
  });
}

// Members are dict keys and set items; equal to their integer value, so hashed as it (as an
// IntEnum member is).
Py_hash_t Status_hash(PyObject* self) { return static_cast<Py_hash_t>(status_value(self)); }

PyObject* Status_get_name(PyObject* self, void*) {
  return guarded([&] {
    return to_py(model::device_status_python_name(static_cast<model::DeviceStatus>(status_value(self))));
  });
}

// The getter ignores the closure; the name in the last column is there for read_only_property,
// which stands in the setter's place and receives it.
PyGetSetDef status_getset[] = {
    {"name", Status_get_name, read_only_property, "The member's name, for example \"IDLE\".", const_cast<char*>("name")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only nb_int is filled, not nb_index, so int(status) works while using a status directly as a
// list index raises TypeError.
PyType_Slot status_slots[] = {
    {Py_tp_doc, const_cast<char*>("Machine state as reported in Grbl status reports.")},
    {Py_tp_repr, reinterpret_cast<void*>(Status_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(Status_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(Status_hash)},
    {Py_nb_int, reinterpret_cast<void*>(Status_int)},
    {Py_tp_getset, status_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(free_instance)},
    {0, nullptr},
};

// Disallowing instantiation keeps the set of statuses fixed: Python code can reach the shared
// members but not make another one. Without the base-type flag the class cannot be subclassed
// either.
PyType_Spec status_spec = {
    "emberlink.grbl.types.DeviceStatus", sizeof(StatusObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, status_slots};

// The class is immutable to Python code; its member attributes are placed in the type's own
// dictionary once, right after creation and before any lookup could have been cached.
int install_status_members(PyTypeObject* type) {
  // Relies on the enum's values running from 0 to kDeviceStatusCount - 1 without gaps, because the
  // loop index becomes the stored value, the array position and the source of the name.
  for (int i = 0; i < model::kDeviceStatusCount; ++i) {
    PyObject* member = alloc(type);
    if (!member) return -1;
    as<StatusObject>(member)->value = static_cast<std::uint8_t>(i);
    // The array takes over the reference from alloc; setting the attribute below adds the type
    // dictionary's own, so the member survives whatever happens to the attribute.
    status_members[static_cast<std::size_t>(i)] = member;  // kept for the life of the process
    auto name = std::string(model::device_status_python_name(static_cast<model::DeviceStatus>(i)));
    PyRef key = PyRef::steal(PyUnicode_FromString(name.c_str()));
    // The generic setter writes into the type's dictionary directly. The ordinary route, type's
    // own attribute setter, would refuse because the class is flagged immutable.
    if (!key || PyObject_GenericSetAttr(reinterpret_cast<PyObject*>(type), key.get(), member) < 0) return -1;
  }
  // The generic setter does not tell the interpreter that a type has changed, so the attribute
  // lookup caches have to be invalidated by hand.
  PyType_Modified(type);
  return 0;
}

// --- DeviceError --------------------------------------------------------------------------------

const model::DeviceError& error_value(PyObject* self) { return *as<ErrorObject>(self)->value; }

// Runs for DeviceError(code, title, description) in Python, with the arguments already converted
// by bind::constructor. The strings arrive by value and are moved into the struct, which the new
// object then owns.
PyObject* construct_error(PyTypeObject* type, std::int32_t code, std::string title, std::string description) {
  PyObject* self = alloc(type);
  if (!self) return nullptr;
  as<ErrorObject>(self)->value = new model::DeviceError{code, std::move(title), std::move(description)};
  return self;
}

// Shared by the docstring and the constructor in error_slots, so the signature shown to users and
// the one used to parse arguments come from one text.
constexpr bind::Text kErrorSignature = "DeviceError(code, title, description)";

void Error_dealloc(PyObject* self) {
  delete as<ErrorObject>(self)->value;
  free_instance(self);
}

PyObject* Error_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& e = error_value(self);
    return to_py(fmt::format("DeviceError(code={}, title={})", e.code, debug_quote(e.title)));
  });
}

PyObject* Error_richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    // The type check has to come before error_value(other), which would otherwise read a foreign
    // object's memory as an ErrorObject. Comparison with another type is left to Python, so ==
    // gives False rather than an error unless the other operand handles it.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, error_type)) return not_implemented();
    return compare_result(error_value(self) == error_value(other), op);
  });
}

PyObject* Error_get_code(PyObject* self, void*) {
  return guarded([&] { return PyLong_FromLong(error_value(self).code); });
}
PyObject* Error_get_title(PyObject* self, void*) {
  return guarded([&] { return to_py(std::string_view(error_value(self).title)); });
}
PyObject* Error_get_description(PyObject* self, void*) {
  return guarded([&] { return to_py(std::string_view(error_value(self).description)); });
}

PyGetSetDef error_getset[] = {
    {"code", Error_get_code, read_only_property, "The GRBL error or alarm number.", const_cast<char*>("code")},
    {"title", Error_get_title, read_only_property, "Short title.", const_cast<char*>("title")},
    {"description", Error_get_description, read_only_property, "One or two sentences for the user.",
     const_cast<char*>("description")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Equality goes by value, and hashing is switched off explicitly, so an error cannot be a dict key
// or set item, unlike a status. The state and firmware types follow the same rule.
PyType_Slot error_slots[] = {
    {Py_tp_doc, const_cast<char*>(bind::doc<kErrorSignature, "An error or alarm with code, title and description.">())},
    {Py_tp_new, reinterpret_cast<void*>(bind::constructor<kErrorSignature, construct_error>())},
    {Py_tp_dealloc, reinterpret_cast<void*>(Error_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Error_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(Error_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_getset, error_getset},
    {0, nullptr},
};

PyType_Spec error_spec = {"emberlink.grbl.types.DeviceError", sizeof(ErrorObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, error_slots};

// --- FirmwareInfo -------------------------------------------------------------------------------

struct FirmwareObject {
  PyObject_HEAD
  model::FirmwareInfo* value;
};

PyTypeObject* firmware_type = nullptr;

const model::FirmwareInfo& firmware_value(PyObject* self) { return *as<FirmwareObject>(self)->value; }

void Firmware_dealloc(PyObject* self) {
  delete as<FirmwareObject>(self)->value;
  free_instance(self);
}

PyObject* Firmware_str(PyObject* self) {
  return guarded([&] { return to_py(model::firmware_kind_name(firmware_value(self).kind)); });
}

// Tests for presence, not for the number, so a reported 0 stays 0 and only an absent value becomes
// None.
PyObject* optional_int(const std::optional<std::int64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromLongLong(*v);
}

std::string optional_text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "None"; }

// Prints all five fields, whereas str() gives just the kind's name. An absent count shows as None,
// so a missing planner size reads planner_blocks=None.
PyObject* Firmware_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& f = firmware_value(self);
    return to_py(fmt::format("FirmwareInfo(kind={}, version={}, planner_blocks={}, rx_buffer_size={}, axes={})",
                             debug_quote(model::firmware_kind_name(f.kind)), debug_quote(f.version),
                             optional_text(f.planner_blocks), optional_text(f.rx_buffer_size), debug_quote(f.axes)));
  });
}

PyObject* Firmware_richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, firmware_type)) return not_implemented();
    return compare_result(firmware_value(self) == firmware_value(other), op);
  });
}

PyObject* Firmware_get_kind(PyObject* self, void*) {
  return guarded([&] { return to_py(model::firmware_kind_name(firmware_value(self).kind)); });
}
PyObject* Firmware_get_version(PyObject* self, void*) {
  return guarded([&] { return to_py(std::string_view(firmware_value(self).version)); });
}
PyObject* Firmware_get_planner_blocks(PyObject* self, void*) {
  return guarded([&] { return optional_int(firmware_value(self).planner_blocks); });
}
PyObject* Firmware_get_rx_buffer_size(PyObject* self, void*) {
  return guarded([&] { return optional_int(firmware_value(self).rx_buffer_size); });
}
PyObject* Firmware_get_axes(PyObject* self, void*) {
  return guarded([&] { return to_py(std::string_view(firmware_value(self).axes)); });
}

PyGetSetDef firmware_getset[] = {
    {"kind", Firmware_get_kind, read_only_property, "\"grbl\" or \"grblhal\".", const_cast<char*>("kind")},
    {"version", Firmware_get_version, read_only_property, "The version it reported, for example \"1.1h\".",
     const_cast<char*>("version")},
    {"planner_blocks", Firmware_get_planner_blocks, read_only_property,
     "Its planner's blocks as reported in `[OPT:]`, or None.", const_cast<char*>("planner_blocks")},
    {"rx_buffer_size", Firmware_get_rx_buffer_size, read_only_property,
     "Its receive-buffer size as reported in `[OPT:]`, or None.", const_cast<char*>("rx_buffer_size")},
    {"axes", Firmware_get_axes, read_only_property, "Its axis letters in report order, for example \"XYZ\".",
     const_cast<char*>("axes")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot firmware_slots[] = {
    {Py_tp_doc, const_cast<char*>("What the controller said about itself in its build information.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(Firmware_dealloc)},
    {Py_tp_str, reinterpret_cast<void*>(Firmware_str)},
    {Py_tp_repr, reinterpret_cast<void*>(Firmware_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(Firmware_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_getset, firmware_getset},
    {0, nullptr},
};

// Python code cannot construct this type; instances come from wrap_firmware, which allocates
// directly and so is not stopped by the flag.
PyType_Spec firmware_spec = {"emberlink.grbl.types.FirmwareInfo", sizeof(FirmwareObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                             firmware_slots};

// --- DeviceState --------------------------------------------------------------------------------

model::DeviceState& state_value(PyObject* self) { return *as<StateObject>(self)->value; }

// Takes no arguments and starts from the model's own defaults; Python code then fills the fields
// through the setters.
PyObject* construct_state(PyTypeObject* type) {
  PyObject* self = alloc(type);
  if (!self) return nullptr;
  as<StateObject>(self)->value = new model::DeviceState();
  return self;
}

constexpr bind::Text kStateSignature = "DeviceState()";

void State_dealloc(PyObject* self) {
  delete as<StateObject>(self)->value;
  free_instance(self);
}

PyObject* State_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& s = state_value(self);
    // An engaged feed is wrapped in Some(), so 1200 prints as feed_rate=Some(1200) and an absent
    // one as feed_rate=None. The other fields are left out of the text.
    std::string feed = s.feed_rate ? fmt::format("Some({})", *s.feed_rate) : "None";
    return to_py(fmt::format("DeviceState(status={}, feed_rate={})", model::device_status_display(s.status), feed));
  });
}

PyObject* State_richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, state_type)) return not_implemented();
    return compare_result(state_value(self) == state_value(other), op);
  });
}

// Python calls a property setter with a null value for del obj.attr. Each setter of the state type
// tests for this first, since the conversions after it need a real object.
int refuse_delete() {
  PyErr_SetString(PyExc_AttributeError, "property has no deleter");
  return -1;
}

using Positions = model::Position model::DeviceState::*;
using OptInt = std::optional<std::int64_t> model::DeviceState::*;

// A property closure is a void*, and a pointer to member cannot be converted to one, so it is put
// in a record whose address can be passed. One getter and setter pair then serves every field of
// the same type.
struct PositionField {
  Positions field;
  const char* arg_name;
};
struct IntField {
  OptInt field;
  const char* arg_name;
};

// These records must outlive the type, as the property table stores their addresses. arg_name is
// the name handed to the converter for its errors and need not match the attribute: both
// machine_pos and work_pos use "pos".
PositionField kMachinePos{&model::DeviceState::machine_pos, "pos"};
PositionField kWorkPos{&model::DeviceState::work_pos, "pos"};
PositionField kWco{&model::DeviceState::wco, "wco"};
IntField kFeedRate{&model::DeviceState::feed_rate, "feed_rate"};
IntField kSpindleSpeed{&model::DeviceState::spindle_speed, "spindle_speed"};
IntField kBufferAvailable{&model::DeviceState::buffer_available, "buffer_available"};
IntField kBufferRxAvailable{&model::DeviceState::buffer_rx_available, "buffer_rx_available"};
IntField kSubState{&model::DeviceState::sub_state, "sub_state"};
IntField kFeedOverride{&model::DeviceState::feed_override, "feed_override"};
IntField kRapidOverride{&model::DeviceState::rapid_override, "rapid_override"};
IntField kSpindleOverride{&model::DeviceState::spindle_override, "spindle_override"};
IntField kTool{&model::DeviceState::tool, "tool"};

// The optional text and flag fields: `None` or a str / bool, each read and written whole.
template <class T>
struct OptionalField {
  std::optional<T> model::DeviceState::*field;
  const char* arg_name;
};
OptionalField<std::string> kPins{&model::DeviceState::pins, "pins"};
OptionalField<std::string> kAccessories{&model::DeviceState::accessories, "accessories"};
OptionalField<bool> kToolLengthReference{&model::DeviceState::tool_length_reference, "tool_length_reference"};

PyObject* State_get_status(PyObject* self, void*) {
  // status_member lends its reference, while a getter must return one the caller owns, hence the
  // Py_NewRef.
  return guarded([&] { return Py_NewRef(status_member(state_value(self).status)); });
}

int State_set_status(PyObject* self, PyObject* value, void*) {
  return guarded([&]() -> int {
    if (!value) return refuse_delete();
    auto status = unwrap_status(value, "status");
    if (!status) return -1;
    state_value(self).status = *status;
    return 0;
  });
}

PyObject* State_get_error(PyObject* self, void*) {
  // Builds a new DeviceError on every read, so two reads compare equal but are not the same
  // object.
  return guarded([&] { return wrap_opt_error(state_value(self).error); });
}

int State_set_error(PyObject* self, PyObject* value, void*) {
  return guarded([&]() -> int {
    if (!value) return refuse_delete();
    if (value == Py_None) {
      state_value(self).error.reset();
      return 0;
    }
    // The new value is converted in full before the field is touched, so a wrong type raises and
    // leaves the previous error in place. The other setters keep the same order.
    auto error = unwrap_error(value, "error");
    if (!error) return -1;
    state_value(self).error = std::move(*error);
    return 0;
  });
}

PyObject* State_get_positions(PyObject* self, void* closure) {
  return guarded([&]() -> PyObject* {
    auto* f = static_cast<PositionField*>(closure);
    // The field is chosen at run time by the pointer to member in the closure, which is how
    // machine_pos, work_pos and wco share this function.
    return bind::to_py(state_value(self).*(f->field));
  });
}

int State_set_positions(PyObject* self, PyObject* value, void* closure) {
  return guarded([&]() -> int {
    if (!value) return refuse_delete();
    auto* f = static_cast<PositionField*>(closure);
    auto list = bind::from_py<model::Position>(value, f->arg_name);
    if (!list) return -1;
    state_value(self).*(f->field) = std::move(*list);
    return 0;
  });
}

PyObject* State_get_int(PyObject* self, void* closure) {
  return guarded([&] {
    auto* f = static_cast<IntField*>(closure);
    return bind::to_py(state_value(self).*(f->field));
  });
}

int State_set_int(PyObject* self, PyObject* value, void* closure) {
  return guarded([&]() -> int {
    if (!value) return refuse_delete();
    auto* f = static_cast<IntField*>(closure);
    // There are two levels of optional here. The outer one is empty when the conversion failed,
    // with the exception set; the inner one is empty when Python passed None. So None clears the
    // field, 1200 stores 1200, and a value that cannot be converted returns -1 with the field
    // unchanged.
    auto v = bind::from_py<std::optional<std::int64_t>>(value, f->arg_name);
    if (!v) return -1;
    state_value(self).*(f->field) = *v;
    return 0;
  });
}

template <class T>
PyObject* State_get_optional(PyObject* self, void* closure) {
  return guarded([&] {
    auto* f = static_cast<OptionalField<T>*>(closure);
    return bind::to_py(state_value(self).*(f->field));
  });
}

// Same two-level handling as State_set_int. For the text fields an empty string and None remain
// distinct: the first stores an empty string, the second clears the field.
template <class T>
int State_set_optional(PyObject* self, PyObject* value, void* closure) {
  return guarded([&]() -> int {
    if (!value) return refuse_delete();
    auto* f = static_cast<OptionalField<T>*>(closure);
    auto v = bind::from_py<std::optional<T>>(value, f->arg_name);
    if (!v) return -1;
    state_value(self).*(f->field) = std::move(*v);
    return 0;
  });
}

// The record in the last column must be of the kind its getter and setter cast to: an IntField for
// the int pair, a PositionField for the positions, an OptionalField of the same T for the
// templates. The void* hides a mismatch from the compiler, which would then read the wrong kind of
// member. Status and error have their own functions and need no record.
PyGetSetDef state_getset[] = {
    {"status", State_get_status, State_set_status, "Machine state.", nullptr},
    {"error", State_get_error, State_set_error, "Current error or alarm, or None.", nullptr},
    {"machine_pos", State_get_positions, State_set_positions, "Machine position in mm; entries may be `None`.",
     &kMachinePos},
    {"work_pos", State_get_positions, State_set_positions, "Work position in mm; entries may be `None`.", &kWorkPos},
    {"wco", State_get_positions, State_set_positions, "Work coordinate offset in mm; entries may be `None`.", &kWco},
    {"feed_rate", State_get_int, State_set_int, "Current feed as reported, or None.", &kFeedRate},
    {"spindle_speed", State_get_int, State_set_int,
     "Spindle speed, or None (a session's state takes it from `FS:`; `parse_state` leaves it).",
     &kSpindleSpeed},
    {"buffer_available", State_get_int, State_set_int,
     "Free planner blocks (first number of a `Bf:` field), or None.", &kBufferAvailable},
    {"buffer_rx_available", State_get_int, State_set_int,
     "Free receive-buffer bytes (second number of a `Bf:` field), or None.", &kBufferRxAvailable},
    {"sub_state", State_get_int, State_set_int,
     "The number after the state word (`Hold:1` gives 1, `Door:2` gives 2), or None.", &kSubState},
    {"feed_override", State_get_int, State_set_int, "Feed override in percent (`Ov:`), or None.", &kFeedOverride},
    {"rapid_override", State_get_int, State_set_int, "Rapid override in percent (`Ov:`), or None.",
     &kRapidOverride},
    {"spindle_override", State_get_int, State_set_int, "Spindle override in percent (`Ov:`), or None.",
     &kSpindleOverride},
    {"pins", State_get_optional<std::string>, State_set_optional<std::string>,
     "Letters of the active input pins (`Pn:`), `\"\"` when none is, or None.", &kPins},
    {"accessories", State_get_optional<std::string>, State_set_optional<std::string>,
     "Letters of the spindle and coolant outputs that are on (`A:`), `\"\"` when none is, or None.",
     &kAccessories},
    {"tool", State_get_int, State_set_int, "Tool number in the spindle (`T:`), or None.", &kTool},
    {"tool_length_reference", State_get_optional<bool>, State_set_optional<bool>,
     "Whether a tool length reference is set (`TLR:`), or None.", &kToolLengthReference},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot state_slots[] = {
    {Py_tp_doc, const_cast<char*>(bind::doc<kStateSignature, "The complete state of a device at a moment in time.">())},
    {Py_tp_new, reinterpret_cast<void*>(bind::constructor<kStateSignature, construct_state>())},
    {Py_tp_dealloc, reinterpret_cast<void*>(State_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(State_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(State_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_getset, state_getset},
    {0, nullptr},
};

// The type takes no part in garbage collection, and needs none: its struct holds C++ values, not
// Python references, so it cannot be part of a cycle.
PyType_Spec state_spec = {"emberlink.grbl.types.DeviceState", sizeof(StateObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, state_slots};

// Cheap to call again once the types exist. The status type and its members come before the state
// type, because reading a state's status hands out one of those members. Returns -1 at the first
// failure.
int ensure_types() {
  if (!status_type) {
    PyTypeObject* created = type_once(status_type, &status_spec);
    if (!created) return -1;
    if (!status_members[0] && install_status_members(created) < 0) return -1;
  }
  if (!type_once(error_type, &error_spec)) return -1;
  if (!type_once(state_type, &state_spec)) return -1;
  if (!type_once(firmware_type, &firmware_spec)) return -1;
  return 0;
}

}  // namespace

// Returns a borrowed reference, which is null until ensure_types has installed the members. A
// value outside the array falls back to member 0 instead of reading past the end.
PyObject* status_member(model::DeviceStatus status) {
  auto i = static_cast<std::size_t>(status);
  return status_members[i < status_members.size() ? i : 0];
}

// Skips the Python-level constructor: it allocates the object and gives it its own copy of the
// struct. The caller receives a new reference, or null on failure.
PyObject* wrap_error(const model::DeviceError& error) {
  if (ensure_types() < 0) return nullptr;
  PyObject* self = alloc(error_type);
  if (!self) return nullptr;
  as<ErrorObject>(self)->value = new model::DeviceError(error);
  return self;
}

PyObject* wrap_firmware(const model::FirmwareInfo& info) {
  if (ensure_types() < 0) return nullptr;
  PyObject* self = alloc(firmware_type);
  if (!self) return nullptr;
  as<FirmwareObject>(self)->value = new model::FirmwareInfo(info);
  return self;
}

// Null still means failure here; an absent error is the None object, so callers can tell the two
// apart.
PyObject* wrap_opt_error(const std::optional<model::DeviceError>& error) {
  if (!error) Py_RETURN_NONE;
  return wrap_error(*error);
}

// The object is a snapshot. Setting its attributes from Python changes this copy and not the state
// it was made from.
PyObject* wrap_state(const model::DeviceState& state) {
  if (ensure_types() < 0) return nullptr;
  PyObject* self = alloc(state_type);
  if (!self) return nullptr;
  as<StateObject>(self)->value = new model::DeviceState(state);
  return self;
}

namespace {
// Whether `o` is an instance of the class `type` names once the classes exist; an argument error
// naming `name` otherwise.
bool is_instance(PyObject* o, const char* name, PyTypeObject* const& type, const char* class_name) {
  // The type parameter is a reference to the global pointer, not a copy of it, because the caller
  // names it before this call may have created the class. Passed by value it would still be null
  // at the check below.
  if (ensure_types() < 0) return false;
  if (PyObject_TypeCheck(o, type)) return true;
  raise_argument_error(name, "'" + type_name_of(o) + "' object cannot be converted to '" + class_name + "'");
  return false;
}
}  // namespace

// Empty means an exception is set. On success the caller gets its own copy of the struct, so it no
// longer depends on the Python object.
std::optional<model::DeviceState> unwrap_state(PyObject* o, const char* name) {
  if (!is_instance(o, name, state_type, "DeviceState")) return std::nullopt;
  return state_value(o);
}

std::optional<model::DeviceError> unwrap_error(PyObject* o, const char* name) {
  if (!is_instance(o, name, error_type, "DeviceError")) return std::nullopt;
  return error_value(o);
}

std::optional<model::FirmwareInfo> unwrap_firmware(PyObject* o, const char* name) {
  if (!is_instance(o, name, firmware_type, "FirmwareInfo")) return std::nullopt;
  return firmware_value(o);
}

std::optional<model::DeviceStatus> unwrap_status(PyObject* o, const char* name) {
  if (!is_instance(o, name, status_type, "DeviceStatus")) return std::nullopt;
  // The cast back to the enum holds because status objects are created only by
  // install_status_members, with values below kDeviceStatusCount.
  return static_cast<model::DeviceStatus>(status_value(o));
}

// Fills in the module in steps and stops with -1 at the first one that fails, leaving the
// exception for the import to report.
int register_module(PyObject* module) {
  PyRef doc = PyRef::steal(PyUnicode_FromString(kDoc));
  if (!doc || PyObject_SetAttrString(module, "__doc__", doc.get()) < 0) return -1;
  // The names listed here have to match those added below; a listed name the module lacked would
  // make a star import fail.
  if (module_set_all(module, {"DeviceState", "DeviceStatus", "DeviceError", "FirmwareInfo"}) < 0) return -1;
  // Has to come before the additions, which read the global type pointers and would otherwise pass
  // null.
  if (ensure_types() < 0) return -1;
  if (module_add(module, "DeviceStatus", reinterpret_cast<PyObject*>(status_type)) < 0) return -1;
  if (module_add(module, "DeviceError", reinterpret_cast<PyObject*>(error_type)) < 0) return -1;
  if (module_add(module, "FirmwareInfo", reinterpret_cast<PyObject*>(firmware_type)) < 0) return -1;
  return module_add(module, "DeviceState", reinterpret_cast<PyObject*>(state_type));
}

}  // namespace emberlink::python::grbl::types
