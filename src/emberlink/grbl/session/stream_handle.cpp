#include "grbl/session/stream_handle.hpp"

#include "grbl/session/core.hpp"

namespace emberlink::grbl::session {

namespace {

// The guard is a parameter, not a local: parameters live in the frame from the start, so done
// is set even when the runtime discards the task before it ever ran.
runtime::Task<void> stream_task_body([[maybe_unused]] StreamGuard guard, runtime::Task<void> job) {
  co_await std::move(job);
}

}  // namespace

StreamHandle SessionCore::start_streaming_job(runtime::Task<void> job) {
  auto done = std::make_shared<StreamDone>();
  runtime::TaskHandle task =
      spawn_here(stream_task_body(StreamGuard(done), std::move(job)), {IN_STREAM_TASK.bind(true)});
  StreamHandle handle{task, done};
  // A handle still in the slot is released without aborting its task.
  job_.store_stream(handle);
  return handle;
}

runtime::Task<Result<void>> SessionCore::join_streaming_job(StreamHandle handle) {
  auto self = shared_from_this();
  const runtime::TaskOutcome outcome = co_await handle.task.join();

  std::optional<StreamHandle> mine = job_.release_stream(handle);
  mine.reset();  // outside the lock
  if (!outcome.ok()) co_return std::unexpected(SessionError::other(outcome.display()));
  co_return Result<void>{};
}

runtime::Task<Result<void>> SessionCore::run_streaming_job(runtime::Task<void> job) {
  auto self = shared_from_this();
  co_return co_await join_streaming_job(start_streaming_job(std::move(job)));
}

runtime::Task<void> SessionCore::abort_stream_task() {
  // The streaming task never waits for itself (a failing job cancels from inside).
  if (in_stream_task()) co_return;
  auto self = shared_from_this();
  std::optional<StreamHandle> handle = job_.take_stream();
  if (!handle || handle->done->is_done()) co_return;
  handle->task.abort();
  co_await handle->done->wait();
}

}  // namespace emberlink::grbl::session
