#include "python/module.hpp"

#include <string>
#include <utility>
#include <vector>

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

#ifndef EMBERLINK_VERSION
#define EMBERLINK_VERSION "0+unknown"
#endif

constexpr const char* kDoc =
    "Native driver for GRBL 1.1 and grblHAL CNC and laser controllers.\n"
    "\n"
    "The submodule grbl holds the device session GrblSession, the in-memory MockTransport for tests, "
    "the value types (grbl.types) and the protocol parsers (grbl.parser). init_logging sends the "
    "module's diagnostics to standard error, a log file or Python's logging.\n";

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "emberlink",  // m_name
    kDoc,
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

// The submodules also under their dotted names in sys.modules, so that the import statements the
// type stubs allow (`import emberlink.grbl`, `from emberlink.grbl.types import DeviceState`) run
// as well as they type-check; each entry is the very object reached as an attribute. The last
// step of the import, so that a failed import leaves no entry behind.
int register_submodules(PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  const char* top = PyModule_GetName(module);
  if (modules == nullptr || top == nullptr) return -1;
  PyRef grbl = PyRef::steal(PyObject_GetAttrString(module, "grbl"));
  if (!grbl) return -1;
  const std::string base = std::string(top) + ".grbl";
  std::vector<std::pair<std::string, PyRef>> entries;
  entries.emplace_back(base, grbl);
  for (const char* child : {"types", "parser"}) {
    PyRef sub = PyRef::steal(PyObject_GetAttrString(grbl.get(), child));
    if (!sub) return -1;
    entries.emplace_back(base + "." + child, std::move(sub));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (PyDict_SetItemString(modules, entries[i].first.c_str(), entries[i].second.get()) < 0) {
      PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
      PyErr_Fetch(&type, &value, &tb);
      for (std::size_t j = 0; j < i; ++j) {
        if (PyDict_DelItemString(modules, entries[j].first.c_str()) < 0) PyErr_Clear();
      }
      PyErr_Restore(type, value, tb);
      return -1;
    }
  }
  return 0;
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
  // An attribute, not a name of __all__: `from emberlink import *` brings no version along.
  if (PyModule_AddStringConstant(module, "__version__", EMBERLINK_VERSION) < 0) return -1;
  PyRef grbl = PyRef::steal(PyModule_New("grbl"));
  if (!grbl || grbl::register_module(grbl.get()) < 0) return -1;
  if (module_add(module, "grbl", grbl.get()) < 0) return -1;
  if (register_shutdown_hook(module) < 0) return -1;
  return register_submodules(module);
}

}  // namespace emberlink::python

PyMODINIT_FUNC PyInit_emberlink(void) { return PyModuleDef_Init(&emberlink::python::module_def); }
