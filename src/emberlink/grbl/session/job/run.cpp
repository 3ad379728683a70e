// Starting jobs: run, run_raw and what every job start does first.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "grbl/errors.hpp"
#include "grbl/gcode.hpp"
#include "grbl/job_estimate.hpp"
#include "grbl/parser_text.hpp"
#include "grbl/session/core.hpp"
#include "grbl/session/job/job_lines.hpp"
#include "grbl/session/job/stall.hpp"
#include "grbl/session/job/stream.hpp"
#include "grbl/session/ops/ops.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace emberlink::grbl::session {

namespace {

namespace targets = emberlink::log::targets;
using types::DeviceStatus;

// How often a job start that waits for earlier lines checks whether the device still owes them.
constexpr std::chrono::seconds kRetireCheck{1};

// A line of a raw program that is a realtime command ("?", "!" or "~") rather than G-code.
bool is_realtime_line(std::string_view line) {
  return line.size() == 1 && (line[0] == '?' || line[0] == '!' || line[0] == '~');
}

}  // namespace

void SessionCore::wake_job() {
  flow_.notify_space_waiters();
  job_.wake().notify_waiters_and_store_one();
}

void SessionCore::end_job_for_lost_link() {
  if (!job_.running()) return;
  job_.record_first_error(SessionError::connection("Serial transport disconnected during job."));
  wake_job();
}

void SessionCore::start_job() {
  job_.set_cancelled(false);
  job_.set_running(true);
  device_.set_held(false);
  job_.set_last_done_op(-1);
  job_.set_error(std::nullopt);
  job_.clear_failed_line();
  link_.clear_unanswered_polls();
  flow_.reset_flow_control();
  device_.forget_restart();

  bool changed = false;
  types::DeviceState copy = device_.update([&](types::DeviceState& st) {
    if (st.error) {
      st.error.reset();
      changed = true;
    }
    if (st.status != DeviceStatus::Run && st.status != DeviceStatus::Alarm) {
      st.status = DeviceStatus::Run;
      changed = true;
    }
    return st;
  });
  if (changed) events_->state_changed(copy);
}

runtime::Task<void> SessionCore::retire_running_job() {
  if (job_.streaming()) {
    // The aborted job ends here, not in a job_finished, and the answers to its last lines
    // belong to nobody's progress.
    job_.set_running(false);
    co_await abort_stream_task();
  }
  // Up to a buffer of lines may still be in the controller: an aborted job's, a cancel's safety
  // commands, a command whose caller gave up. Counting the new job from zero beside them would
  // overrun the buffer and credit their answers to the new job's lines.
  // An alarm the session last saw may be over ("$X" was answered, the report that shows it has
  // not come yet); a job must not fail at its first line on that stale word, so ask the device.
  const bool alarm_seen = device_.status() == DeviceStatus::Alarm;
  if (alarm_seen && transport_->is_open()) (void)co_await job::poll_and_check_idle(*this);
  if (flow_.pending_queue().empty()) co_return;
  // A machine still moving answers in its own time (bounded by stall_timeout_default); an idle
  // one that still owes answers has lost them, and the dwell resynchronises at once.
  const auto deadline = runtime::Clock::now() + SessionConfig::secs(config_.stall_timeout_default);
  for (;;) {
    const auto left = deadline - runtime::Clock::now();
    const auto slice = std::min<runtime::Clock::duration>(std::max(left, runtime::Clock::duration::zero()), kRetireCheck);
    if (!co_await flow_.wait_pending_empty(slice)) co_return;
    if (runtime::Clock::now() >= deadline || co_await job::poll_and_check_idle(*this)) break;
  }
  LOG_WARN(targets::session, "Earlier lines are still unanswered. Attempting G4 P0.01 recovery.");
  (void)co_await job::recover_from_deadlock(*this, true);
}

runtime::Task<void> SessionCore::run(std::string gcode, OpLineMap op_line_map, std::vector<double> op_estimates) {
  auto self = shared_from_this();
  const std::uint64_t cancels = job_.cancels();
  auto lines = job::JobLines::prepare(std::move(gcode), {flow_.rx_buffer_size(), device_.line_rule()});
  if (!lines) {
    refuse_job(lines.error());
    co_return;
  }
  job::JobProgram program{std::move(*lines), job::OpLookup(std::move(op_line_map)), std::move(op_estimates)};
  auto stream = job::stream_gcode(self, std::move(program));
  auto result = co_await stream_as_job(std::move(stream), cancels, true);
  if (!result) LOG_ERROR(targets::session, "Job terminated with unexpected error: {}", result.error().display());
}

