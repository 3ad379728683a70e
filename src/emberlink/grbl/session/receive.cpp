// The receive path: the one place where controller output is interpreted.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "grbl/errors.hpp"
#include "grbl/parser.hpp"
#include "grbl/parser_text.hpp"
#include "grbl/session/core.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace emberlink::grbl::session {

namespace {

namespace targets = emberlink::log::targets;
using flow::GrblResponse;
using flow::GrblResponseKind;
using types::DeviceStatus;

std::string_view trim(std::string_view s) { return parser::text::trim(s); }

// A line cut short by the link (or a report whose '<' was lost) must not reach the parser, which
// would take half a report as the whole truth about the machine.
bool is_fragmented_status(std::string_view line) {
  if (line.starts_with('<')) return !line.ends_with('>');
  return line.find("Pos:") != std::string_view::npos && line.find('|') != std::string_view::npos;
}

// The code of "error:N" (or "error:N:text"): what stands between the first ':' and the next one.
std::string_view error_code_text(std::string_view line) {
  auto first = line.find(':');
  if (first == std::string_view::npos) return {};
  auto rest = line.substr(first + 1);
  return trim(rest.substr(0, rest.find(':')));
}

bool is_welcome_banner(std::string_view line) { return line.starts_with("Grbl ") || line.starts_with("GrblHAL "); }

// Hard and soft limit: GRBL then waits for a reset it takes only after "Reset to continue".
bool is_limit_alarm(std::string_view code) {
  const auto n = errors::parse_code(code);
  return n && (*n == 1 || *n == 2);
}

// GRBL runs its startup lines ($N0, $N1) after every reset (and after homing) and reports each
// one as ">line:ok" or ">line:error:N". Nobody asked for them: they answer no pending command.
struct StartupLineReport {
  std::string_view line;
  std::optional<std::string_view> error_code;
};

std::optional<StartupLineReport> parse_startup_line_report(std::string_view text) {
  if (!text.starts_with('>')) return std::nullopt;
  if (text.ends_with(":ok")) return StartupLineReport{text.substr(1, text.size() - 4), std::nullopt};
  const auto at = text.rfind(":error:");
  if (at == std::string_view::npos) return std::nullopt;
  return StartupLineReport{text.substr(1, at - 1), trim(text.substr(at + 7))};
}

// The build-info query, whose [OPT:] line is the only one the session believes.
bool is_build_info_query(std::string_view command) {
  command = trim(command);
  return command == "$I" || command == "$i";
}

void adjust_status(types::DeviceState& state, bool job_running, bool hold) {
  // An idle report between two streamed lines is not the end of the job.
  const DeviceStatus reported = state.status;
  if (job_running && state.status == DeviceStatus::Idle) state.status = DeviceStatus::Run;
  if (hold && state.status != DeviceStatus::Alarm) state.status = DeviceStatus::Hold;
  // A sub-state belongs to the word the controller sent.
  if (state.status != reported) state.sub_state.reset();
}

}  // namespace

// GRBL answers every line once and in order, so the place of a response in the stream says whose
// it is. A response of another line (one whose caller gave up, a job line, a dwell) is never
// handed to the request in the slot. A response found where nothing was pending (the accounting
// was reset after the request's line went out) goes to the current request, as it always did,
// unless an answer of this chunk was that request's own: it came after that answer.
std::shared_ptr<RequestShared> SessionCore::request_for(const GrblResponse& response,
                                                        std::span<const std::uint64_t> answered) const {
  if (!response.owner) {
    auto request = requests_.current();
    if (!request || request->done.is_set()) return nullptr;
    return std::find(answered.begin(), answered.end(), request->ticket) == answered.end() ? request : nullptr;
  }
  const std::uint64_t ticket = *response.owner;
  if (ticket == 0) return nullptr;
  std::shared_ptr<RequestShared> request = requests_.with_ticket(ticket);
  return request && !request->done.is_set() ? request : nullptr;
}

void SessionCore::store_device_error(types::DeviceError error) {
  // The first error wins until a job start or connect clears it.
  std::optional<types::DeviceState> stored = device_.store_first_error(std::move(error));
  if (stored) events_->state_changed(*stored);
}

void SessionCore::halt_job(SessionError error) {
  job_.set_error(std::move(error));
  wake_job();  // a streamer blocked on space, or waiting for the last answers, sees it at once
}

