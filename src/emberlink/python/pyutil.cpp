/*
 * Converts between Python objects and C++ values for the binding and raises its Python exceptions
 * with uniform wording. An argument converter first lets the C API do the conversion, then checks
 * for a pending exception and rebuilds its message around the parameter's name, so an empty
 * optional leaves an exception set for the caller to pass on. The remaining helpers build result
 * objects, fill a module's `__all__` and create heap types. They touch Python's error indicator
 * and reference counts without taking the interpreter lock themselves, so the calling thread must
 * already hold it.
 */
#include "python/pyutil.hpp"

#include "log/quote.hpp"

#include <climits>
#include <limits>

#include <fmt/format.h>

namespace emberlink::python {

// Needs a pending exception. For parameter `n` and a str argument, the pending "'str' object
// cannot be interpreted as an integer" becomes "argument 'n': 'str' object cannot be interpreted
// as an integer". The old exception object and its traceback are dropped.
void rewrap_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // The text is taken before `value` is released; `message` is a reference of its own and outlives
  // it.
  PyRef message = PyRef::steal(value ? PyObject_Str(value) : nullptr);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  std::string reason = "invalid type";
  if (message) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(message.get(), &size)) {
      reason.assign(text, static_cast<std::size_t>(size));
    } else {
      PyErr_Clear();
    }
  } else {
    PyErr_Clear();
  }
  raise_argument_error(name, reason);
}

namespace {

void raise_cannot_convert(PyObject* o, const char* name, const char* target) {
  raise_argument_error(name, "'" + type_name_of(o) + "' object cannot be converted to '" + target + "'");
}

// Going through `__index__` admits int, its subclasses (True gives 1) and integer-like objects,
// while a float is refused instead of being truncated.
std::optional<long long> index_value(PyObject* o, const char* name) {
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) {
    rewrap_type_error(name);
    return std::nullopt;
  }
  long long v = PyLong_AsLongLong(index.get());
  // -1 is also a legitimate result, so only the error indicator tells a failure from the number
  // -1.
  if (v == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      raise_overflow(name);
    }
    return std::nullopt;
  }
  return v;
}

// Recognises the type by module and name, which needs neither numpy's headers nor an import of it.
// A failed lookup is cleared and counts as "no", leaving the caller free to raise its own
// TypeError.
bool is_numpy_bool(PyObject* o) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef tname = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (!module || !tname) {
    PyErr_Clear();
    return false;
  }
  // These pointers borrow from `module` and `tname`, which must stay alive until the comparison
  // below is done.
  const char* m = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), nullptr) : nullptr;
  const char* n = PyUnicode_Check(tname.get()) ? PyUnicode_AsUTF8AndSize(tname.get(), nullptr) : nullptr;
  if (!m || !n) {
    PyErr_Clear();
    return false;
  }
  std::string_view ms(m), ns(n);
  return ms == "numpy" && (ns == "bool_" || ns == "bool");
}

}  // namespace

void raise_overflow(const char* name) {
  const std::string message = std::string("argument '") + name + "': out of range integral type conversion attempted";
  PyErr_SetString(PyExc_OverflowError, message.c_str());
}

void raise_argument_error(const char* name, std::string_view reason) {
  std::string message = "argument '";
  message += name;
  message += "': ";
  message += reason;
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

// Never fails: when the name can't be read, the error is cleared and "object" stands in, so
// callers can build a message without another error check.
std::string type_name_of(PyObject* o) {
  PyRef n = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (n && PyUnicode_Check(n.get())) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(n.get(), &size)) return std::string(text, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  return "object";
}

std::optional<std::string_view> arg_text(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    raise_cannot_convert(o, name, "PyString");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  if (text != nullptr) return std::string_view(text, static_cast<std::size_t>(size));
  // UnicodeEncodeError is itself a ValueError, but its constructor takes five arguments, so the
  // reworded message goes into a plain ValueError. Other failures, such as MemoryError, pass
  // through unchanged.
  if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
    // The codec's own reason names the character and its position; the parameter is added.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyRef reason = PyRef::steal(value != nullptr ? PyObject_Str(value) : nullptr);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    const char* reason_text = reason ? PyUnicode_AsUTF8AndSize(reason.get(), nullptr) : nullptr;
    if (reason_text == nullptr) PyErr_Clear();
    std::string message = std::string("argument '") + name + "': " +
                          (reason_text != nullptr ? reason_text : "text cannot be encoded as UTF-8");
    PyErr_SetString(PyExc_ValueError, message.c_str());
  }
  return std::nullopt;
}

