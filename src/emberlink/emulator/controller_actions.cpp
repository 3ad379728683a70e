// The controller's realtime actions: resets, feed hold and resume, jog cancel, the safety door,
// overrides, alarms; and the glue to settings and the state file.
#include <algorithm>
#include <cstdio>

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

// Returns false only for bytes that belong to a line. Bytes are judged without regard to context,
// so a '!' inside a comment still holds the machine.
bool Controller::realtime(std::uint8_t c) {
  switch (c) {
    case '?': emit(status_report()); return true;
    case '!': feed_hold(); return true;
    case '~': cycle_start(); return true;
    case 0x18: soft_reset(false); return true;
    default: break;
  }
  if (c < 0x80) return false;
  // Every byte from 0x80 up is a realtime command to GRBL; the unknown ones are thrown away.
  if (c == 0x84) {
    safety_door();
  } else if (c == 0x85) {
    jog_cancel();
  } else if ((c >= 0x90 && c <= 0x97) || (c >= 0x99 && c <= 0x9E) || c == 0xA0 || c == 0xA1) {
    apply_override(c);
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "byte 0x%02X is no command and was dropped", c);
    violation(buf);
  }
  return true;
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
  // These three must be read before the clearing below, which wipes the hold and door state that
  // moving_state() looks at.
  const bool in_motion = moving_state();
  const bool homing = state_ == MachineState::Home;
  // A reset does not lift an alarm: the machine comes back locked, and so it does after sleep.
  const bool was_alarm = state_ == MachineState::Alarm || state_ == MachineState::Sleep;
  motion_.flush();
  pending_.reset();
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
    // With the default pause of 500 ms, receive_byte() drops whatever arrives for that long; then
    // advance() calls finish_reset().
    reset_until_ns_ = now_ns_ + std::chrono::nanoseconds(config_.reset_pause).count();
    return;
  }
  reinit_after_reset(was_alarm);
}

// Comes back locked whatever the settings say, because only a reset during motion leads here and
// the position is lost.
void Controller::finish_reset() {
  reset_until_ns_ = -1;
  rx_.clear();
  reinit_after_reset(true);
}