// No GRBL build has a receive buffer this small (the smallest, on 328p boards, holds 128 bytes);
// such a size is a misread report, and streaming by it would trickle one short line at a time.
constexpr std::int64_t kSmallestRxBuffer = 16;
// Nor one this large (grblHAL's largest hold a few KiB): streaming by a size the controller does
// not have overruns its buffer and loses the bytes beyond it.
constexpr std::int64_t kLargestRxBuffer = 16 * 1024;

void SessionCore::store_rx_buffer_size(std::int64_t size, bool from_status_report) {
  if (size < kSmallestRxBuffer) {
    LOG_WARN(targets::session, "Ignoring reported RX buffer size of {} bytes: below the {} bytes of any GRBL controller.",
             size, kSmallestRxBuffer);
    return;
  }
  if (size > kLargestRxBuffer) {
    LOG_WARN(targets::session, "Ignoring reported RX buffer size of {} bytes: above the {} bytes of any GRBL controller.",
             size, kLargestRxBuffer);
    return;
  }
  if (from_status_report) {
    LOG_INFO(targets::session, "Detected RX buffer size {} from Bf: status field (device idle, available == total)", size);
    flow_.set_rx_buffer_size(static_cast<std::size_t>(size));
    LOG_INFO(targets::session, "Caching RX buffer size: {} bytes", size);
    events_->config_changed("rx_buffer_size", size);
    return;
  }
  device_.count_size_report();
  LOG_INFO(targets::session, "Caching RX buffer size: {} bytes", size);
  events_->config_changed("rx_buffer_size", size);
  if (config_.rx_buffer_size_override <= 0) flow_.set_rx_buffer_size(static_cast<std::size_t>(size));
}

void SessionCore::handle_status_report(std::string_view line) {
  device_.count_response();

  const std::string_view report = trim(line);
  const bool inches = device_.reports_inches();
  types::DeviceState base;
  types::DeviceState parsed = device_.read([&](const types::DeviceState& s) {
    base = s;
    return parser::parse_state(report, s, inches, true);
  });
  device_.set_last_reported(parsed.status);
  const bool stopping = parsed.status == DeviceStatus::Hold && parsed.sub_state == 1;
  device_.note_report(parsed.status, stopping, parser::parse_overrides(report));
  if (parsed.status != DeviceStatus::Alarm) device_.clear_alarm();

  // An idle controller's free receive bytes are its whole buffer, as long as none of the session's
  // lines sit in it: GRBL and grblHAL report Idle during a dwell with lines queued behind it.
  if (parsed.buffer_rx_available && parsed.status == DeviceStatus::Idle && config_.rx_buffer_size_override <= 0 &&
      flow_.pending_queue().empty()) {
    const std::int64_t v = *parsed.buffer_rx_available;
    if (v > 0 && static_cast<std::uint64_t>(v) != flow_.rx_buffer_size()) store_rx_buffer_size(v, true);
  }

  const bool job = job_.running();
  const bool held = device_.held();
  adjust_status(parsed, job, held);

  bool changed = false;
  bool status_changed = false;
  device_.update([&](types::DeviceState& s) {
    // Another writer (a job start clearing the error, an answer storing one) got in between:
    // apply the report to what is stored now rather than undo that write.
    if (!(s == base)) {
      parsed = parser::parse_state(report, s, inches, true);
      adjust_status(parsed, job, held);
    }
    if (s == parsed) return;
    status_changed = s.status != parsed.status;
    s = parsed;
    changed = true;
  });
  if (!changed) return;
  if (status_changed) LOG_DEBUG(targets::session, "Device state changed: {}", types::device_status_display(parsed.status));
  events_->state_changed(parsed);
}

