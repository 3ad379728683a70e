// The controller's realtime actions: resets, feed hold and resume, jog cancel, the safety door,
// overrides, alarms; and the glue to settings and the state file.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "emulator/controller.hpp"

namespace emberlink::emulator {
namespace {

// These bound the feed and spindle percentages; the rapid override has three fixed values instead.
constexpr int kOverrideMin = 10;
constexpr int kOverrideMax = 200;

// Drops all modal state and loads the first work coordinate system, but keeps the position,
// because a reset does not move the machine.
void reset_parser(GcState& gc, const NonVolatile& nv, const Vec3& position) {
  gc = GcState{};
  gc.coord_system = nv.wcs[0];
  gc.position = position;
}

}  // namespace

bool Controller::realtime(std::uint8_t c) {
  switch (c) {
    case '?':
    case '!':
    case '~': break;
    default:
      if (c < 0x80) return false;
      // Every byte from 0x80 up is a realtime command to GRBL; the unknown ones are thrown away.
      if (c == 0x84 || (c >= 0x90 && c <= 0x97) || (c >= 0x99 && c <= 0x9E) || c == 0xA0) break;
      if (c == 0x85) {
        // Only a jog can be cancelled; at any other time the byte is dropped on arrival.
        if (state_ != MachineState::Jog) return true;
        break;
      }
      if (c == 0xA1) {
        // Mist coolant is a build option that GRBL's default build leaves out.
        if (!mist_coolant()) return true;
        break;
      }
      char buf[64];
      std::snprintf(buf, sizeof buf, "byte 0x%02X is no command and was dropped", c);
      violation(buf);
      return true;
  }
  if (hal() && c >= 0x90) {
    hal_overrides_.push_back(c);
    return true;
  }
  // Frozen by a limit alarm, GRBL acts on nothing but a reset, and the reset clears the flags.
  rt_pending_.set(c);
  return true;
}

void Controller::reset_byte() {
  ++stats_.bytes_received;
  if (restarting()) return lose_in_restart();
  ++stats_.realtime_bytes;
  record_received("\x18");
  if (critical_alarm_) return;  // the limit's own reset is still pending: this one changes nothing
  if (alarm_stall_until_ns_ >= 0) {
    reset_after_stall_ = true;  // heard, but acted on once the alarm has been printed
    return;
  }
  soft_reset(false);
}

void Controller::execute_realtime() {
  if (main_loop_frozen() || (rt_pending_.none() && hal_overrides_.empty())) return;
  // The homing cycle's own loop checks for a reset, the door and its end, nothing else: a status
  // query or a hold waits until the cycle is over (GRBL 1.1 and grblHAL alike).
  if (pending_ && pending_->homing) return;
  const std::bitset<256> commands = std::exchange(rt_pending_, {});
  // In the order of GRBL's protocol_exec_rt_system().
  if (commands.test('?')) emit(status_report());
  const bool stopping = commands.test('!') || commands.test(0x84) || commands.test(0x85);
  if (commands.test(0x85)) jog_cancel();
  if (commands.test('!')) feed_hold();
  if (commands.test(0x84)) safety_door();
  // A cycle start raised together with a hold is dropped, so a resume never undoes the stop
  // that arrived with it.
  if (commands.test('~') && !stopping) cycle_start();
  apply_overrides(commands);
  for (const std::uint8_t c : std::exchange(hal_overrides_, {})) apply_overrides(std::bitset<256>().set(c));
}

std::int64_t Controller::alarm_pause_ns() const {
  using std::chrono::milliseconds;
  return std::chrono::nanoseconds(config_.reset_pause.value_or(hal() ? milliseconds(100) : milliseconds(500))).count();
}

// Tells whether a reset right now would lose steps. A finished hold or a stopped door state does
// not count as moving, so a reset there keeps the position.
bool Controller::moving_state() const {
  switch (state_) {
    case MachineState::Run:
    case MachineState::Jog:
    case MachineState::Home: return true;
    case MachineState::Hold: return !hold_complete_;
    case MachineState::Door: return door_state_ == 2;
    default: return soft_limit_stopping_;
  }
}

void Controller::power_on() {
  const long resets = stats_.resets;  // a power-up is no reset the host asked for
  out_.clear();
  ready_.clear();
  last_release_ns_ = now_ns_;
  silent_ = false;
  // Must come before soft_reset(), which returns at once while a restart is under way.
  reset_until_ns_ = -1;
  motion_.set_position({0, 0, 0});
  probe_position_ = {};
  probe_succeeded_ = false;
  // Power-up with homing enabled: nothing moves until "$H" or "$X".
  state_ = settings_.flag(22) ? MachineState::Alarm : MachineState::Idle;
  // Works from the state_ set just above: Alarm brings the machine up locked, Idle lets it go on
  // to the startup lines. A leftover Run would be taken for an interrupted motion.
  soft_reset(false);
  stats_.resets = resets;
}

void Controller::soft_reset(bool by_fault) {
  (void)by_fault;
  if (reset_until_ns_ >= 0) return;  // already restarting
  ++stats_.resets;
  const bool in_motion = moving_state();
  const bool homing = state_ == MachineState::Home;
  const bool was_alarm = state_ == MachineState::Alarm || state_ == MachineState::Sleep;
  // The line being executed returns as the main loop unwinds, and GRBL answers it "ok".
  const std::optional<long> cut_short = pending_ ? std::optional<long>(pending_->line) : std::nullopt;
  motion_.flush();
  pending_.reset();
  rt_pending_.reset();
  hal_overrides_.clear();
  alarm_stall_until_ns_ = -1;
  critical_alarm_ = reset_after_stall_ = false;
  lost_in_this_restart_ = false;
  hal_kept_ = 0;
  hal_eol_ = 0;
  hal_last_error_ = status::ok;
  hal_report_all_ = true;
  tool_pending_ = tool_in_use_;
  dwell_left_ = homing_left_ = 0;
  rx_.clear();
  line_.clear();
  raw_line_.clear();
  line_bytes_ = 0;
  comment_paren_ = comment_semicolon_ = line_overflow_ = false;
  inflight_ = 0;
  pending_line_bytes_ = 0;
  over_buffer_ = overflowing_ = false;
  spindle_mode_ = 5;
  spindle_rpm_ = 0;
  coolant_ = 0;
  overrides_ = Overrides{};
  jog_cancelling_ = soft_limit_stopping_ = critical_lock_ = false;
  hold_complete_ = false;
  door_state_ = 0;
  silent_ = false;
  reset_parser(gc_, settings_.nv(), motion_.position());
  if (in_motion) {
    // Steps were lost: the position can no longer be trusted. The board restarts, deaf for a
    // moment, and comes back locked.
    raise_alarm(homing ? alarm::homing_fail_reset : alarm::abort_cycle);
    alarm_stall_until_ns_ = -1;  // the restart's own pause covers the alarm's
    reset_until_ns_ = now_ns_ + alarm_pause_ns();
    answer_at_restart_ = cut_short;
    return;
  }
  if (cut_short) answer(*cut_short, status::ok);
  reinit_after_reset(was_alarm);
}

void Controller::finish_reset() {
  reset_until_ns_ = -1;
  rx_.clear();
  if (answer_at_restart_) answer(*std::exchange(answer_at_restart_, std::nullopt), status::ok);
  reinit_after_reset(true);
}

void Controller::reinit_after_reset(bool alarm_lock) {
  wco_counter_ = ovr_counter_ = 0;
  if (hal()) wco_counter_ = 1;  // grblHAL's first report carries the overrides, the next one the WCO
  wco_shown_ = work_offset(gc_);
  emit(banner());
  if (alarm_lock) {
    state_ = MachineState::Alarm;
    emit("[MSG:'$H'|'$X' to unlock]\r\n");
    return;
  }
  state_ = MachineState::Idle;
  if (door_open_) {
    state_ = MachineState::Door;
    door_state_ = 1;
    return;
  }
  run_startup_lines();
}

void Controller::run_startup_lines() {
  for (const auto& line : settings_.nv().startup_lines) {
    if (line.empty()) continue;
    Interpretation r = interpret_line(line, {gc_, settings_.nv(), settings_, mist_coolant()});
    if (r.status == status::ok) {
      for (auto& step : r.steps) {
        if (step.kind == Step::Kind::Line) {
          motion_.push(step.block);
        } else if (step.kind != Step::Kind::Sync && step.kind != Step::Kind::Probe &&
                   step.kind != Step::Kind::Dwell) {
          Pending holder;
          pending_ = std::move(holder);
          run_step(step);
          pending_.reset();
        }
      }
      start_cycle_if_ready();
    }
    emit(">" + line + ":" + (r.status == status::ok ? std::string("ok") : "error:" + std::to_string(r.status)) +
         "\r\n");
  }
}

void Controller::feed_hold() {
  switch (state_) {
    case MachineState::Run:
      state_ = MachineState::Hold;
      // If the machine is still moving, update_motion_state() completes the hold once the feed
      // rate reaches zero.
      hold_complete_ = motion_.feed_rate() == 0.0;
      break;
    case MachineState::Idle:
      state_ = MachineState::Hold;
      hold_complete_ = true;
      break;
    // A jog cannot be held and resumed; a hold simply cancels it.
    case MachineState::Jog: jog_cancel(); break;
    default: break;
  }
}

void Controller::cycle_start() {
  if (state_ == MachineState::Tool) {
    // The operator has put the new tool in: grblHAL reports the state it goes on in.
    tool_in_use_ = tool_pending_;
    tool_changed_ = true;
    state_ = MachineState::Idle;
    start_cycle_if_ready();
    emit(status_report());
    return;
  }
  const bool resumable = (state_ == MachineState::Hold && hold_complete_) ||
                         (state_ == MachineState::Door && door_state_ == 0 && !door_open_);
  if (resumable) {
    if (hal() && state_ == MachineState::Hold) emit("[MSG:]\r\n");  // grblHAL clears its message line
    hold_complete_ = false;
    door_state_ = 0;
    state_ = MachineState::Idle;
    start_cycle_if_ready();
  } else if (state_ == MachineState::Idle) {
    start_cycle_if_ready();
  }
}

void Controller::jog_cancel() {
  if (state_ != MachineState::Jog) return;
  jog_cancelling_ = true;
  // Called at once so that a jog already standing still ends here instead of at the next tick.
  update_motion_state();
}

void Controller::safety_door() {
  if (state_ != MachineState::Alarm && state_ != MachineState::Check) emit("[MSG:Check Door]\r\n");
  switch (state_) {
    case MachineState::Run:
    case MachineState::Jog:
    case MachineState::Hold:
      door_state_ = motion_.feed_rate() > 0.0 ? 2 : (door_open_ ? 1 : 0);
      state_ = MachineState::Door;
      spindle_rpm_ = spindle_mode_ == 5 ? 0 : spindle_rpm_;
      break;
    case MachineState::Idle:
      door_state_ = door_open_ ? 1 : 0;
      state_ = MachineState::Door;
      break;
    default: break;
  }
}

void Controller::set_door_open(bool open) {
  std::unique_lock lock(mutex_);
  door_open_ = open;
  if (open && state_ != MachineState::Door) safety_door();
  // Closing the door only makes the machine ready; it takes '~' to resume. While it is still
  // slowing, state 2 is left alone and door_open_ is read at the stop.
  if (!open && state_ == MachineState::Door && door_state_ == 1) door_state_ = 0;
  flush_output(lock);
}

void Controller::raise_alarm(int code) {
  state_ = MachineState::Alarm;
  ++stats_.alarms;
  emit("ALARM:" + std::to_string(code) + "\r\n");
  // GRBL waits half a second after printing an alarm, its main loop frozen: no status report,
  // no line. A limit is critical: the reset the firmware raised itself is pending all that time,
  // so a host's reset changes nothing until "Reset to continue".
  alarm_stall_until_ns_ = now_ns_ + alarm_pause_ns();
  critical_alarm_ = code == alarm::hard_limit || code == alarm::soft_limit;
}

void Controller::end_alarm_stall() {
  alarm_stall_until_ns_ = -1;
  if (std::exchange(critical_alarm_, false)) {
    critical_lock_ = true;
    rt_pending_.reset();
    hal_overrides_.clear();
    emit("[MSG:Reset to continue]\r\n");
    return;
  }
  if (std::exchange(reset_after_stall_, false)) soft_reset(false);
}

void Controller::alarm_in_motion(int code) {
  // As when a limit switch trips: the steppers stop dead, so the position is lost, and what was
  // queued or half run is gone. A limit is critical: nothing but a reset is heard after it.
  motion_.flush();
  gc_.position = motion_.position();
  const bool critical = code == alarm::hard_limit || code == alarm::soft_limit;
  // A limit leaves the line being executed waiting for the reset, which answers it.
  if (!critical) pending_.reset();
  dwell_left_ = homing_left_ = 0;
  jog_cancelling_ = soft_limit_stopping_ = false;
  hold_complete_ = false;
  door_state_ = 0;
  raise_alarm(code);
}

// Either way update_motion_state() raises the alarm: at once if the machine stands still,
// otherwise on the tick that finds it stopped.
void Controller::soft_limit_violation() {
  if (motion_.feed_rate() > 0.0) {
    // Come to a controlled stop first so that the position is kept.
    soft_limit_stopping_ = true;
    return;
  }
  soft_limit_stopping_ = true;
  update_motion_state();
}

// Without a surface the pin is never active, so a probe toward contact runs its full length and
// misses. With "Z=-5", Z -5.2 is active and -4.9 is not.
bool Controller::probe_active(const Vec3& p) const {
  if (!probe_) return false;
  const double v = p[probe_->axis];
  return probe_->below ? v <= probe_->value : v >= probe_->value;
}

void Controller::set_probe(std::optional<ProbeSurface> probe) {
  std::lock_guard lock(mutex_);
  probe_ = probe;
}

void Controller::apply_overrides(const std::bitset<256>& commands) {
  // As GRBL does: every flagged step added up first, the sum clamped once.
  auto stepped = [&](int value, std::uint8_t reset, std::uint8_t first_step) {
    if (commands.test(reset)) value = 100;
    if (commands.test(first_step)) value += 10;
    if (commands.test(first_step + 1)) value -= 10;
    if (commands.test(first_step + 2)) value += 1;
    if (commands.test(first_step + 3)) value -= 1;
    return std::clamp(value, kOverrideMin, kOverrideMax);
  };
  const Overrides before = overrides_;
  overrides_.feed = stepped(overrides_.feed, 0x90, 0x91);
  if (commands.test(0x95)) overrides_.rapid = 100;
  if (commands.test(0x96)) overrides_.rapid = 50;
  if (commands.test(0x97)) overrides_.rapid = 25;
  overrides_.spindle = stepped(overrides_.spindle, 0x99, 0x9A);
  if (before.feed != overrides_.feed || before.rapid != overrides_.rapid || before.spindle != overrides_.spindle)
    ovr_counter_ = 0;
  // 0x9E, the spindle stop in a hold, is not modelled.
  const bool flood = commands.test(0xA0), mist = commands.test(0xA1);
  if ((flood || mist) &&
      (state_ == MachineState::Idle || state_ == MachineState::Run || state_ == MachineState::Hold ||
       state_ == MachineState::Jog)) {
    coolant_ ^= (flood ? 1 : 0) | (mist ? 2 : 0);
    accessories_changed_ = true;
    gc_.modal.flood = coolant_ & 1;
    gc_.modal.mist = coolant_ & 2;
    ovr_counter_ = 0;
  }
}

void Controller::apply_settings() {
  MotionLimits limits;
  for (int i = 0; i < kAxes; ++i) {
    limits.steps_per_mm[i] = settings_.get(100 + i);
    limits.max_rate[i] = settings_.get(110 + i);
    limits.accel[i] = settings_.get(120 + i);
  }
  limits.junction_deviation = settings_.get(11);
  limits.blocks = planner_blocks();
  motion_.set_limits(limits);
}

void Controller::save_state() {
  if (!config_.state_file.empty()) settings_.save(config_.state_file);
}

}  // namespace emberlink::emulator
