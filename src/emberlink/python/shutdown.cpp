#include "python/shutdown.hpp"

#include "python/bind.hpp"
#include "python/log_forward.hpp"
#include "python/pyutil.hpp"
#include "python/runtime.hpp"

namespace emberlink::python {
namespace {

// The records the stopping tasks log still reach logging: its thread stops after the runtime.
void shutdown_runtime() {
  runtime::shutdown_from_interpreter();
  log_forward::stop();
}

// Must outlive every function object made from it, since CPython keeps a pointer to the entry.
PyMethodDef def[] = {
    bind::function<"_shutdown_runtime()",
                   "Tear down the shared task runtime (see `runtime::shutdown`).\n\n"
                   "Called through `atexit` before the interpreter is finalised.",
                   shutdown_runtime>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* shutdown_runtime_def() { return def; }

}  // namespace emberlink::python