bool SessionCore::handle_line(const GrblResponse& response, std::span<const std::uint64_t> answered) {
  const std::string& line = response.line;
  if (is_fragmented_status(line)) {
    LOG_DEBUG(targets::session, "Ignoring fragmented status report: {}", line);
    return false;
  }
  if (line.starts_with('<')) {
    handle_status_report(line);
    return true;
  }

  if (auto report = parse_startup_line_report(line)) {
    handle_startup_line_report(report->line, report->error_code);
    return false;
  }

  const std::shared_ptr<RequestShared> request = request_for(response, answered);
  if (request) {
    request->add_line(line);
  } else if (response.owner.value_or(0) != 0) {
    LOG_DEBUG(targets::session, "Discarding line {:?} of a command whose caller stopped waiting.", line);
  }

  if (line.size() >= 6 && line.starts_with("ALARM:")) {
    // The alarm is the machine's state from this moment, not from the next status report.
    const std::string_view code = trim(std::string_view(line).substr(6));
    auto error = errors::alarm_code_to_device_error(code, device_.firmware_kind());
    device_.set_alarm(error);
    if (is_limit_alarm(code)) device_.raise_limit_alarm();
    // The job's error goes in before the alarm state: a sender that finds the machine in ALARM
    // must also find why its job halts, or it would end the job as a success.
    const bool halting = job_.running();
    if (halting) job_.set_error(SessionError::device("GRBL ALARM: " + line));
    std::optional<types::DeviceState> changed = device_.update([&](types::DeviceState& s) -> std::optional<types::DeviceState> {
      // The first error wins, except that an alarm replaces an error that is not one.
      const bool stored = !s.error || !errors::is_alarm(*s.error);
      if (stored) s.error = std::move(error);
      if (!stored && s.status == DeviceStatus::Alarm) return std::nullopt;
      s.status = DeviceStatus::Alarm;
      return s;
    });
    if (changed) events_->state_changed(*changed);
    events_->command_status(TransportStatus::Error, line);
    if (halting) {
      LOG_ERROR(targets::session, "GRBL ALARM during job: {}. Halting stream.", line);
      wake_job();
    }
  } else if (line.starts_with("[VER:")) {
    if (auto version = parser::parse_ver(line))
      LOG_INFO(targets::session, "Connected to GRBL version {}", version->version);
  } else if (line.starts_with("[OPT:")) {
    // A zero size is no size: the flow controller would ignore it, and caching it would only
    // make the application remember a useless value. Only the answer to the session's own
    // build-info query is believed: a line that answers nothing may be anybody's.
    const auto opt = parser::parse_opt(line);
    if (auto size = opt ? opt->rx_buffer_size : std::nullopt; size && *size > 0) {
      // grblHAL's ring buffer holds one byte less than the size it reports (its idle "Bf:" says
      // 1023 of 1024); GRBL 1.1's holds the whole size. grblHAL's "[OPT:]" carries the axis count
      // too, and comes before its "[FIRMWARE:]" line.
      const bool hal = opt->axes.has_value() || device_.firmware_kind() == types::FirmwareKind::GrblHal;
      if (hal && *size > 1) *size -= 1;
      if (request && is_build_info_query(request->command))
        store_rx_buffer_size(*size, false);
      else
        LOG_WARN(targets::session, "Ignoring RX buffer size {} from a build-info line the session did not ask for: {}",
                 *size, line);
    }
  } else if (is_welcome_banner(line)) {
    LOG_DEBUG(targets::session, "Received Grbl welcome message: {}", line);
    if (parser::is_grblhal_line(line)) device_.note_hal_banner();
    device_.clear_error_lockout();  // a reset ends grblHAL's lock-out
    return true;
  } else if (job_.running()) {
    LOG_WARN(targets::session, "Unexpected device line during job: {}", line);
  } else {
    LOG_DEBUG(targets::session, "Received informational line: {}", line);
  }
  if (trim(line) == "[MSG:Reset to continue]") device_.limit_reset_heard();
  return false;
}

void SessionCore::handle_startup_line_report(std::string_view line, std::optional<std::string_view> error_code) {
  if (!error_code) {
    LOG_INFO(targets::session, "Startup line ran: {}", line);
    return;
  }
  LOG_WARN(targets::session, "Startup line failed: {} (error:{})", line, *error_code);
  store_device_error(errors::error_code_to_device_error(*error_code, device_.firmware_kind()));
}

