// _progress_probe: a bench-only extension module that fires job-progress notices through the
// module's own event delivery (the binding objects emberlink is linked from, in a module of
// their own) from a runtime worker, the way the receive path does for every acknowledged line.
// It lets the event benchmark measure how progress notices are batched into drains without a
// streaming job.
#include <Python.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "python/grbl/events.hpp"
#include "python/pyutil.hpp"
#include "python/runtime.hpp"
#include "runtime/task.hpp"

namespace {

namespace pyrt = emberlink::python::runtime;
using emberlink::python::grbl::events::PyEvents;

emberlink::runtime::Task<void> fire(std::shared_ptr<PyEvents> events, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) events->command_done(i);
  co_return;
}

// burst(progress_callback, count): from inside a running loop; returns at once. The notices
// 0..count-1 reach progress_callback on this loop.
PyObject* burst(PyObject*, PyObject* args) {
  return emberlink::python::guarded([&]() -> PyObject* {
    PyObject* callback = nullptr;
    long long count = 0;
    if (!PyArg_ParseTuple(args, "OL:burst", &callback, &count)) return nullptr;
    emberlink::runtime::Runtime* rt = pyrt::handle();
    if (rt == nullptr || emberlink::python::grbl::events::ensure_drainer_type() < 0) return nullptr;
    auto events = PyEvents::create(Py_None);
    if (events->capture_loop() < 0) return nullptr;
    events->set_progress_callback(pyrt::AnyThreadRef::borrow(callback));
    emberlink::runtime::spawn(*rt, fire(std::move(events), count));
    Py_RETURN_NONE;
  });
}

PyObject* shutdown(PyObject*, PyObject*) {
  pyrt::shutdown_from_interpreter();
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"burst", burst, METH_VARARGS, "burst(progress_callback, count)"},
    {"shutdown", shutdown, METH_NOARGS, "shutdown(): stop this module's runtime (call before exit)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_progress_probe", nullptr, 0, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__progress_probe(void) { return PyModule_Create(&module_def); }
