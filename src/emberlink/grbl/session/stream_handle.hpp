// The running job's task, as the session keeps it.
//
// A job runs in a task of its own (the streaming task). The session keeps one StreamHandle in its
// job control (JobControl::stream) so that a new job, cancel and disconnect can abort it and wait
// for its end, and so that the command paths can tell whether a cancelled job's task still exists.
#pragma once

#include <memory>

#include "runtime/event.hpp"
#include "runtime/task.hpp"
#include "runtime/task_local.hpp"

namespace emberlink::grbl::session {

// Says that the streaming task has ended. Shared by the task (through its StreamGuard) and the
// handle. `done` is set once and never cleared.
struct StreamDone {
  runtime::AsyncEvent done;

  bool is_done() const { return done.is_set(); }
  // Returns once `done` is set. Cancel safety: aborting the caller ends the wait, nothing leaks.
  runtime::Task<void> wait() { return done.wait(); }
};

struct StreamHandle {
  runtime::TaskHandle task;
  std::shared_ptr<StreamDone> done;
};

// Owned by the streaming task's frame: its destruction (the job finished, failed or was aborted)
// marks the task as ended and wakes everyone waiting for that.
class StreamGuard {
 public:
  explicit StreamGuard(std::shared_ptr<StreamDone> done) : done_(std::move(done)) {}
  StreamGuard(StreamGuard&& other) noexcept = default;
  StreamGuard& operator=(StreamGuard&&) = delete;
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;
  ~StreamGuard() {
    if (done_) done_->done.set();
  }

 private:
  std::shared_ptr<StreamDone> done_;
};

// True only inside the streaming task (absent, read as false, everywhere else).
inline const runtime::TaskLocal<bool> IN_STREAM_TASK;

inline bool in_stream_task() { return IN_STREAM_TASK.get().value_or(false); }

}  // namespace emberlink::grbl::session
