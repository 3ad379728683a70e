/*
 * Decides what a job does when answers stop coming, and carries out the recovery. A timed-out wait
 * for room or for the last answers leads to a status poll, whose result separates a busy machine,
 * a silent one, an alarm and a lost answer. In the last case the host's accounting is cleared, a
 * dwell is sent and its answer awaited. The outcome travels through shared state: the link's count
 * of unanswered polls, the device's last report, the job's error and the flow controller's
 * accounting.
 */
#include "grbl/session/job/stall.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "grbl/parser_text.hpp"
#include "grbl/session/internal.hpp"
#include "grbl/session/job/job_wait.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/time.hpp"

namespace emberlink::grbl::session::job {

namespace {

namespace targets = emberlink::log::targets;
using types::DeviceStatus;
using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 1> kStatusQuery{'?'};
constexpr auto kSimpleSpaceWait = 10s;
constexpr auto kRecoveryAnswerWait = 30s;

// The guard lives until the coroutine ends, so the lock covers the write too. The link is tested
// after the lock is obtained because it may have closed during that wait.
runtime::Task<Result<void>> write_status_query(SessionCore& s, bool take_lock) {
  std::optional<runtime::AsyncMutex::Guard> guard;
  if (take_lock) guard.emplace(co_await Parts::requests(s).command_lock().lock());
  if (!Parts::transport(s).is_open()) co_return std::unexpected(SessionError::connection(kNotConnected));
  auto written = co_await Parts::transport(s).write(kStatusQuery);
  co_return detail::from_transport_result(written);
}

}  // namespace

namespace {
// A feed hold the session asked for stops the controller from draining its buffer: the bytes the
// host counts are really there, and forgetting them would overrun the buffer once it resumes.
bool held_by_us(const SessionCore& s) { return Parts::device(s).held(); }
}  // namespace

runtime::Task<bool> on_buffer_stall(SessionCore& s, std::size_t bytes) {
  if (Parts::job(s).cancelled()) co_return false;
  // The poll comes first and runs even during a hold, since the checks below depend on the count
  // and status it updates. Our own hold then overrules an idle answer.
  const bool idle = co_await poll_and_check_idle(s, false) && !held_by_us(s);
  // Tested before the alarm and idle checks, because the status of a silent device is stale. With
  // a limit of 3, the third silent poll in a row ends the job; a response in between starts the
  // count again at zero.
  if (Parts::link(s).unanswered_polls() >= Parts::config(s).unanswered_poll_limit) {
    mark_device_unresponsive(s);
    co_return false;
  }
  if (Parts::device(s).status() == DeviceStatus::Alarm) {
    Parts::job(s).record_first_error(SessionError::device("Machine entered ALARM state during job."));
    co_return false;
  }
  // Switching detection off disables just the recovery: silence and alarms have already been
  // handled above, so they still end the job.
  if (!Parts::config(s).deadlock_detection) {
    LOG_DEBUG(targets::session, "Buffer stall timed out (deadlock detection disabled). Retrying.");
    co_return true;
  }
  if (!idle) {
    LOG_INFO(targets::session,
             "Timeout waiting for buffer space (machine not IDLE). This is normal during slow moves. Retrying.");
    co_return true;
  }
  // Answers may have arrived while the poll was waiting. Recovering then would throw away correct
  // accounting for lines the controller still holds.
  if (!Parts::flow(s).needs_space(bytes)) {
    LOG_INFO(targets::session, "Buffer freed during status poll. Continuing streaming.");
    co_return true;
  }
  LOG_WARN(targets::session, "Deadlock detected during streaming. Attempting G4 P0.01 recovery.");
  co_await recover_from_deadlock(s, false);
  if (Parts::flow(s).needs_space(bytes)) {
    LOG_ERROR(targets::session, "Recovery failed: buffer still full.");
    co_return false;
  }
  co_return true;
}

// Each round gets the full timeout again, so a long final move can take many rounds. The loop ends
// through the answers or a stop reason, not through a total time limit.
runtime::Task<void> drain_pending_acks(SessionCore& s, runtime::Clock::duration timeout) {
  for (;;) {
    if (Parts::flow(s).all_answered()) co_return;
    const JobControl& job = Parts::job(s);
    if (job.has_error() || Parts::device(s).status() == DeviceStatus::Alarm || job.cancelled()) co_return;
    const WaitEnd end = co_await wait_unless_stopped(
        s, [&s](runtime::Clock::duration left) { return Parts::flow(s).wait_all_answered(left); }, timeout);
    if (end == WaitEnd::Ready) {
      LOG_DEBUG(targets::session, "All 'ok' responses received.");
      co_return;
    }
    if (end == WaitEnd::Stopped) {
      // A link that went down while the last answers were outstanding ends the job as a lost
      // link, also when the connection loop has not reported it yet.
      if (job_stop(s) == JobStop::LinkDown)
        Parts::job(s).record_first_error(SessionError::connection("Serial transport disconnected during job."));
      co_return;
    }
    const bool idle = co_await poll_and_check_idle(s, true) && !held_by_us(s);
    if (Parts::link(s).unanswered_polls() >= Parts::config(s).unanswered_poll_limit) {
      mark_device_unresponsive(s);
      co_return;
    }
    if (!idle) {
      LOG_WARN(targets::session, "Timeout waiting for acks (machine not IDLE). Retrying.");
      continue;
    }
    // The poll window gives late answers time to arrive, so the queue is looked at again before a
    // recovery is started for nothing.
    if (Parts::flow(s).pending_queue().empty()) {
      LOG_INFO(targets::session, "Pending acks resolved during status poll.");
      co_return;
    }
    LOG_WARN(targets::session, "Deadlock detected at end of job. Attempting G4 P0.01 recovery.");
    // The lock is taken here because this wait runs without it. Afterwards the loop starts over,
    // so the accounting and the stop conditions are tested afresh.
    co_await recover_from_deadlock(s, true);
  }
}

runtime::Task<bool> poll_and_check_idle(SessionCore& s, bool take_lock) {
  DeviceTracker& device = Parts::device(s);
  const SessionConfig& config = Parts::config(s);
  // Cleared before the query goes out, so that the wait below ends on a report received from now
  // on and not on one left from an earlier poll.
  device.set_last_reported(DeviceStatus::Unknown);
  const std::uint64_t before = device.responses();
  const std::uint32_t limit = config.unanswered_poll_limit;

  auto sent = co_await write_status_query(s, take_lock);
  if (!sent) {
    const std::uint32_t n = Parts::link(s).count_unanswered_poll();
    LOG_DEBUG(targets::session, "Failed to send status poll: {} ({}/{} unanswered).", sent.error().display(), n, limit);
    co_return false;
  }

  const auto interval = SessionConfig::secs(config.poll_response_interval);
  // Sleeps in short steps to return soon after a report. With an interval of 0.1 s and 5 attempts,
  // a silent device costs about 0.5 s.
  for (std::uint32_t attempt = 0; attempt < config.poll_response_attempts; ++attempt) {
    co_await runtime::sleep_for(interval);
    if (device.last_reported() != DeviceStatus::Unknown) break;
  }

  // Any answer in the window shows the device is alive, whether this poll provoked it or not.
  if (device.responses() > before) {
    Parts::link(s).clear_unanswered_polls();
  } else {
    const std::uint32_t n = Parts::link(s).count_unanswered_poll();
    LOG_DEBUG(targets::session, "No response to status poll ({}/{} unanswered).", n, limit);
  }
  co_return is_grbl_idle_or_desynced(s);
}

// The tracked status counts just when it is idle, whereas the last report also counts when it is a
// hold. The buffer test catches a controller that reports itself empty while the host may still be
// counting bytes. Callers that must respect a hold of our own check it separately.
bool is_grbl_idle_or_desynced(const SessionCore& s) {
  const DeviceTracker& device = Parts::device(s);
  if (device.status() == DeviceStatus::Idle) return true;
  const DeviceStatus last = device.last_reported();
  if (last == DeviceStatus::Idle || last == DeviceStatus::Hold) return true;
  return device.reports_buffer_empty(Parts::flow(s).rx_buffer_size());
}

// The error is set before the wake-up, so a woken wait finds a reason to stop when it tests
// job_stop; the other order could send it back to waiting.
void mark_device_unresponsive(SessionCore& s) {
  LOG_ERROR(targets::session, "No response to {} consecutive status polls. Assuming the device stopped responding.",
            Parts::link(s).unanswered_polls());
  Parts::job(s).set_error(SessionError::device("Device stopped responding during job (no reply to status polls)."));
  s.wake_job();
}

runtime::Task<void> recover_from_deadlock(SessionCore& s, bool take_lock) {
  if (!Parts::transport(s).is_open()) {
    LOG_WARN(targets::session, "Cannot recover: transport disconnected.");
    co_return;
  }
  LOG_INFO(targets::session, "Deadlock recovery: sending G4 P0.01 to drain planner.");
  {
    // When taken here, the lock covers the reset and the dwell together, so no other holder can
    // slip a line between them. It is released before the long wait for the answer.
    std::optional<runtime::AsyncMutex::Guard> guard;
    if (take_lock) guard.emplace(co_await Parts::requests(s).command_lock().lock());
    // Must precede the dwell: send_gcode_simple first waits for room, and a count that is still
    // full would make it time out instead of sending.
    Parts::flow(s).reset_flow_control();
    auto sent = co_await send_gcode_simple(s, kRecoveryDwell);
    if (!sent) LOG_WARN(targets::session, "Deadlock recovery failed: {}", sent.error().display());
  }
  // True means the wait gave up, so this branch is the timeout. Both outcomes go on to the reset
  // below.
  if (co_await Parts::flow(s).wait_pending_empty(kRecoveryAnswerWait)) {
    LOG_WARN(targets::session,
             "Deadlock recovery: timed out waiting for acks after G4 P0.01. Resetting host buffers.");
  } else {
    LOG_INFO(targets::session, "Deadlock recovery: all pending acks received.");
  }
  Parts::flow(s).reset();
}

runtime::Task<Result<void>> send_gcode_simple(SessionCore& s, std::string_view text) {
  if (co_await Parts::flow(s).wait_for_space(text.size(), kSimpleSpaceWait))
    co_return std::unexpected(SessionError::buffer_stall("timed out waiting for buffer space"));
  const std::string command = parser::text::decode_utf8_lossy(text);
  // Entered before the write, so an answer that comes back quickly already finds its entry. The
  // charge is the size of the raw bytes, 9 for the dwell, and not that of the decoded text, since
  // replacing invalid bytes can change the length.
  Parts::flow(s).track_command(text.size(), std::nullopt, parser::text::trim_end(command));
  auto written = co_await Parts::transport(s).write(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  co_return detail::from_transport_result(written);
}

}  // namespace emberlink::grbl::session::job
