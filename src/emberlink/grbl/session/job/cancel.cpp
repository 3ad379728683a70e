// Cancel: soft reset, end of the job, queue clean-up and the safety commands.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grbl/session/core.hpp"
#include "grbl/session/internal.hpp"
#include "grbl/session/job/stall.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/time.hpp"

namespace emberlink::grbl::session {

namespace {
namespace targets = emberlink::log::targets;
constexpr std::array<std::uint8_t, 1> kSoftReset{0x18};
// GRBL 1.1 reset during motion: ALARM:3, then about half a second in which it empties its
// receive buffer as it restarts. Far more than that means the controller is not coming back.
constexpr auto kRestartWait = std::chrono::milliseconds(1000);

}  // namespace

runtime::Task<Result<void>> SessionCore::cancel(bool emergency) {
  auto self = shared_from_this();
  co_return co_await cancel_job(emergency, true);
}

runtime::Task<Result<void>> SessionCore::cancel_job(bool emergency, bool announce_finish) {
  auto self = shared_from_this();
  LOG_DEBUG(targets::session, "Cancel command initiated.");
  // A job start that comes after this cancel waits until the cancel is through, or its lines
  // would follow the soft reset before the controller's banner, whose reset of the accounting
  // then forgets them while the restarted controller still answers them. A start already
  // pending holds the lock; it never starts (see JobControl::cancels), so the cancel does not wait.
  std::optional<runtime::AsyncMutex::Guard> starts_held = job_.start_lock().try_lock();
  // Claims the job's end when it was running (see stream_gcode).
  const bool was_running = job_.begin_cancel();
  // A sender blocked on a full buffer, or the end-of-job wait, sees the cancel at once.
  wake_job();

  if (!transport_->is_open()) co_return std::unexpected(SessionError::connection(kNotConnected));
  LOG_INFO(targets::session, "Sending Soft Reset (Ctrl-X) to device.");
  {
    // Waits at most for one line's write in progress (see reset_fence).
    auto fence = co_await job_.reset_fence().lock();
    // Set again once the receive path has handled the controller's restart banner.
    device_.expect_restart();
    auto written = co_await transport_->write(kSoftReset);
    if (!written) co_return std::unexpected(detail::from_transport_error(written.error()));
  }

  co_await abort_stream_task();

  std::vector<std::weak_ptr<RequestShared>> open = requests_.take_open();
  for (auto& weak : open)
    if (auto request = weak.lock()) request->done.set();
  LOG_DEBUG(targets::session, "Command queue cleared after cancel.");

  flow_.reset();
  LOG_DEBUG(targets::session, "Streaming queue cleared after cancel.");

  co_await send_safety_shutdown(emergency);
  if (was_running && announce_finish) events_->job_finished();
  co_return Result<void>{};
}

runtime::Task<void> SessionCore::send_safety_shutdown(bool emergency) {
  auto self = shared_from_this();
  const dialect::GrblDialect current = dialect();
  std::vector<std::string> commands = current.safety_off_commands;
  if (emergency && current.emergency_stop) commands.push_back(*current.emergency_stop);
  if (commands.empty()) co_return;
  if (!transport_->is_open()) co_return;

  // The controller needs a moment to come back from the soft reset.
  co_await runtime::sleep_for(SessionConfig::secs(config_.safety_shutdown_delay));
  // A command written while the controller restarts is lost and never answered (GRBL 1.1 empties
  // its buffer about half a second after a reset during motion). So the commands wait, within a
  // bound, until the receive path has handled the controller's banner. Past the bound they go
  // anyway (the machine must be made safe), and the banner, when it comes, keeps their entries.
  if (!device_.restarted().is_set()) {
    LOG_DEBUG(targets::session, "Waiting for the controller to restart before the safety commands.");
    if (co_await runtime::with_timeout(device_.restarted().wait(), kRestartWait) == runtime::WaitResult::TimedOut) {
      if (device_.write_ahead_of_restart())
        LOG_DEBUG(targets::session, "No restart banner from the controller; sending the safety commands anyway.");
      else  // the banner is being handled right now: the commands go after it cleared the accounting
        (void)co_await runtime::with_timeout(device_.restarted().wait(), kRestartWait);
    }
  }
  for (const auto& command : commands) {
    if (!transport_->is_open()) co_return;
    auto sent = co_await job::send_gcode_simple(*this, command + "\n");
    if (!sent) LOG_WARN(targets::session, "Safety command '{}' failed: {}", command, sent.error().display());
  }
}

}  // namespace emberlink::grbl::session
