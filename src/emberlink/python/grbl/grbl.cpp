/*
 * Fills the module object it is given: docstring and export list first, then the session class,
 * the mock transport class and the planning functions, and last the two child modules, "types" and
 * "parser". Each child is created empty, filled by its own register_module and only then attached
 * to the parent. The steps run in a fixed sequence, and the first one that fails ends the
 * registration with -1, leaving on the parent whatever was added before it.
 */
#include "python/grbl/grbl.hpp"

#include "python/grbl/mock.hpp"
#include "python/grbl/planning.hpp"
#include "python/grbl/session.hpp"
#include "python/pyutil.hpp"

namespace emberlink::python::grbl {
namespace {

constexpr const char* kDoc =
    "GRBL device drivers: sessions, transports, value types and protocol parsers.\n"
    "\n"
    "The central type is GrblSession: it owns the connection lifecycle (handshake, status polling, "
    "reconnect), interactive commands, and job streaming with character-counting flow control, "
    "stall detection and deadlock recovery. Dialects remain data owned by Embervale: resolved "
    "command templates are passed into the session.\n";

// Adds a submodule under the part of its __name__ after the last dot.
int add_submodule(PyObject* parent, PyObject* child) {
  const char* full = PyModule_GetName(child);
  if (!full) return -1;
  // A name without a dot, such as "parser", is used whole; "a.b.types" would be attached as
  // "types".
  std::string_view name(full);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return module_add(parent, std::string(name).c_str(), child);
}

}  // namespace

int register_module(PyObject* module) {
  PyRef doc = PyRef::steal(PyUnicode_FromString(kDoc));
  if (!doc || PyObject_SetAttrString(module, "__doc__", doc.get()) < 0) return -1;
  // "parser" is attached below but is not in this list, so it is reached by attribute or explicit
  // import.
  if (module_set_all(module, {"GrblSession", "MockTransport", "estimate_job", "resume_program", "types"}) < 0) return -1;
  if (session::add_grbl_session(module) < 0) return -1;
  if (mock::add_mock_transport(module) < 0) return -1;
  if (planning::add_planning_functions(module) < 0) return -1;

  PyRef types = PyRef::steal(PyModule_New("types"));
  if (!types || types::register_module(types.get()) < 0) return -1;
  if (add_submodule(module, types.get()) < 0) return -1;

  PyRef parser = PyRef::steal(PyModule_New("parser"));
  if (!parser || parser::register_module(parser.get()) < 0) return -1;
  return add_submodule(module, parser.get());
}

}  // namespace emberlink::python::grbl
