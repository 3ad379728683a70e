/*
 * Builds the Python objects for per-axis numbers: a flat tuple of floats, and a dict that maps
 * each offset name to such a tuple.
 */
#include "python/grbl/axis_values.hpp"

#include <cstddef>
#include <string_view>

#include "python/pyutil.hpp"

namespace emberlink::python::grbl {

PyObject* axis_tuple(std::span<const double> values, PyObject* head) {
  // Shifts the values by one slot when a head is given: three values then make a 4-tuple, with the
  // values at 1 to 3.
  const Py_ssize_t offset = head != nullptr ? 1 : 0;
  PyRef tuple = PyRef::steal(PyTuple_New(offset + static_cast<Py_ssize_t>(values.size())));
  if (!tuple) return nullptr;
  if (head != nullptr) PyTuple_SetItem(tuple.get(), 0, Py_NewRef(head));  // steals the new reference
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) return nullptr;
    // Steals `item`, so it needs no release here.
    PyTuple_SetItem(tuple.get(), offset + static_cast<Py_ssize_t>(i), item);
  }
  return tuple.release();
}

}  // namespace emberlink::python::grbl

namespace emberlink::python::bind {

PyObject* Convert<grbl::OffsetsByName>::to(const grbl::OffsetsByName& v) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, values] : v.offsets) {
    PyRef key = PyRef::steal(python::to_py(std::string_view(name)));
    // A failed key leaves `value` null too, so the one test below covers both and the key's
    // exception stays set.
    PyRef value = PyRef::steal(key ? grbl::axis_tuple(values) : nullptr);
    // Unlike PyTuple_SetItem, this takes its own references; `key` and `value` still drop theirs.
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace emberlink::python::bind
