// Ending requests that can no longer be answered: the controller reset, or the link went away.
#include <vector>

#include "grbl/session/core.hpp"
#include "grbl/session/ops/ops.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace emberlink::grbl::session {

namespace {
namespace targets = emberlink::log::targets;

constexpr const char* kControllerReset = "The controller reset: the command was lost before it was answered.";
}  // namespace

void SessionCore::fail_waiting_requests(const SessionError& error, bool queued_too) {
  std::vector<std::shared_ptr<RequestShared>> waiting = requests_.take_waiting(queued_too);
  for (auto& request : waiting) {
    if (request && request->fail(error))
      LOG_DEBUG(targets::session, "Command {:?} failed: {}", request->command, error.display());
  }
}

void SessionCore::handle_controller_reset(const std::string& banner) {
  // Everything written before the restart is gone from the controller's buffer and will never be
  // answered; waiting for those answers would only run into time-outs, and a stale entry would
  // wedge the exclusive path.
  const bool had_pending = !flow_.pending_queue().empty();
  flow_.reset_flow_control();
  // grblHAL restarts by itself after a failed homing cycle, with ALARM:N and no answer to "$H":
  // the command failed with that alarm, as it does on GRBL 1.1 (ALARM:N, then "ok").
  for (auto& request : requests_.take_waiting(false)) {
    if (!request) continue;
    auto alarm = ops::refusal(request->command, request->lines(), device_.firmware_kind());
    SessionError error = alarm ? std::move(*alarm) : SessionError::connection(kControllerReset);
    if (request->fail(error)) LOG_DEBUG(targets::session, "Command {:?} failed: {}", request->command, error.display());
  }
  if (had_pending) LOG_WARN(targets::session, "Controller reset ({}): the commands in flight were lost.", banner);
  // A reset that the session did not ask for ends the job as a lost link would; the session's
  // own cancel resets on purpose and ends the job itself.
  if (job_.running() && !job_.cancelled()) {
    LOG_ERROR(targets::session, "Controller reset during job: {}. Halting stream.", banner);
    halt_job(SessionError::connection("The controller reset during the job."));
  }
}

}  // namespace emberlink::grbl::session