// Last part of both kinds of reset. The banner goes first; after it come the lock message, the
// door state or the startup lines, only one of them.
void Controller::reinit_after_reset(bool alarm_lock) {
  wco_counter_ = ovr_counter_ = 0;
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

// Runs the stored lines without the usual waiting. Motion goes straight to the planner, while
// Sync, Probe and Dwell steps are skipped, since no pending line is kept that could be retried.
void Controller::run_startup_lines() {
  for (const auto& line : settings_.nv().startup_lines) {
    if (line.empty()) continue;
    Interpretation r = interpret_line(line, {gc_, settings_.nv(), settings_});
    if (r.status == status::ok) {
      for (auto& step : r.steps) {
        if (step.kind == Step::Kind::Line) {
          motion_.push(step.block);
        } else if (step.kind != Step::Kind::Sync && step.kind != Step::Kind::Probe &&
                   step.kind != Step::Kind::Dwell) {
          // Gives run_step() an empty pending line to work with. It is cleared right after, or
          // pump() would later answer it as a line from the host.
          Pending holder;
          pending_ = std::move(holder);
          run_step(step);
          pending_.reset();
        }
      }
      start_cycle_if_ready();
    }
    // The echo carries the result: a stored "G21" that is accepted prints ">G21:ok".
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

// A '~' sent while the machine is still slowing down is ignored and not remembered, so the host
// has to send it again.
void Controller::cycle_start() {
  const bool resumable = (state_ == MachineState::Hold && hold_complete_) ||
                         (state_ == MachineState::Door && door_state_ == 0 && !door_open_);
  if (resumable) {
    hold_complete_ = false;
    door_state_ = 0;
    // Passing through Idle lets start_cycle_if_ready() choose Run or Jog from the block in front.
    state_ = MachineState::Idle;
    start_cycle_if_ready();
    pump();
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
  switch (state_) {
    case MachineState::Run:
    case MachineState::Jog:
    case MachineState::Hold:
      // At a feed rate of 300 this gives 2, and update_motion_state() settles on 1 or 0 after the
      // stop.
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

// Only sets the state and prints the alarm. Clearing queued motion and the pending line is up to
// the caller.
void Controller::raise_alarm(int code) {
  state_ = MachineState::Alarm;
  ++stats_.alarms;
  emit("ALARM:" + std::to_string(code) + "\r\n");
}

void Controller::alarm_in_motion(int code) {
  // As when a limit switch trips: the steppers stop dead, so the position is lost, and what was
  // queued or half run is gone. A limit is critical: nothing but a reset is heard after it.
  motion_.flush();
  gc_.position = motion_.position();
  pending_.reset();
  dwell_left_ = homing_left_ = 0;
  jog_cancelling_ = soft_limit_stopping_ = false;
  hold_complete_ = false;
  door_state_ = 0;
  raise_alarm(code);
  if (code == alarm::hard_limit || code == alarm::soft_limit) {
    // Stops pump() from reading lines. Realtime bytes do not go through pump(), so 0x18 can still
    // reset the machine and clear this.
    critical_lock_ = true;
    emit("[MSG:Reset to continue]\r\n");
  }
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

void Controller::apply_override(std::uint8_t c) {
  auto clamp = [](int v) { return std::clamp(v, kOverrideMin, kOverrideMax); };
  const Overrides before = overrides_;
  switch (c) {
    case 0x90: overrides_.feed = 100; break;
    // Clamped, so 195 goes to 200 rather than 205.
    case 0x91: overrides_.feed = clamp(overrides_.feed + 10); break;
    case 0x92: overrides_.feed = clamp(overrides_.feed - 10); break;
    case 0x93: overrides_.feed = clamp(overrides_.feed + 1); break;
    case 0x94: overrides_.feed = clamp(overrides_.feed - 1); break;
    case 0x95: overrides_.rapid = 100; break;
    case 0x96: overrides_.rapid = 50; break;
    case 0x97: overrides_.rapid = 25; break;
    case 0x99: overrides_.spindle = 100; break;
    case 0x9A: overrides_.spindle = clamp(overrides_.spindle + 10); break;
    case 0x9B: overrides_.spindle = clamp(overrides_.spindle - 10); break;
    case 0x9C: overrides_.spindle = clamp(overrides_.spindle + 1); break;
    case 0x9D: overrides_.spindle = clamp(overrides_.spindle - 1); break;
    case 0xA0:
    case 0xA1:
      if (state_ == MachineState::Idle || state_ == MachineState::Run || state_ == MachineState::Hold) {
        // Bit 1 is flood and bit 2 is mist. XOR toggles one without touching the other, and the
        // parser's modal state follows so that both agree.
        coolant_ ^= c == 0xA0 ? 1 : 2;
        gc_.modal.flood = coolant_ & 1;
        gc_.modal.mist = coolant_ & 2;
        ovr_counter_ = 0;
      }
      return;
    default: return;  // 0x9E: spindle stop, only meaningful in a hold; not modelled
  }
  // A step that the clamp swallowed, such as +1 at 200, is no change and leaves the counter alone.
  if (before.feed != overrides_.feed || before.rapid != overrides_.rapid || before.spindle != overrides_.spindle)
    ovr_counter_ = 0;
}

// Hands the motion model its limits, each setting number being a base plus the axis index: the
// maximum rate of Y is 110 + 1 = 111. A change to these settings reaches the motion model only
// when this runs again.
void Controller::apply_settings() {
  MotionLimits limits;
  for (int i = 0; i < kAxes; ++i) {
    limits.steps_per_mm[i] = settings_.get(100 + i);
    limits.max_rate[i] = settings_.get(110 + i);
    limits.accel[i] = settings_.get(120 + i);
  }
  limits.junction_deviation = settings_.get(11);
  motion_.set_limits(limits);
}

void Controller::save_state() {
  if (!config_.state_file.empty()) settings_.save(config_.state_file);
}

}  // namespace emberlink::emulator
