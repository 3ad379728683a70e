#include "python/shutdown.hpp"

#include "python/pyutil.hpp"
#include "python/runtime.hpp"

namespace emberlink::python {
namespace {

PyObject* shutdown_runtime(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    runtime::shutdown_from_interpreter();
    Py_RETURN_NONE;
  });
}

PyMethodDef def[] = {
    {"_shutdown_runtime", shutdown_runtime, METH_NOARGS,
     "_shutdown_runtime()\n--\n\n"
     "Tear down the shared task runtime (see `runtime::shutdown`).\n\n"
     "Called through `atexit` before the interpreter is finalised."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* shutdown_runtime_def() { return def; }

}  // namespace emberlink::python
