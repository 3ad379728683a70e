// emberlink.grbl's module-level job planning functions (estimate_job, resume_program).
#pragma once

#include <Python.h>

namespace emberlink::python::grbl::planning {
int add_planning_functions(PyObject* module);
}  // namespace emberlink::python::grbl::planning