void SessionCore::handle_error_answer(const GrblResponse& response) {
  const std::string& line = response.line;
  device_.count_response();
  const types::FirmwareKind kind = device_.firmware_kind();
  store_device_error(errors::error_code_to_device_error(error_code_text(line), kind));
  if (kind == types::FirmwareKind::GrblHal) device_.note_error_lockout();

  if (auto request = request_for(response, {})) {
    request->add_line(line);
    events_->command_status(TransportStatus::Error, line);
    request->done.set();
  } else if (response.owner.value_or(0) != 0 && response.command) {
    LOG_DEBUG(targets::session, "Discarding late answer {:?} to {:?}: its caller stopped waiting.", line,
              response.command->command);
  }
  // Only the answer to one of the job's own lines is the job's error: a command written between
  // them (a read of the offsets or the settings, refused with error:8 while the machine moves)
  // has its caller, who got the answer above. An answer found where nothing was pending may be a
  // job line's whose entry a recovery cleared, and still halts.
  const bool answers_job_line = response.owner.value_or(0) == 0;
  if (job_.running() && answers_job_line) {
    if (response.job_line) job_.record_failed_line(*response.job_line);
    // The lines behind the failed one were in the controller's buffer already: grblHAL answers
    // each with the error again (its lock-out), GRBL 1.1 with errors of their own. The job
    // failed at the first; the rest say nothing new.
    if (job_.has_error()) {
      LOG_DEBUG(targets::session, "GRBL error after the job's first: {}", line);
      return;
    }
    events_->command_status(TransportStatus::Error, line);
    LOG_ERROR(targets::session, "GRBL error during job: {}. Halting stream.", line);
    halt_job(SessionError::device("GRBL error: " + line));
  }
}

void SessionCore::handle_ok_answer(const GrblResponse& response) {
  device_.count_response();

  if (auto request = request_for(response, {})) {
    request->add_line("ok");
    events_->command_status(TransportStatus::Idle, std::nullopt);
    LOG_DEBUG(targets::session, "Command {:?} completed with 'ok'", request->command);
    request->done.set();
  } else if (response.owner.value_or(0) != 0 && response.command) {
    LOG_DEBUG(targets::session, "Discarding late answer \"ok\" to {:?}: its caller stopped waiting.",
              response.command->command);
  }

  if (!job_.running() || !response.command || !response.command->op_index) return;
  // From the line that failed the job on, nothing is progress: neither that line nor the ones
  // answered after it.
  if (const auto failed = job_.failed_line(); failed && !(response.job_line && *response.job_line < *failed)) return;
  // Ops that produced no device line of their own are reported with the next acknowledged line,
  // so progress never skips one. The range is claimed under the lock and reported after it.
  const std::int64_t k = *response.command->op_index;
  const std::int64_t first = job_.claim_done_ops(k);
  for (std::int64_t i = first; i <= k; ++i) {
    LOG_DEBUG(targets::session, "Firing on_command_done for op_index {}", i);
    events_->command_done(i);
  }
}

void SessionCore::handle_rx(std::span<const std::uint8_t> bytes) {
  DeliveryBatch batch(*events_);  // the chunk's events and progress reach the application in one hand-over
  auto responses = flow_.parse_incoming(bytes);
  // The lines that the chunk's answers answered: a line after one of them is not that line's.
  std::vector<std::uint64_t> answered;
  for (const auto& response : responses)
    if (response.kind != GrblResponseKind::Line && response.owner) answered.push_back(*response.owner);
  // Lines before answers: a status report that came with an answer is applied to the state
  // before the answer completes its request.
  bool handshake_answered = false;
  const GrblResponse* banner = nullptr;
  for (const auto& response : responses) {
    if (response.kind != GrblResponseKind::Line) continue;
    handshake_answered |= handle_line(response, answered);
    if (banner == nullptr && is_welcome_banner(response.line)) banner = &response;
  }
  for (const auto& response : responses) {
    if (response.kind == GrblResponseKind::Error) handle_error_answer(response);
    else if (response.kind == GrblResponseKind::Ok) handle_ok_answer(response);
  }
  // After the answers: one that came before the banner in the same chunk was still answered.
  if (banner != nullptr) {
    // The late banner of cancel's reset: what cancel wrote since reached the restarted
    // controller (or was lost in its restart), and its entries stay (DeviceTracker::expect_restart).
    const bool written_ahead = device_.take_written_ahead() && !job_.running();
    if (!written_ahead) handle_controller_reset(banner->line);
    device_.end_limit_alarm();
    device_.restarted().set();  // after the accounting was cleared: cancel waits for this
  }
  // A status report, or the banner of a controller that was just reset (often by the port
  // opening), answers the handshake. Told only now that the whole chunk is applied: a handshake
  // woken by a banner whose reset is still to come would write the build-info query into
  // accounting that the reset then clears, and its answer would be credited to a later line.
  if (handshake_answered) device_.status_seen().set();
  flow_.flush_notifications();
}

}  // namespace emberlink::grbl::session
