// Getting the exclusive and queued paths back in step with the controller after lost answers.
//
// Outside a job, lines still unanswered when a command is due are either answered late (a dwell,
// a probe or a slow report that outlasted its caller) or were answered on a wire that lost the
// answer. A late answer comes in order and only needs waiting for; a lost one never comes, and
// its pending entry would otherwise take the next command's answer, and hold up every later
// exclusive command. A busy device is still working through the lines. An idle one is either
// done with them (the answers were lost) or in a dwell (GRBL reports Idle while it dwells), and
// a short dwell written behind them tells which: its answer comes only after every line before
// it. When it is released with the rest, everything was answered in order; when the answers stop
// with its entry still pending, the missing ones were lost and the accounting starts afresh.
//
// The job's stall handling (job/stall.cpp) asks the same questions through the same poll and
// recovers with the same dwell: there, once the dwell's answer is in, the job lines that the
// reset clears have been executed and are reported as done, so that progress reaches every op.
// Neither path counts a paused controller (a hold, a door, M0) as idle: its lines wait for the
// resume, and a dwell behind them would wait as well.
#include <algorithm>

#include "grbl/session/core.hpp"
#include "grbl/session/internal.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/time.hpp"

namespace emberlink::grbl::session {

namespace {
namespace targets = emberlink::log::targets;
using types::DeviceStatus;

constexpr char kStatusQuery[] = "?";
constexpr char kResyncDwell[] = "G4 P0.01\n";
// The poll's answer is watched this often, so a prompt report ends the wait promptly.
constexpr std::chrono::milliseconds kPollCheck{5};
// How often the resynchronising dwell's wait looks at the answers. After an answer the device
// counts as fallen quiet once twice the first answer's round trip (the dwell's own, when the
// others were lost) and a margin have passed without another, within these bounds: far longer
// than a 10 ms dwell, a USB adapter's latency timer and the answer's way back take. A network
// board's answers can lag by most of a second and still all come: calling them lost would
// credit their late answers to the lines written next, and overfill the controller.
constexpr std::chrono::milliseconds kAnswerSlice{5};
constexpr std::chrono::milliseconds kQuietMin{30};
constexpr std::chrono::milliseconds kQuietMax{2000};
constexpr std::ptrdiff_t kResyncDwellsAtMost = 2;
}  // namespace

runtime::Task<bool> SessionCore::settle_unanswered_lines(runtime::Clock::duration wait) {
  auto self = shared_from_this();
  if (!co_await flow_.wait_pending_empty(wait)) co_return true;
  if (!co_await poll_device_idle()) co_return false;
  const Resync resync = co_await resync_with_dwell(SessionConfig::secs(config_.command_timeout));
  co_return resync == Resync::InStep || resync == Resync::AnswersLost;
}

// The job's lines are answered as the machine works through them, or the job ends and clears
// them; but one whose answer was lost would hold this command, and the job's sender waiting
// behind it for command_lock, for ever. The stall handling cannot help: the sender never gets
// to wait for room.
runtime::Task<void> SessionCore::settle_job_lines() {
  auto self = shared_from_this();
  const auto slice = detail::loop_interval(config_.stall_timeout_default);
  while (co_await flow_.wait_pending_empty(slice)) {
    if (!transport_->is_open() || !job_.running() || controller_paused()) continue;
    if (co_await poll_device_idle()) (void)co_await resync_with_dwell(SessionConfig::secs(config_.command_timeout));
  }
}

runtime::Task<SessionCore::StatusPoll> SessionCore::poll_status() {
  auto self = shared_from_this();
  StatusPoll poll;
  device_.set_last_reported(DeviceStatus::Unknown);
  const std::uint64_t before = device_.responses();
  if (!transport_->is_open()) {
    poll.write_error = SessionError::connection(kNotConnected);
    co_return poll;
  }
  auto written = co_await transport_->write(
      std::span(reinterpret_cast<const std::uint8_t*>(kStatusQuery), 1));
  if (!written) {
    poll.write_error = detail::from_transport_error(written.error());
    co_return poll;
  }
  const auto limit = SessionConfig::secs(config_.poll_response_interval) * std::max<std::uint32_t>(config_.poll_response_attempts, 1);
  const auto deadline = runtime::Clock::now() + limit;
  while (device_.last_reported() == DeviceStatus::Unknown && runtime::Clock::now() < deadline)
    co_await runtime::sleep_for(kPollCheck);
  poll.answered = device_.responses() > before;
  poll.reported = device_.last_reported() != DeviceStatus::Unknown;
  co_return poll;
}

namespace {
bool is_pause(DeviceStatus status) {
  return status == DeviceStatus::Hold || status == DeviceStatus::Door || status == DeviceStatus::Tool;
}
}  // namespace

bool SessionCore::controller_paused() const {
  if (device_.held()) return true;
  const DeviceStatus reported = device_.last_reported();
  return is_pause(reported != DeviceStatus::Unknown ? reported : device_.status());
}

bool SessionCore::idle_or_out_of_step() const {
  if (controller_paused()) return false;
  if (device_.status() == DeviceStatus::Idle || device_.last_reported() == DeviceStatus::Idle) return true;
  return device_.reports_buffer_empty(flow_.rx_buffer_size());
}

// Idle (or desynchronised) only on a report that came in answer: the last known state of a
// silent device says nothing. Lines that a late restart banner left in doubt count too: the
// device may be locked after its reset and never report Idle, and the dwell behind them tells
// whether their bytes were lost.
runtime::Task<bool> SessionCore::poll_device_idle() {
  auto self = shared_from_this();
  const StatusPoll poll = co_await poll_status();
  if (poll.write_error) co_return false;
  if (!poll.answered || !poll.reported) {
    LOG_DEBUG(targets::session, "No status report in answer to the poll for unanswered commands.");
    co_return false;
  }
  const bool in_doubt = device_.take_doubt();
  if (flow_.pending_queue().empty() || in_doubt) co_return true;  // empty: answered meanwhile
  co_return idle_or_out_of_step();
}

namespace {
bool is_resync_dwell(const flow::PendingCommand& p) {
  return p.ticket == 0 && !p.job_line && p.command == std::string_view(kResyncDwell, sizeof kResyncDwell - 2);
}
}  // namespace

runtime::Task<SessionCore::Resync> SessionCore::resync_with_dwell(runtime::Clock::duration wait) {
  auto self = shared_from_this();
  const std::vector<flow::PendingCommand> pending = flow_.pending_queue();
  if (pending.empty()) co_return Resync::InStep;  // the answers came during the poll
  // Counted before the write: the dwell's answer may be in before the wait below begins.
  std::size_t outstanding = pending.size();
  // A dwell of an earlier call still unanswered is either still waiting behind a busy planner or
  // was itself answered on a wire that lost the answer; a second one settles the latter, more
  // would only fill the buffer of a busy machine.
  if (std::count_if(pending.begin(), pending.end(), is_resync_dwell) < kResyncDwellsAtMost) {
    LOG_WARN(targets::session,
             "Device is idle with {} command(s) unanswered. Sending G4 P0.01 to find out whether their answers were lost.",
             pending.size());
    // Written behind the unanswered lines without waiting for room: the host's count says the
    // buffer is full, but a device that is idle has taken and run every line it received.
    const std::string_view dwell(kResyncDwell, sizeof kResyncDwell - 1);
    flow_.track_command(dwell.size(), std::nullopt, dwell.substr(0, dwell.size() - 1));
    auto written = co_await transport_->write(std::span(reinterpret_cast<const std::uint8_t*>(dwell.data()), dwell.size()));
    if (!written) {
      LOG_WARN(targets::session, "Resynchronisation failed: {}", detail::from_transport_error(written.error()).display());
      co_return Resync::Failed;
    }
    ++outstanding;
  }
  const auto written_at = runtime::Clock::now();
  const auto deadline = written_at + wait;
  std::optional<runtime::Clock::time_point> last_answer;
  runtime::Clock::duration quiet = kQuietMax;
  for (;;) {
    if (!co_await flow_.wait_pending_empty(kAnswerSlice)) {
      LOG_INFO(targets::session, "Every unanswered command was answered; in step with the device again.");
      co_return Resync::InStep;
    }
    const auto now = runtime::Clock::now();
    if (const std::size_t left = flow_.pending_queue().size(); left != outstanding) {
      if (!last_answer)
        quiet = std::clamp<runtime::Clock::duration>(2 * (now - written_at) + kQuietMin, kQuietMin, kQuietMax);
      outstanding = left;
      last_answer = now;
    } else if (last_answer && now - *last_answer >= quiet) {
      // The dwell's own answer was the last one: the ones still counted were lost, and every
      // line before the dwell has been run.
      LOG_WARN(targets::session, "The answers to {} command(s) were lost. Resetting the host's accounting.",
               outstanding);
      credit_cleared_lines(flow_.reset_flow_control());
      co_return Resync::AnswersLost;
    }
    if (now >= deadline) {
      LOG_WARN(targets::session, "No answer to G4 P0.01 in time: the device is still busy.");
      co_return Resync::Busy;
    }
  }
}

// Ops that produced no answer of their own are reported up to the last cleared line's, once
// each, as the receive path reports them; a failed job reports no more progress.
void SessionCore::credit_cleared_lines(const std::vector<flow::PendingCommand>& cleared) {
  if (!job_.running() || job_.failed_line()) return;
  std::optional<std::int64_t> last;
  for (const auto& entry : cleared)
    if (entry.job_line && entry.op_index) last = std::max(last.value_or(*entry.op_index), *entry.op_index);
  if (!last) return;
  DeliveryBatch batch(*events_);  // the ops reach the application in one hand-over
  for (std::int64_t i = job_.claim_done_ops_through(*last); i <= *last; ++i) {
    LOG_DEBUG(targets::session, "Firing on_command_done for op_index {}", i);
    events_->command_done(i);
  }
}

}  // namespace emberlink::grbl::session