runtime::Task<void> SessionCore::run_raw(std::string machine_code) {
  auto self = shared_from_this();
  const std::uint64_t cancels = job_.cancels();
  std::vector<std::string> lines;
  for (std::string_view line : estimate::split_lines(machine_code)) {
    std::string_view trimmed = parser::text::trim(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  std::vector<std::string> gcode;
  for (const auto& line : lines)
    if (!is_realtime_line(line)) gcode.push_back(line);

  // Checked before anything goes out, realtime commands included: a raw program that cannot be
  // streamed whole is not started half.
  if (!gcode.empty()) {
    auto prepared = job::JobLines::prepare(gcode, {flow_.rx_buffer_size(), device_.line_rule()});
    if (!prepared) {
      refuse_job(prepared.error());
      co_return;
    }
  }

  // In the order given: a hold, a resume or a query acts where it stands between the G-code
  // lines, and each is taken by the controller before what follows it (GRBL drops a resume
  // that arrives together with a hold). A run of G-code lines between them streams as a job.
  std::size_t next = 0;
  while (next < lines.size()) {
    if (is_realtime_line(lines[next])) {
      auto sent = co_await ops::start_send_confirmed(self, lines[next].front());
      if (!sent) {
        LOG_ERROR(targets::session, "Realtime command failed: {}", sent.error().display());
        co_return;
      }
      ++next;
      continue;
    }
    std::vector<std::string> run_of_lines;
    while (next < lines.size() && !is_realtime_line(lines[next]))
      run_of_lines.push_back(lines[next++]);
    auto prepared = job::JobLines::prepare(run_of_lines, {flow_.rx_buffer_size(), device_.line_rule()});
    if (!prepared) {
      refuse_job(prepared.error());
      co_return;
    }
    // Built outside the co_await: g++ 12 mishandles temporaries with destructors inside one.
    job::JobProgram program{std::move(*prepared), job::OpLookup({}), {}};
    auto stream = job::stream_gcode(self, std::move(program));
    auto result = co_await stream_as_job(std::move(stream), cancels, false);
    if (!result) {
      LOG_ERROR(targets::session, "Raw G-code terminated with error: {}", result.error().display());
      co_return;
    }
    // A cancel ends the whole program, not only the run of lines it met.
    if (job_.cancels() != cancels) co_return;
  }
}

runtime::Task<Result<void>> SessionCore::stream_as_job(runtime::Task<void> stream, std::uint64_t cancels,
                                                       bool refuse_in_alarm) {
  auto self = shared_from_this();
  auto starting = co_await job_.start_lock().lock();
  co_await retire_running_job();
  {
    // A connect or disconnect that began before this call is over first: the job goes onto the
    // link it leaves, never onto one it is tearing down (one that began later counts as a cancel).
    auto lifecycle = co_await link_.lifecycle_lock().lock();
  }
  // A locked controller answers every motion line with error:9: the job would fail at its first
  // line. (The retirement above asked the device when the alarm it last saw may be over.)
  if (refuse_in_alarm && device_.status() == DeviceStatus::Alarm) {
    const types::DeviceError alarm = device_.alarm().value_or(errors::alarm_code_to_device_error(""));
    refuse_job("the controller is in alarm (" + alarm.title + "); unlock it with $X or home it first");
    co_return Result<void>{};
  }
  // grblHAL would refuse the job's first line with the error of an earlier command; the empty
  // line that ends its lock-out is answered before the job's accounting starts afresh.
  if (device_.take_error_lockout() && transport_->is_open()) (void)co_await execute_interactive_command("");
  // The start happens under the fence of cancel's soft reset, so that a cancel either finds the
  // job started (and ends it) or is seen here: a job that started behind the reset would stream
  // into accounting that the controller's banner then clears. A cancel, connect or disconnect
  // seen only after start_job (whose flags it may have overwritten) ends the job before it began.
  auto fence = co_await job_.reset_fence().lock();
  const auto cancelled_since = [&] {
    if (job_.cancels() == cancels) return false;
    job_.set_running(false);
    LOG_INFO(targets::session, "Job not started: cancelled before it began.");
    return true;
  };
  if (cancelled_since()) co_return Result<void>{};
  start_job();
  if (cancelled_since()) co_return Result<void>{};
  StreamHandle handle = start_streaming_job(std::move(stream));
  fence.unlock();
  starting.unlock();
  co_return co_await join_streaming_job(std::move(handle));
}

void SessionCore::refuse_job(const std::string& reason) {
  const std::string description = "Job refused: " + reason + ".";
  LOG_ERROR(targets::session, "{}", description);
  // Unlike an error during a job, the refusal replaces an earlier error: it answers this call,
  // and a job start would have cleared the earlier one anyway.
  types::DeviceState copy = device_.update([&](types::DeviceState& st) {
    st.error = types::DeviceError::make(-1, "Job Error", description);
    return st;
  });
  events_->state_changed(copy);
}

}  // namespace emberlink::grbl::session
