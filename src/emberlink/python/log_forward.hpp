// Log records handed to Python's `logging`: the engine's threads queue them without the
// interpreter lock, and one Python thread of the module's own ("emberlink-log") passes them to
// `logging.getLogger(target)`, the target written with dots (emberlink.grbl.session).
//
// Rules:
//  - No worker ever waits for the interpreter lock for a record: queueing takes a short lock
//    of its own and wakes the thread. The queue is bounded; records beyond the bound are counted
//    and reported as one warning once the thread catches up.
//  - The thread is started by the first init_logging(python_logging=True) (never at import)
//    and stopped by the atexit hook, which delivers what is still queued.
#pragma once

#include <Python.h>

#include <string_view>

#include "log/log.hpp"

namespace emberlink::python::log_forward {

// The bridge's record consumer: any thread, never blocks on the interpreter.
void consume(::emberlink::log::Level level, std::string_view target, std::string_view message);

// Starts the forwarding thread unless it runs. Interpreter thread, lock held; -1 with an
// exception set when the thread cannot be started.
int start();

// Stops the thread and delivers the records still queued on the calling thread. Interpreter
// thread, lock held (released while the thread finishes). Idempotent.
void stop() noexcept;

// "emberlink::grbl::session" -> "emberlink.grbl.session".
std::string logger_name(std::string_view target);

}  // namespace emberlink::python::log_forward
