// Cancel: the stop (a feed hold, then the soft reset once the machine is at rest), the reset a
// limit alarm waits for, the end of the job, queue clean-up and the safety commands.
#include <algorithm>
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
using types::DeviceStatus;
constexpr std::array<std::uint8_t, 1> kSoftReset{0x18};
constexpr std::array<std::uint8_t, 1> kFeedHold{'!'};
constexpr std::array<std::uint8_t, 1> kStatusQuery{'?'};
// GRBL 1.1 reset during motion: ALARM:3, then about half a second in which it empties its
// receive buffer as it restarts. Far more than that means the controller is not coming back.
constexpr auto kRestartWait = std::chrono::milliseconds(1000);
// How long a controlled stop waits for the hold to bring the machine to rest before it resets
// anyway: a slow deceleration from a fast move may take longer, and a cancel must not hang.
constexpr auto kHoldWait = std::chrono::milliseconds(2000);
constexpr auto kHoldPoll = std::chrono::milliseconds(50);
// A controller that answers none of the polls within this cannot show that it stopped (it is
// deaf or gone); waiting the whole bound for it would only delay the reset.
constexpr auto kHoldSilence = std::chrono::milliseconds(500);
// GRBL ignores a reset for half a second after ALARM:1 or ALARM:2 (it prints the alarm, waits,
// then "Reset to continue"); past this the reset is taken even if that message was lost.
constexpr auto kLimitResetDelay = std::chrono::milliseconds(600);

}  // namespace

runtime::Task<Result<void>> SessionCore::cancel(bool emergency) {
  auto self = shared_from_this();
  co_return co_await cancel_job(emergency, true, emergency ? StopMode::Immediate : StopMode::Controlled);
}

runtime::Task<Result<void>> SessionCore::cancel_job(bool emergency, bool announce_finish, StopMode mode) {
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
  {
    // Waits at most for one line's write in progress (see reset_fence); no line follows the
    // hold either.
    auto fence = co_await job_.reset_fence().lock();
    // A machine in alarm has stopped already. A controller that stopped answering the job's
    // polls cannot show that a hold stopped it, and the time spent waiting would be its link's.
    const bool stopped_already = device_.status() == DeviceStatus::Alarm || device_.limit_reset_due();
    const bool silent = link_.unanswered_polls() >= std::max<std::uint32_t>(config_.unanswered_poll_limit, 1);
    if (mode == StopMode::Controlled && !stopped_already && !silent) (void)co_await hold_until_at_rest();
    co_await wait_until_limit_reset_heard();
    LOG_INFO(targets::session, "Sending Soft Reset (Ctrl-X) to device.");
    auto written = co_await write_soft_reset();
    if (!written) co_return std::unexpected(written.error());
    // The reset ends any hold, the one set_hold asked for included: the reports must not go on
    // showing one.
    device_.set_held(false);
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

runtime::Task<bool> SessionCore::hold_until_at_rest() {
  auto self = shared_from_this();
  const std::uint64_t before = device_.last_report().seq;
  auto held = co_await transport_->write(kFeedHold);
  if (!held) co_return false;
  LOG_DEBUG(targets::session, "Feed hold sent; waiting for the machine to come to rest before the reset.");
  const auto start = runtime::Clock::now();
  // GRBL reports a status query before it acts on a hold that arrived with it, so the first
  // report after the hold may still show the machine as it was. Hold:0 is only ever reported
  // once the hold has stopped it; Idle (a jog the hold cancelled) counts from the second report.
  std::uint64_t seen = before;
  for (;;) {
    if (!transport_->is_open()) co_return false;
    auto polled = co_await transport_->write(kStatusQuery);
    if (!polled) co_return false;
    co_await runtime::sleep_for(kHoldPoll);
    if (device_.status() == DeviceStatus::Alarm) co_return true;  // an alarm stopped it
    const DeviceTracker::ReportSeen report = device_.last_report();
    if (report.seq != seen) {
      const bool first = seen == before && report.seq == before + 1;
      seen = report.seq;
      switch (report.status) {
        case DeviceStatus::Hold:
          if (!report.stopping) co_return true;  // Hold:0
          break;
        case DeviceStatus::Idle:
          if (!first) co_return true;
          break;
        // Nothing moves in check mode or asleep, and an alarm has stopped the machine already.
        case DeviceStatus::Check:
        case DeviceStatus::Sleep:
        case DeviceStatus::Alarm: co_return true;
        default: break;
      }
    }
    const auto waited = runtime::Clock::now() - start;
    if (seen == before && waited >= kHoldSilence) {
      LOG_WARN(targets::session, "No status report after the feed hold; resetting at once.");
      co_return false;
    }
    if (waited >= kHoldWait) {
      LOG_WARN(targets::session, "The machine did not come to rest within {} s of the feed hold; resetting at once.",
               std::chrono::duration<double>(kHoldWait).count());
      co_return false;
    }
  }
}

runtime::Task<void> SessionCore::wait_until_limit_reset_heard() {
  if (!device_.limit_reset_due()) co_return;
  const auto deadline = device_.limit_alarm_since() + kLimitResetDelay;
  const auto left = deadline - runtime::Clock::now();
  if (left <= runtime::Clock::duration::zero()) co_return;
  LOG_DEBUG(targets::session, "Limit alarm: waiting until the controller takes a reset.");
  (void)co_await runtime::with_timeout(device_.limit_reset_ready().wait(), left);
}

runtime::Task<Result<void>> SessionCore::write_soft_reset() {
  if (device_.claim_limit_reset() == DeviceTracker::LimitClaim::Sent) {
    LOG_DEBUG(targets::session, "The limit alarm's reset went out already.");
    co_return Result<void>{};
  }
  // Set again once the receive path has handled the controller's restart banner.
  device_.expect_restart();
  auto written = co_await transport_->write(kSoftReset);
  if (!written) co_return std::unexpected(detail::from_transport_error(written.error()));
  co_return Result<void>{};
}

runtime::Task<Result<void>> SessionCore::reset_after_limit_alarm() {
  auto self = shared_from_this();
  co_await wait_until_limit_reset_heard();
  auto fence = co_await job_.reset_fence().lock();
  if (!device_.limit_reset_due()) co_return Result<void>{};  // a cancel reset it meanwhile
  LOG_INFO(targets::session, "Limit alarm: resetting the controller so that it answers again; it stays locked until $X or homing.");
  co_return co_await write_soft_reset();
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
