/*
 * Decides what a job does when the controller's answers fail to come, both while a line waits for
 * room and after the last line is out. The waits share one pattern: poll_and_check_idle refreshes
 * the state and the link's count of unanswered polls, device_gave_up turns too long a silence into
 * a job error, and only then is the state judged. A pause or a busy machine leads to more waiting,
 * while an idle one that still owes answers goes to recover_from_deadlock. At the end of a job,
 * drain_pending_acks deals with the answers and wait_machine_idle with the motion that may outlast
 * them.
 */
#include "grbl/session/job/stall.hpp"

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

constexpr auto kSimpleSpaceWait = 10s;
constexpr auto kRecoveryAnswerWait = 30s;

// A paused controller keeps its lines and answers them once it runs again: waiting is all there
// is to do, and the stall time-out only brings the next look at its state.
void log_pause(const SessionCore& s) {
  // The device's own word comes first, because the status can also be set by the host, as
  // start_job does when it writes Run.
  const DeviceStatus reported = Parts::device(s).last_reported();
  const DeviceStatus status = reported != DeviceStatus::Unknown ? reported : Parts::device(s).status();
  LOG_INFO(targets::session, "Controller paused ({}); waiting for it to resume.", types::device_status_display(status));
}

// True once the count of unanswered polls reaches the limit: with a limit of 3, the third silent
// poll in a row ends the job, since an answered poll clears the count.
bool device_gave_up(SessionCore& s) {
  if (Parts::link(s).unanswered_polls() < Parts::config(s).unanswered_poll_limit) return false;
  mark_device_unresponsive(s);
  return true;
}

}  // namespace

// The tests run from the most final reason to the least: cancel, silence and alarm give the line
// up, a pause or a busy machine waits again, and only an idle controller without room is
// resynchronised. Moving the recovery up would send a dwell to a machine that is merely slow or
// paused.
runtime::Task<bool> on_buffer_stall(SessionCore& s, std::size_t bytes) {
  if (Parts::job(s).cancelled()) co_return false;
  const bool idle = co_await poll_and_check_idle(s);
  if (device_gave_up(s)) co_return false;
  if (Parts::device(s).status() == DeviceStatus::Alarm) {
    Parts::job(s).record_first_error(SessionError::device("Machine entered ALARM state during job."));
    co_return false;
  }
  if (s.controller_paused()) {
    log_pause(s);
    co_return true;
  }
  if (!Parts::config(s).deadlock_detection) {
    LOG_DEBUG(targets::session, "Buffer stall timed out (deadlock detection disabled). Retrying.");
    co_return true;
  }
  if (!idle) {
    LOG_INFO(targets::session,
             "Timeout waiting for buffer space (machine not IDLE). This is normal during slow moves. Retrying.");
    co_return true;
  }
  // Answers may have arrived while the poll was waiting, and then there is nothing left to
  // recover.
  if (!Parts::flow(s).needs_space(bytes)) {
    LOG_INFO(targets::session, "Buffer freed during status poll. Continuing streaming.");
    co_return true;
  }
  LOG_WARN(targets::session, "Deadlock detected during streaming. Attempting G4 P0.01 recovery.");
  // The lock is not taken here because the caller already holds it; locking again would wait
  // forever.
  const SessionCore::Resync resync = co_await recover_from_deadlock(s, false);
  // Still busy: the dwell stays counted and its answer (or the lines' own) frees the room later.
  if (resync == SessionCore::Resync::Failed || (resync != SessionCore::Resync::Busy && Parts::flow(s).needs_space(bytes))) {
    LOG_ERROR(targets::session, "Recovery failed: buffer still full.");
    co_return false;
  }
  co_return true;
}

// Each pass allows the full `timeout` again, so it sets how often the controller's state is looked
// at, not how long the drain may last.
runtime::Task<void> drain_pending_acks(SessionCore& s, runtime::Clock::duration timeout) {
  for (;;) {
    if (Parts::flow(s).all_answered()) co_return;
    const JobControl& job = Parts::job(s);
    if (job.has_error() || Parts::device(s).status() == DeviceStatus::Alarm || job.cancelled()) co_return;
    // Gets the time left rather than the whole timeout, because a wake-up without a stop reason
    // restarts the flow wait.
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
    // Reached only when the wait timed out; the ready and stopped cases have returned above.
    const bool idle = co_await poll_and_check_idle(s);
    if (device_gave_up(s)) co_return;
    if (s.controller_paused()) {
      log_pause(s);
      continue;
    }
    if (!idle) {
      LOG_WARN(targets::session, "Timeout waiting for acks (machine not IDLE). Retrying.");
      continue;
    }
    if (Parts::flow(s).pending_queue().empty()) {
      LOG_INFO(targets::session, "Pending acks resolved during status poll.");
      co_return;
    }
    LOG_WARN(targets::session, "Deadlock detected at end of job. Attempting G4 P0.01 recovery.");
    // However it ends, the loop looks again: only answers, or a resynchronisation that accounted
    // for every line, end the wait as a success.
    (void)co_await recover_from_deadlock(s, true);
  }
}

