#include "python/module.hpp"

#include "python/grbl/grbl.hpp"
#include "python/log_bridge.hpp"
#include "python/pyutil.hpp"
#include "python/shutdown.hpp"

namespace emberlink::python {
namespace {

int exec_module(PyObject* module) {
  return guarded([&] { return register_module(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "emberlink",  // m_name
    "",           // m_doc: empty by design, the submodules carry the documentation
    0,            // no per-module state
    nullptr,      // no method table: everything is added by the execution step
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

// atexit keeps the only reference to the hook, so it cannot be reached as a module attribute.
int register_shutdown_hook(PyObject* module) {
  PyRef name = PyRef::steal(PyUnicode_FromString("emberlink"));
  if (!name) return -1;
  PyRef hook = PyRef::steal(PyCFunction_NewEx(shutdown_runtime_def(), module, name.get()));
  if (!hook) return -1;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef result = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return result ? 0 : -1;
}

}  // namespace

int add_functions(PyObject* module, PyMethodDef* defs) {
  PyRef module_name = PyRef::steal(PyObject_GetAttrString(module, "__name__"));
  if (!module_name) return -1;
  for (PyMethodDef* def = defs; def->ml_name != nullptr; ++def) {
    PyRef fn = PyRef::steal(PyCFunction_NewEx(def, nullptr, module_name.get()));
    if (!fn || module_add(module, def->ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

int register_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "emberlink: the execution step needs a module object");
    return -1;
  }
  if (add_functions(module, init_logging_def()) < 0) return -1;
  PyRef grbl = PyRef::steal(PyModule_New("grbl"));
  if (!grbl || grbl::register_module(grbl.get()) < 0) return -1;
  if (module_add(module, "grbl", grbl.get()) < 0) return -1;
  return register_shutdown_hook(module);
}

}  // namespace emberlink::python

PyMODINIT_FUNC PyInit_emberlink(void) { return PyModuleDef_Init(&emberlink::python::module_def); }
