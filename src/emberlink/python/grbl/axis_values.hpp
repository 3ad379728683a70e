// Offsets and probe positions as Python sees them: a tuple of floats, one per axis in the
// controller's order, so that a three-axis answer gives the 3-tuple it always gave and a
// grblHAL with more axes gives them all.
#pragma once

#include <Python.h>

#include <span>
#include <vector>

#include "grbl/session/events.hpp"
#include "python/bind_convert.hpp"

namespace emberlink::python::grbl {

// One tuple for the values, after the `head` object when one is given (borrowed): new reference,
// or nullptr with an exception set.
PyObject* axis_tuple(std::span<const double> values, PyObject* head = nullptr);

// The result types of the operations that give them.
struct AxisValues {
  std::vector<double> values;
};
struct OffsetsByName {
  ::emberlink::grbl::session::WcsOffsets offsets;
};

}  // namespace emberlink::python::grbl

namespace emberlink::python::bind {

template <>
struct Convert<grbl::AxisValues> {
  static PyObject* to(const grbl::AxisValues& v) { return grbl::axis_tuple(v.values); }
};

// A dict from G54..G59 to the tuple of its offsets.
template <>
struct Convert<grbl::OffsetsByName> {
  static PyObject* to(const grbl::OffsetsByName& v);
};

}  // namespace emberlink::python::bind