// Copies the borrowed text, so the result stays valid after `o` is gone.
std::optional<std::string> arg_str(PyObject* o, const char* name) {
  auto text = arg_text(o, name);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// True and False are singletons, so identity is enough. Truthiness is deliberately not consulted
// for other types: 1, 0 and None raise TypeError.
std::optional<bool> arg_bool(PyObject* o, const char* name) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (is_numpy_bool(o)) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) return std::nullopt;
    return truth == 1;
  }
  raise_cannot_convert(o, name, "PyBool");
  return std::nullopt;
}

std::optional<std::int64_t> arg_i64(PyObject* o, const char* name) {
  auto v = index_value(o, name);
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

std::optional<std::uint64_t> arg_u64(PyObject* o, const char* name) {
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) {
    rewrap_type_error(name);
    return std::nullopt;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is both the error marker and the valid maximum: 2**64 - 1 is returned
  // because no exception is pending, whereas -1 and 2**64 set one and end as the OverflowError
  // naming the parameter.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_overflow(name);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(v);
}

// Accepts whatever PyFloat_AsDouble does, including ints and objects with `__float__`; NaN and
// infinities pass, so range checks are up to the caller. An int too large for a double keeps
// Python's own OverflowError, since only TypeErrors are rewrapped.
std::optional<double> arg_f64(PyObject* o, const char* name) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    rewrap_type_error(name);
    return std::nullopt;
  }
  return v;
}

bool check_sequence(PyObject* o, const char* name) {
  // Tested first because a str is a sequence too: "ab" would otherwise be taken as the list "a",
  // "b".
  if (PyUnicode_Check(o)) {
    raise_argument_error(name, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(o)) {
    raise_cannot_convert(o, name, "Sequence");
    return false;
  }
  return true;
}


std::optional<std::vector<std::string>> arg_str_list(PyObject* o, const char* name) {
  // A bad item is reported under the list parameter's name, without its index. A bytes object
  // passes the sequence check, but its items are ints and are refused here.
  return convert_sequence<std::string>(o, name, [name](PyObject* item) { return arg_str(item, name); });
}

// Decodes as UTF-8, so malformed input gives nullptr with UnicodeDecodeError set; `to_py_bytes`
// takes arbitrary bytes.
PyObject* to_py(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* to_py_bytes(std::string_view s) {
  return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* to_py(bool b) { return PyBool_FromLong(b ? 1 : 0); }
PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }

std::string debug_quote(std::string_view text) { return log::debug_quote(text); }

int read_only_property(PyObject* self, PyObject* value, void* closure) {
  return guarded([&]() -> int {
    // Python calls the same setter slot for `del obj.attr`, passing a null value.
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "property has no deleter");
      return -1;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    std::string qualified = type_name_of(self);
    PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
    if (module && PyUnicode_Check(module.get())) {
      const char* text = PyUnicode_AsUTF8AndSize(module.get(), nullptr);
      if (text != nullptr) qualified = std::string(text) + "." + qualified;
    }
    // Drops an error left by the module lookup; the message then uses the bare type name.
    PyErr_Clear();
    PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%s' objects is not writable",
                 static_cast<const char*>(closure), qualified.c_str());
    return -1;
  });
}

int module_add(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing `__all__` is made good by a new list; any other lookup error is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    return -1;
  }
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  if (!key) return -1;
  // Adding a name again replaces the attribute without listing the name twice.
  int present = PySequence_Contains(all.get(), key.get());
  if (present < 0) return -1;
  if (present == 0 && PyList_Append(all.get(), key.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

// Replaces the whole list, including names added by earlier `module_add` calls, and sets no
// attributes; later `module_add` calls extend the new list.
int module_set_all(PyObject* module, std::initializer_list<const char*> names) {
  PyRef all = PyRef::steal(PyList_New(0));
  if (!all) return -1;
  for (const char* n : names) {
    PyRef key = PyRef::steal(PyUnicode_FromString(n));
    if (!key || PyList_Append(all.get(), key.get()) < 0) return -1;
  }
  return PyObject_SetAttrString(module, "__all__", all.get());
}

// `slot` must outlive every use of the type, as it holds the owning reference. A failed creation
// leaves it null, so the next call tries again.
PyTypeObject* type_once(PyTypeObject*& slot, PyType_Spec* spec) {
  if (slot != nullptr) return slot;
  PyObject* created = PyType_FromSpec(spec);
  if (created == nullptr) return nullptr;
  // Creation may run Python code and let another thread win the race; keep the first.
  if (slot != nullptr) {
    Py_DECREF(created);
    return slot;
  }
  slot = reinterpret_cast<PyTypeObject*>(created);  // lives for the rest of the process
  return slot;
}

// Replaces any exception already pending. `guarded` calls it from its catch handlers, then returns
// the nullptr or -1 that tells Python an exception is set.
void raise_internal_error(const char* what) {
  PyErr_Format(PyExc_SystemError, "emberlink internal error: %s", what);
}

}  // namespace emberlink::python
