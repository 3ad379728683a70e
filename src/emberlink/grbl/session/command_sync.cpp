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
// The job's stall handling (job/stall.cpp) asks the same question of a poll but answers it
// differently on purpose: during a job a held machine counts as idle and the deadlock recovery
// resets the accounting before its dwell, as the job's rules say. Both judge a completely free
// receive buffer through DeviceTracker::reports_buffer_empty.
#include <algorithm>

#include "grbl/session/core.hpp"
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
// than a 10 ms dwell, a USB adapter's latency timer and the answer's way back take.
constexpr std::chrono::milliseconds kAnswerSlice{5};
constexpr std::chrono::milliseconds kQuietMin{30};
constexpr std::chrono::milliseconds kQuietMax{150};
}  // namespace

runtime::Task<bool> SessionCore::settle_unanswered_lines(runtime::Clock::duration wait) {
  auto self = shared_from_this();
  if (!co_await flow_.wait_pending_empty(wait)) co_return true;
  if (!co_await poll_device_idle()) co_return false;
  co_return co_await resync_with_dwell();
}

// One status query and its report. Idle (or desynchronised, as the stall handling judges it) only
// on a report that came in answer: the last known state of a silent device says nothing. Lines
// that a late restart banner left in doubt count too: the device may be locked after its reset
// and never report Idle, and the dwell behind them tells whether their bytes were lost.
runtime::Task<bool> SessionCore::poll_device_idle() {
  auto self = shared_from_this();
  if (!transport_->is_open()) co_return false;
  device_.set_last_reported(DeviceStatus::Unknown);
  const std::uint64_t before = device_.responses();
  auto written = co_await transport_->write(
      std::span(reinterpret_cast<const std::uint8_t*>(kStatusQuery), 1));
  if (!written) co_return false;
  const auto limit = SessionConfig::secs(config_.poll_response_interval) * std::max<std::uint32_t>(config_.poll_response_attempts, 1);
  const auto deadline = runtime::Clock::now() + limit;
  while (device_.last_reported() == DeviceStatus::Unknown && runtime::Clock::now() < deadline)
    co_await runtime::sleep_for(kPollCheck);
  if (device_.responses() == before || device_.last_reported() == DeviceStatus::Unknown) {
    LOG_DEBUG(targets::session, "No status report in answer to the poll for unanswered commands.");
    co_return false;
  }
  const bool in_doubt = device_.take_doubt();
  if (flow_.pending_queue().empty() || in_doubt) co_return true;  // empty: answered meanwhile
  // Unlike the job's stall handling, a held machine does not count: its lines wait for the
  // resume, and a dwell behind them would wait as well.
  if (device_.status() == DeviceStatus::Idle || device_.last_reported() == DeviceStatus::Idle) co_return true;
  co_return device_.reports_buffer_empty(flow_.rx_buffer_size());
}

runtime::Task<bool> SessionCore::resync_with_dwell() {
  auto self = shared_from_this();
  if (flow_.pending_queue().empty()) co_return true;  // the answers came during the poll
  LOG_WARN(targets::session,
           "Device is idle with {} command(s) unanswered. Sending G4 P0.01 to find out whether their answers were lost.",
           flow_.pending_queue().size());
  // Counted before the write: the dwell's answer may be in before the wait below begins.
  std::size_t outstanding = flow_.pending_queue().size() + 1;
  auto sent = co_await send_command_bytes(kResyncDwell);
  if (!sent) {
    LOG_WARN(targets::session, "Resynchronisation failed: {}", sent.error().display());
    co_return false;
  }
  const auto written_at = runtime::Clock::now();
  const auto deadline = written_at + SessionConfig::secs(config_.command_timeout);
  std::optional<runtime::Clock::time_point> last_answer;
  runtime::Clock::duration quiet = kQuietMax;
  for (;;) {
    if (!co_await flow_.wait_pending_empty(kAnswerSlice)) {
      LOG_INFO(targets::session, "Every unanswered command was answered; in step with the device again.");
      co_return true;
    }
    const auto now = runtime::Clock::now();
    if (const std::size_t left = flow_.pending_queue().size(); left != outstanding) {
      if (!last_answer)
        quiet = std::clamp<runtime::Clock::duration>(2 * (now - written_at) + kQuietMin, kQuietMin, kQuietMax);
      outstanding = left;
      last_answer = now;
    } else if (last_answer && now - *last_answer >= quiet) {
      // The dwell's own answer was the last one: the ones still counted were lost.
      LOG_WARN(targets::session, "The answers to {} command(s) were lost. Resetting the host's accounting.",
               outstanding);
      flow_.reset_flow_control();
      co_return true;
    }
    if (now >= deadline) {
      LOG_WARN(targets::session, "No answer to G4 P0.01 in time: the device is still busy.");
      co_return false;
    }
  }
}

}  // namespace emberlink::grbl::session