// The last answer does not mean the last move is done, so this polls until a report shows that
// nothing is left to move. A stop reason is looked for at the top of each round and again just
// before sleeping.
runtime::Task<void> wait_machine_idle(SessionCore& s) {
  const auto interval = detail::loop_interval(Parts::config(s).status_poll_interval);
  bool announced = false;
  for (;;) {
    if (job_stop(s) != JobStop::None) {
      if (job_stop(s) == JobStop::LinkDown)
        Parts::job(s).record_first_error(SessionError::connection("Serial transport disconnected during job."));
      co_return;
    }
    if (Parts::device(s).status() == DeviceStatus::Alarm) co_return;
    (void)co_await poll_and_check_idle(s);
    if (device_gave_up(s)) co_return;
    // Taken from the last report instead of status(), which start_job may have set to Run on the
    // host's side.
    const DeviceStatus reported = Parts::device(s).last_reported();
    // Check mode runs no motion, and a machine put to sleep ($SLP) stays asleep until a reset:
    // either way nothing is left to move.
    if (reported == DeviceStatus::Idle || reported == DeviceStatus::Check || reported == DeviceStatus::Sleep) co_return;
    if (!announced) {
      LOG_DEBUG(targets::session, "All lines answered. Waiting for the machine to finish its moves.");
      announced = true;
    }
    // Registered before the stop reasons are tested again, so that a wake-up arriving between the
    // test and the wait is not missed.
    auto waiter = Parts::job(s).wake().prepare();
    // Goes back to the top of the loop, where a lost link is also recorded as the job's error.
    if (job_stop(s) != JobStop::None) continue;
    (void)co_await waiter.wait_until(runtime::Clock::now() + interval);
  }
}

// The result says whether a recovery makes sense, not whether the device is alive: without a
// report it rests on the last known state and can still be true. That is why the callers that act
// on it look at device_gave_up first.
runtime::Task<bool> poll_and_check_idle(SessionCore& s) {
  const std::uint32_t limit = Parts::config(s).unanswered_poll_limit;
  const SessionCore::StatusPoll poll = co_await s.poll_status();
  // A poll that could not be written counts like one without a reply, and the false keeps the
  // caller from starting a recovery over a link that just failed.
  if (poll.write_error) {
    const std::uint32_t n = Parts::link(s).count_unanswered_poll();
    LOG_DEBUG(targets::session, "Failed to send status poll: {} ({}/{} unanswered).", poll.write_error->display(), n, limit);
    co_return false;
  }
  // Any answer in the window shows the device is alive, whether this poll provoked it or not.
  if (poll.answered) {
    Parts::link(s).clear_unanswered_polls();
  } else {
    const std::uint32_t n = Parts::link(s).count_unanswered_poll();
    LOG_DEBUG(targets::session, "No response to status poll ({}/{} unanswered).", n, limit);
  }
  co_return s.idle_or_out_of_step();
}

void mark_device_unresponsive(SessionCore& s) {
  LOG_ERROR(targets::session, "No response to {} consecutive status polls. Assuming the device stopped responding.",
            Parts::link(s).unanswered_polls());
  // Set before the wake-up, because the woken waits test job_stop again and would go back to sleep
  // if they found no error yet.
  Parts::job(s).set_error(SessionError::device("Device stopped responding during job (no reply to status polls)."));
  s.wake_job();
}

runtime::Task<SessionCore::Resync> recover_from_deadlock(SessionCore& s, bool take_lock) {
  if (!Parts::transport(s).is_open()) {
    LOG_WARN(targets::session, "Cannot recover: transport disconnected.");
    co_return SessionCore::Resync::Failed;
  }
  LOG_INFO(targets::session, "Deadlock recovery: sending G4 P0.01 to drain planner.");
  // Lives until the function returns, so with `take_lock` the command lock is held for the whole
  // resynchronisation and not just for sending the dwell.
  std::optional<runtime::AsyncMutex::Guard> guard;
  if (take_lock) guard.emplace(co_await Parts::requests(s).command_lock().lock());
  const SessionCore::Resync resync = co_await s.resync_with_dwell(kRecoveryAnswerWait);
  switch (resync) {
    case SessionCore::Resync::InStep: LOG_INFO(targets::session, "Deadlock recovery: all pending acks received."); break;
    case SessionCore::Resync::AnswersLost:
      LOG_INFO(targets::session, "Deadlock recovery: the lines before G4 P0.01 are done; their lost answers are accounted for.");
      break;
    case SessionCore::Resync::Busy:
      LOG_WARN(targets::session, "Deadlock recovery: timed out waiting for acks after G4 P0.01. Waiting on.");
      break;
    case SessionCore::Resync::Failed: break;
  }
  co_return resync;
}

// `text` is a view that is still read after the waits, so the caller keeps its bytes alive until
// the task has finished.
runtime::Task<Result<void>> send_gcode_simple(SessionCore& s, std::string_view text) {
  // The flow wait answers true when it gave up, so this is the time-out branch; nothing has been
  // counted or written by then.
  if (co_await Parts::flow(s).wait_for_space(text.size(), kSimpleSpaceWait))
    co_return std::unexpected(SessionError::buffer_stall("timed out waiting for buffer space"));
  const std::string command = parser::text::decode_utf8_lossy(text);
  // Counted before the write, so that a quick answer finds its line already in the queue. "G21\n"
  // is charged as 4 bytes, terminator included, but recorded as "G21"; the decoded copy serves
  // only this record, and the original bytes go out.
  Parts::flow(s).track_command(text.size(), std::nullopt, parser::text::trim_end(command));
  auto written = co_await Parts::transport(s).write(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  co_return detail::from_transport_result(written);
}

}  // namespace emberlink::grbl::session::job
