#include "grbl/session/job/stream.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "grbl/session/internal.hpp"
#include "grbl/session/job/job_wait.hpp"
#include "grbl/session/job/stall.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/time.hpp"

namespace emberlink::grbl::session::job {

namespace {

namespace targets = emberlink::log::targets;
using types::DeviceStatus;

constexpr const char* kDisconnectedDuringJob = "Serial transport disconnected during job.";
constexpr std::size_t kProgressLogEvery = 500;

// The error as a developer reads it in a log line: the variant and its quoted message.
std::string debug_form(const SessionError& e) {
  const char* name = "Other";
  switch (e.kind) {
    case SessionError::Kind::Connection: name = "Connection"; break;
    case SessionError::Kind::Timeout: return "Timeout";
    case SessionError::Kind::Device: name = "Device"; break;
    case SessionError::Kind::BufferStall: name = "BufferStall"; break;
    case SessionError::Kind::Other: name = "Other"; break;
    case SessionError::Kind::Argument: name = "Argument"; break;
  }
  std::string out = std::string(name) + "(\"";
  for (char c : e.message) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\")";
}

// Line i as it was sent (comments stripped, without its terminator): the offset of a line is the
// sum of the lengths before it, so this is for the rare look-up, not for the sender.
std::string line_text(const JobLines& lines, std::size_t i) {
  std::size_t offset = 0;
  for (std::size_t k = 0; k < i; ++k) offset += lines.length(k);
  const std::string_view text = lines.text(offset, i);
  return std::string(text.empty() ? text : text.substr(0, text.size() - 1));
}

// How a line's send ended when it did not fail.
enum class Sent { Written, Stopped };

// The line's outcome when the job had to stop before it was written: a link that went down is
// an error of this line even when the connection loop has not recorded it yet.
Result<Sent> stopped(const SessionCore& s) {
  if (job_stop(s) == JobStop::LinkDown && !Parts::job(s).has_error())
    return std::unexpected(SessionError::connection(kDisconnectedDuringJob));
  return Sent::Stopped;
}

// A zero stall time-out (a NaN estimate) must not turn a full buffer into a busy loop.
runtime::Clock::duration at_least_loop_interval(runtime::Clock::duration d) {
  return std::max<runtime::Clock::duration>(d, detail::kMinLoopInterval);
}

// The check before each line, and before each further line of a batch.
bool must_stop_sending(const SessionCore& s) {
  const JobControl& job = Parts::job(s);
  return job.cancelled() || !job.running() || job.has_error() || Parts::device(s).status() == DeviceStatus::Alarm;
}

// However the sender came to stop, a machine in ALARM ends the job as a failure: an alarm seen in
// a status report, or the state of an ALARM line read before its job error, leaves none behind.
void record_alarm(SessionCore& s) {
  const JobControl& job = Parts::job(s);
  if (job.cancelled() || !job.running() || Parts::device(s).status() != DeviceStatus::Alarm) return;
  Parts::job(s).record_first_error(SessionError::device("Machine entered ALARM state during job."));
}

// Where the sender stands in the program: the next line to look at and the offset of its text.
struct Cursor {
  std::size_t line = 0;
  std::size_t offset = 0;
};

// What one write carried: the lines with something to send (blank lines skipped on the way
// count in `next`, not here).
struct Batch {
  Cursor next;
  std::size_t lines = 0;
};

// Sends the line at `at` (not blank) once it has room, and with it the lines after it that fit
// beside the bytes in flight right now, all in one write: one write per line would bound the
// job by the host's system calls rather than by the link. Each line is recorded before the
// write and in order, so that the answers that come back match the lines they answer. Taking
// stops at a line that does not fit, and whenever the job must stop (the check the loop makes
// before each line), so a batch never carries a line the single-line path would have held back.
runtime::Task<Result<Sent>> send_gcode_with_stall(SessionCore& s, JobProgram& program, Cursor at,
                                                  std::optional<std::int64_t> op_index,
                                                  runtime::Clock::duration stall_timeout, Batch& batch) {
  const std::size_t bytes = program.lines.length(at.line);
  auto lock = co_await Parts::requests(s).command_lock().lock();
  if (!Parts::transport(s).is_open()) co_return std::unexpected(SessionError::connection(kDisconnectedDuringJob));

  while (Parts::flow(s).needs_space(bytes)) {
    const WaitEnd end = co_await wait_space_unless_stopped(s, bytes, at_least_loop_interval(stall_timeout));
    if (end == WaitEnd::Ready) break;
    if (end == WaitEnd::Stopped) co_return stopped(s);
    LOG_WARN(targets::session, "Buffer stall: timed out waiting for {} bytes. Invoking recovery callback.", bytes);
    if (!co_await on_buffer_stall(s, bytes))
      co_return std::unexpected(SessionError::buffer_stall(fmt::format("cannot get {} bytes of space", bytes)));
    LOG_INFO(targets::session, "Recovery successful, retrying send.");
  }
  std::optional<runtime::AsyncMutex::Guard> fence = Parts::job(s).reset_fence().try_lock();
  if (!fence) fence.emplace(co_await Parts::job(s).reset_fence().lock());
  // Whatever ended the job while this line waited (or in the same instant as its room) keeps
  // the line off the wire.
  if (job_stop(s) != JobStop::None) co_return stopped(s);

  // Recorded before they are written, so that an answer arriving right after the write finds
  // its line.
  const std::string_view first = program.lines.text(at.offset, at.line);
  Parts::flow(s).track_command(bytes, op_index, first.substr(0, first.size() - 1), 0, at.line);
  std::size_t line = at.line + 1;
  std::size_t offset = at.offset + bytes;
  std::size_t lines = 1;
  for (const std::size_t total = program.lines.total(); line < total; ++line) {
    const std::size_t len = program.lines.length(line);
    if (len == 0) continue;
    if (Parts::flow(s).needs_space(len) || must_stop_sending(s)) break;
    const std::string_view text = program.lines.text(offset, line);
    Parts::flow(s).track_command(len, program.ops.op_of(line), text.substr(0, text.size() - 1), 0, line);
    offset += len;
    ++lines;
  }
  const std::string_view span = program.lines.span(at.offset, offset - at.offset);
  auto written =
      co_await Parts::transport(s).write(std::span(reinterpret_cast<const std::uint8_t*>(span.data()), span.size()));
  if (!written) co_return std::unexpected(detail::from_transport_error(written.error()));
  batch = Batch{Cursor{line, offset}, lines};
  co_return Sent::Written;
}

runtime::Task<Result<void>> stream_gcode_inner(SessionCore& s, JobProgram& program, std::size_t& lines_sent) {
  const std::size_t total = program.lines.total();
  Cursor at;
  while (at.line < total) {
    if (must_stop_sending(s)) {
      LOG_INFO(targets::session, "Job cancelled, errored, or machine in ALARM state. Stopping G-code sending.");
      if (Parts::device(s).status() == DeviceStatus::Alarm)
        Parts::job(s).record_first_error(SessionError::device("Machine entered ALARM state during job."));
      break;
    }
    if (program.lines.length(at.line) == 0) {
      ++at.line;
      continue;
    }
    const std::optional<std::int64_t> op_index = program.ops.op_of(at.line);
    const auto stall_timeout = line_stall_timeout(Parts::config(s), program.estimates, op_index);

    Batch batch;
    auto sent = co_await send_gcode_with_stall(s, program, at, op_index, stall_timeout, batch);
    if (!sent) {
      if (sent.error().kind != SessionError::Kind::BufferStall) co_return std::unexpected(sent.error());
      const std::string message = "Deadlock recovery failed: " + sent.error().message;
      Parts::job(s).record_first_error(SessionError::device(message));
      break;
    }
    if (*sent == Sent::Stopped) break;
    at = batch.next;
    if (Parts::job(s).has_error() || Parts::device(s).status() == DeviceStatus::Alarm) break;
    for (std::size_t k = 0; k < batch.lines; ++k) {
      ++lines_sent;
      if (lines_sent % kProgressLogEvery == 0)
        LOG_DEBUG(targets::session, "Streaming progress: {}/{} lines sent", lines_sent, total);
    }
    co_await runtime::yield_now();
  }

  record_alarm(s);
  if (!Parts::job(s).cancelled() && Parts::job(s).running() && !Parts::job(s).has_error()) {
    LOG_DEBUG(targets::session, "All G-code sent. Waiting for all 'ok' responses.");
    co_await drain_pending_acks(s, SessionConfig::secs(Parts::config(s).stall_timeout_default));
    // "ok" means planned, not moved: the job is done when the machine is (a job that sent
    // nothing moved nothing).
    if (lines_sent > 0 && !Parts::job(s).cancelled() && Parts::job(s).running() && !Parts::job(s).has_error() &&
        Parts::flow(s).all_answered())
      co_await wait_machine_idle(s);
    record_alarm(s);
  }
  std::optional<SessionError> error = Parts::job(s).take_error();
  if (error) co_return std::unexpected(std::move(*error));
  co_return Result<void>{};
}

}  // namespace

runtime::Clock::duration line_stall_timeout(const SessionConfig& config, const std::vector<double>& estimates,
                                            std::optional<std::int64_t> op_index) {
  if (op_index && *op_index >= 0 && static_cast<std::uint64_t>(*op_index) < estimates.size()) {
    const double scaled = estimates[static_cast<std::size_t>(*op_index)] * config.stall_timeout_safety_factor;
    // The limits are checked to be ordered when the session is built; NaN stays NaN (a zero
    // time-out once converted).
    const double clamped = std::isnan(scaled) ? scaled
                                              : std::min(std::max(scaled, config.stall_timeout_min), config.stall_timeout_max);
    return SessionConfig::secs(clamped);
  }
  return SessionConfig::secs(config.stall_timeout_default);
}

runtime::Task<void> stream_gcode(std::shared_ptr<SessionCore> s, JobProgram program) {
  const std::size_t total = program.lines.total();
  LOG_DEBUG(targets::session, "Starting GRBL streaming job with {} lines.", total);
  std::size_t lines_sent = 0;
  Result<void> result = co_await stream_gcode_inner(*s, program, lines_sent);
  JobControl& job = Parts::job(*s);
  DeviceTracker& device = Parts::device(*s);
  SessionEvents& events = Parts::events(*s);

  if (!result && !job.cancelled()) {
    if (const auto line = job.failed_line(); line && *line < total)
      LOG_ERROR(targets::session, "Job failed at line {}: {} ({}).", *line + 1, line_text(program.lines, *line),
                result.error().display());
    LOG_WARN(targets::session, "Job interrupted: {}; calling cancel()", debug_form(result.error()));
    const std::string description = result.error().display();
    std::optional<types::DeviceState> stored =
        device.store_first_error(types::DeviceError::make(-1, "Job Error", description));
    if (stored) events.state_changed(*stored);
    // The emergency cancel of a failed job claims the job, so no job_finished follows.
    auto cancelled = co_await s->cancel_job(true, false);
    if (!cancelled) LOG_DEBUG(targets::session, "Cancel after the interrupted job failed: {}", cancelled.error().display());
  }

  const bool machine_idle = device.last_reported() == DeviceStatus::Idle;
  device.set_last_reported(DeviceStatus::Unknown);
  // Whoever clears the running flag first owns the job's end: this task, or a cancel from outside
  // (which then announces job_finished itself), so the event comes exactly once.
  const bool owned = job.claim_end();
  device.set_held(false);
  const bool cancelled = job.cancelled();
  // The Idle report that ended the job was shown as Run while the job ran; the machine has
  // stopped, and the application hears so before it hears that the job finished.
  if (result && !cancelled && owned && machine_idle) {
    auto idle = device.update([](types::DeviceState& st) -> std::optional<types::DeviceState> {
      if (st.status != DeviceStatus::Run) return std::nullopt;
      st.status = DeviceStatus::Idle;
      return st;
    });
    if (idle) events.state_changed(*idle);
  }
  if (!result) {
    if (owned && cancelled) events.job_finished();
    LOG_DEBUG(targets::session, "G-code streaming aborted at line {}/{}.", lines_sent, total);
  } else if (!cancelled && owned) {
    events.job_finished();
    LOG_DEBUG(targets::session, "G-code streaming finished successfully ({}/{} lines).", lines_sent, total);
  } else {
    // Cancelled, or ended by the session (a connect, a disconnect, the job that replaced it).
    if (owned) events.job_finished();
    LOG_DEBUG(targets::session, "G-code streaming cancelled at line {}/{}.", lines_sent, total);
  }
}

}  // namespace emberlink::grbl::session::job
