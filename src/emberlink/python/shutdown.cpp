#include "python/shutdown.hpp"

#include <atomic>

namespace emberlink::python {
namespace {

// Until the task runtime exists there is nothing to stop; the flag keeps later work from starting.
std::atomic<bool> shutting_down{false};

PyObject* shutdown_runtime(PyObject*, PyObject*) {
  shutting_down.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

PyMethodDef def[] = {
    {"_shutdown_runtime", shutdown_runtime, METH_NOARGS,
     "_shutdown_runtime()\n--\n\nStop the task runtime; registered with atexit."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* shutdown_runtime_def() { return def; }

}  // namespace emberlink::python
