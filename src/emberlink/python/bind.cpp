#include "python/bind.hpp"

#include <string>
#include <vector>

namespace emberlink::python::bind {

namespace detail {

void raise_wrong_length(PyObject* o, const char* name, std::size_t size) {
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return;
  raise_argument_error(name, "expected a sequence of " + std::to_string(size) + " items, got " + std::to_string(n));
}

}  // namespace detail

PyMethodDef* join_tables(std::initializer_list<std::span<const PyMethodDef>> tables) {
  // Type objects keep pointers into their method table for as long as they live: the process.
  auto* joined = new std::vector<PyMethodDef>();
  for (std::span<const PyMethodDef> table : tables) {
    for (const PyMethodDef& row : table) {
      if (row.ml_name != nullptr) joined->push_back(row);
    }
  }
  joined->push_back({nullptr, nullptr, 0, nullptr});
  return joined->data();
}

}  // namespace emberlink::python::bind
