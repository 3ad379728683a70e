// The running job as the session controls it: its flags, why it must halt, its progress, and the
// streaming task's handle. Private to the session layer.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "grbl/session/error.hpp"
#include "grbl/session/locked.hpp"
#include "grbl/session/stream_handle.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notifier.hpp"

namespace emberlink::grbl::session {

class JobControl {
 public:
  // --- flags (atomics, no lock) -------------------------------------------------------------
  // Whoever clears `running` first owns the job's end (the streaming task, or a cancel from
  // outside, which then announces job_finished itself), so the event comes exactly once.
  bool running() const { return running_.load(); }
  void set_running(bool running) { running_.store(running); }
  // Clears `running`; true for the caller that cleared it.
  bool claim_end() { return running_.exchange(false); }

  // A cancel stands until the next job start, connect or cleanup, or (outside a job) until the
  // first command after the cancelled job's task has ended.
  bool cancelled() const { return cancelled_.load(); }
  void set_cancelled(bool cancelled) { cancelled_.store(cancelled); }
  // Counts the cancel, then sets `cancelled` before it clears `running`: a reader that sees the
  // job as not running also sees it as cancelled. True when this call claimed a running job.
  bool begin_cancel() {
    cancels_.fetch_add(1);
    cancelled_.store(true);
    return running_.exchange(false);
  }
  // Counts cancels, so that a job whose start was still pending when a cancel ran never starts.
  // A connect and a disconnect count as one too: such a start belongs to the link they replace.
  std::uint64_t cancels() const { return cancels_.load(); }
  void count_cancel() { cancels_.fetch_add(1); }
  // A cancelled job blocks queued commands (and its hold) only until the first one issued after
  // its task ended.
  void forget_cancel_of_ended_job() {
    if (running()) return;
    const bool no_job_task = stream_.with([](const std::optional<StreamHandle>& s) { return !s || s->done->is_done(); });
    if (no_job_task) cancelled_.store(false);
  }

  // --- why the running job must halt (first reason wins until the next start) -----------------
  bool has_error() const {
    return error_.with([](const std::optional<SessionError>& e) { return e.has_value(); });
  }
  std::optional<SessionError> error() const { return error_.get(); }
  void set_error(std::optional<SessionError> error) { error_.set(std::move(error)); }
  void record_first_error(SessionError error) {
    error_.with([&](std::optional<SessionError>& e) {
      if (!e) e = std::move(error);
    });
  }
  std::optional<SessionError> take_error() { return error_.take(); }

  // --- progress -----------------------------------------------------------------------------
  // The highest op index given to command_done (-1: none yet).
  std::int64_t last_done_op() const { return last_done_op_.get(); }
  void set_last_done_op(std::int64_t op) { last_done_op_.set(op); }
  // Claims the ops up to `op`: gives the first one not reported yet.
  std::int64_t claim_done_ops(std::int64_t op) {
    return last_done_op_.with([op](std::int64_t& last) { return std::exchange(last, op) + 1; });
  }
  // The same for lines credited without an answer of their own (a resynchronisation): never
  // moves back, so an op already reported is not reported again.
  std::int64_t claim_done_ops_through(std::int64_t op) {
    return last_done_op_.with([op](std::int64_t& last) {
      const std::int64_t first = last + 1;
      last = std::max(last, op);
      return first;
    });
  }

  // --- the line whose answer failed the job (first one wins until the next start) -------------
  // The 0-based index in the job text; from then on no answer is progress.
  std::optional<std::uint64_t> failed_line() const { return failed_line_.get(); }
  void record_failed_line(std::uint64_t line) {
    failed_line_.with([line](std::optional<std::uint64_t>& f) {
      if (!f) f = line;
    });
  }
  void clear_failed_line() { failed_line_.set(std::nullopt); }

  // --- the streaming task -------------------------------------------------------------------
  // At most one handle: a new job's start replaces it (without aborting the old task, which was
  // retired before), the task's join clears its own, cancel and cleanup take it to abort it.
  std::optional<StreamHandle> stream() const { return stream_.get(); }
  void store_stream(StreamHandle handle) { stream_.set(std::move(handle)); }
  std::optional<StreamHandle> take_stream() { return stream_.take(); }
  // Takes the handle out if it is still `mine`.
  std::optional<StreamHandle> release_stream(const StreamHandle& mine) {
    return stream_.with([&](std::optional<StreamHandle>& s) -> std::optional<StreamHandle> {
      if (s && s->done == mine.done) return std::exchange(s, std::nullopt);
      return std::nullopt;
    });
  }
  // A job task exists and has not ended.
  bool streaming() const {
    return stream_.with([](const std::optional<StreamHandle>& h) { return h && !h->done->is_done(); });
  }

  // --- waits and fences ---------------------------------------------------------------------
  // Notified by SessionCore::wake_job; the job's waits race their flow-control wait against it.
  runtime::Notifier& wake() { return wake_; }
  // Held by the job's sender from its last stop check through the write of a line, by cancel
  // from its feed hold through the soft reset, and by the poll loop around the reset after a
  // limit alarm: a line is either on the wire before the reset (which discards it) or
  // not written at all, never written behind the reset where its answer would be credited to a
  // later line.
  runtime::AsyncMutex& reset_fence() { return reset_fence_; }
  // Job starts one at a time, from retiring the previous job until the new task is stored.
  runtime::AsyncMutex& start_lock() { return start_lock_; }

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<std::uint64_t> cancels_{0};
  Locked<std::optional<SessionError>> error_;
  Locked<std::int64_t> last_done_op_{-1};
  Locked<std::optional<std::uint64_t>> failed_line_;
  Locked<std::optional<StreamHandle>> stream_;
  runtime::Notifier wake_;
  runtime::AsyncMutex reset_fence_;
  runtime::AsyncMutex start_lock_;
};

}  // namespace emberlink::grbl::session
