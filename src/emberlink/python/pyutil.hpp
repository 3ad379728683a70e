// The few helpers the whole binding is written with: an owning reference, an interpreter-lock
// guard for worker threads, the argument converters that produce the module's fixed messages,
// and the guard that keeps C++ exceptions from unwinding into the interpreter.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emberlink::python {

// Owns one strong reference (or none).
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) { return PyRef(o); }
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef& other) : obj_(other.obj_) { Py_XINCREF(obj_); }
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Takes the interpreter lock on a thread that does not hold it. Never construct while holding an
// engine lock: the interpreter thread may be waiting on that lock.
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock for a blocking section on the interpreter thread.
class GilRelease {
 public:
  GilRelease() : save_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(save_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* save_;
};

// --- argument conversion -------------------------------------------------------------------
// Each converter returns nullopt with a Python exception set on failure. Type mismatches raise
// TypeError "argument '{name}': {reason}"; integers that do not fit raise OverflowError
// "argument '{name}': ...".

void raise_argument_error(const char* name, std::string_view reason);
// The OverflowError of an integer that does not fit the width of parameter `name`.
void raise_overflow(const char* name);
// Re-raises a pending TypeError in the "argument '{name}': {reason}" form; other errors stay.
void rewrap_type_error(const char* name);
std::string type_name_of(PyObject* o);  // the object's type name, e.g. "int"

// A str as UTF-8 text: arg_text borrows it from the object (valid while the object lives). A str
// that cannot be encoded (a lone surrogate) raises ValueError "argument '{name}': {reason}".
std::optional<std::string_view> arg_text(PyObject* o, const char* name);
std::optional<std::string> arg_str(PyObject* o, const char* name);
std::optional<bool> arg_bool(PyObject* o, const char* name);
std::optional<std::int64_t> arg_i64(PyObject* o, const char* name);
std::optional<std::uint64_t> arg_u64(PyObject* o, const char* name);
std::optional<double> arg_f64(PyObject* o, const char* name);
std::optional<std::vector<std::string>> arg_str_list(PyObject* o, const char* name);

// True when `o` is a sequence other than str; otherwise raises the module's TypeError for `name`.
bool check_sequence(PyObject* o, const char* name);

// The items of a sequence other than str, each converted by `convert(item)` (which returns an
// optional, nullopt with an exception set); the first refusal ends the conversion.
template <typename T, typename Convert>
std::optional<std::vector<T>> convert_sequence(PyObject* o, const char* name, Convert convert) {
  if (!check_sequence(o, name)) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    rewrap_type_error(name);
    return std::nullopt;
  }
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(o, i));
    if (!item) {
      rewrap_type_error(name);
      return std::nullopt;
    }
    auto v = convert(item.get());
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

// --- result conversion ---------------------------------------------------------------------
// Each returns a new reference or nullptr with an exception set.
PyObject* to_py(std::string_view s);
PyObject* to_py_bytes(std::string_view s);
PyObject* to_py(bool b);
PyObject* to_py(std::int64_t v);
PyObject* to_py(double v);

// `text` as a double-quoted literal with backslash escapes (\", \\, \n, \r, \t, \0 and \u{..} for
// other control and invisible characters), so that reprs of titles and port names read
// unambiguously.
std::string debug_quote(std::string_view text);

// --- properties ------------------------------------------------------------------------------
// The setter slot of a read-only property, whose `closure` is the attribute's name (a C string):
// deleting raises AttributeError "property has no deleter", like every property of the module,
// and assigning raises the interpreter's own "not writable" AttributeError.
int read_only_property(PyObject* self, PyObject* value, void* closure);

// --- module frame ----------------------------------------------------------------------------
// Appends `name` to the module's __all__ (creating it) unless present, then sets the attribute.
// Steals nothing: `value` is borrowed. Returns -1 with an exception set on failure.
int module_add(PyObject* module, const char* name, PyObject* value);
int module_set_all(PyObject* module, std::initializer_list<const char*> names);
// Creates a heap type from `spec` once; later calls return the same object (borrowed).
PyTypeObject* type_once(PyTypeObject*& slot, PyType_Spec* spec);

// Runs `body` (returning PyObject* or int) with every C++ exception turned into a Python
// exception, so that nothing unwinds into the interpreter.
void raise_internal_error(const char* what);

template <typename F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
  } catch (...) {
    raise_internal_error("unknown C++ exception");
  }
  using R = decltype(body());
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

}  // namespace emberlink::python
