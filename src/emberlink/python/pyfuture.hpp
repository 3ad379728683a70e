// The future bridge: every asynchronous method returns an asyncio future at once, its operation
// runs on the runtime's workers, and the future is completed on the event-loop thread.
//
// Rules:
//  - A future that is already done (cancelled by its caller, most often) is never completed
//    again: the completion checks on the loop thread, where nobody else can change the future
//    meanwhile, so no InvalidStateError ever reaches the loop's exception handler.
//  - Cancelling the future acts on the operation as its OnCancel says; the outcome of an
//    operation whose future was cancelled is dropped without touching the interpreter.
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "runtime/task.hpp"

namespace emberlink::python::pyfuture {

// What an operation hands back once it has ended. Called on a worker thread inside a GilSection:
// returns the future's result (a new reference) or nullptr with the Python exception set that
// the future is to raise. Holds no Python objects itself, so it may be dropped on any thread.
using Completion = std::move_only_function<PyObject*()>;
using Operation = ::emberlink::runtime::Task<Completion>;

// What cancelling the future does to its operation (on the loop thread, when asyncio reports
// the cancellation). The default aborts the operation where it waits: a command that is still
// queued is never written, one already written has its answer discarded.
struct OnCancel {
  // Abort the operation; false lets it run to its end (disconnect, cancel).
  bool abort = true;
  // Spawned once the operation has ended (aborted or not): the session's cancel for a job, its
  // disconnect for a connect. Holds no Python objects.
  std::move_only_function<::emberlink::runtime::Task<void>()> then;

  static OnCancel run_to_end() { return OnCancel{false, nullptr}; }
};

// Python thread, lock held. Creates a future on the running loop and spawns the bridge task that
// runs `operation` and completes the future through loop.call_soon_threadsafe. The task runs on
// runtime loop `runtime_loop` when given (the loop of the session it operates on, so that the
// operation never crosses threads), else on the next loop in turn. Returns the
// future (new reference), or nullptr with an exception set (no running loop: the RuntimeError of
// asyncio.get_running_loop); in that case the operation is discarded without having run. Once
// the runtime has been shut down the operation is discarded too, and the future comes back
// already failed with RuntimeError instead of never completing.
PyObject* spawn_future(Operation operation, OnCancel on_cancel = {},
                       std::optional<std::size_t> runtime_loop = std::nullopt);
// The same, for operations with a first step that must happen in call order: `start` runs on
// the Python thread once the future exists (so never without a running loop, and never after
// the runtime has shut down) and returns the operation to spawn.
PyObject* spawn_future(std::move_only_function<Operation()> start, OnCancel on_cancel = {},
                       std::optional<std::size_t> runtime_loop = std::nullopt);

// Completions for the common outcomes.
Completion none_result();
// Raises `type(message)`; the exception object is created only when the completion runs.
// `type` must be a built-in exception class (they live for the whole process).
Completion raise_error(PyObject* type, std::string message);

}  // namespace emberlink::python::pyfuture
