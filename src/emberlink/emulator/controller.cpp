#include "emulator/controller.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace emberlink::emulator {
namespace {

// While something moves the owner comes back this often (on its own clock).
constexpr std::chrono::milliseconds kBusyTick{2};
constexpr std::size_t kLineBufferSize = 80;  // GRBL's LINE_BUFFER_SIZE: 79 characters and a NUL
constexpr std::size_t kRawLineKept = 4096;
constexpr std::size_t kHalLineBufferSize = 257;  // grblHAL's LINE_BUFFER_SIZE: 256 characters and a NUL

}  // namespace

// Accepts an axis letter in either case, a relation, and a number that must fill the rest of the
// text: "z>=30" gives axis 2, value 30, below false, while "Z=5mm" is refused.
std::optional<ProbeSurface> parse_probe_surface(std::string_view text) {
  if (text.size() < 3) return std::nullopt;
  ProbeSurface s;
  // toupper() is undefined for negative values, so a byte above 0x7F has to pass through unsigned
  // char first.
  const char axis = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (axis < 'X' || axis > 'Z') return std::nullopt;
  s.axis = axis - 'X';
  std::string_view rest = text.substr(1);
  if (rest.starts_with("<=")) rest.remove_prefix(2);
  else if (rest.starts_with(">=")) rest.remove_prefix(2), s.below = false;
  else if (rest.starts_with("=")) rest.remove_prefix(1);
  else return std::nullopt;
  const std::string number(rest);
  char* end = nullptr;
  s.value = std::strtod(number.c_str(), &end);
  // strtod() on an empty string leaves end at the terminator, so without the empty test "Z<="
  // would be read as 0.
  if (number.empty() || *end != '\0') return std::nullopt;
  return s;
}

Controller::Controller(ControllerConfig config, Output output)
    : config_(std::move(config)), output_(std::move(output)) {
  if (config_.rx_buffer_size == 0) config_.rx_buffer_size = config_.firmware == Firmware::GrblHal ? 1024 : 128;
  if (config_.rx_buffer_size < 16) config_.rx_buffer_size = 16;
  if (!(config_.speed > 0)) config_.speed = 1.0;
  // grblHAL's $10 default asks for every report field it has.
  if (hal()) settings_.set_default(10, 511);
  if (!config_.state_file.empty()) settings_.load(config_.state_file);
  probe_ = config_.probe;
  faults_ = config_.faults;
  for (const auto& f : faults_)
    if (f.kind == Fault::Kind::Slow) slow_ms_ = f.ms;
  std::erase_if(faults_, [](const Fault& f) { return f.kind == Fault::Kind::Slow; });
  apply_settings();
  std::unique_lock lock(mutex_);
  power_on();
  out_.clear();  // the banner of the first connection comes with connect()
  ready_.clear();
}

void Controller::connect() {
  std::unique_lock lock(mutex_);
  power_on();
  flush_output(lock);
}

void Controller::feed(std::span<const std::uint8_t> bytes) {
  std::unique_lock lock(mutex_);
  // A reset acts in the interrupt, at once; what came before it in the same read is taken in
  // first, what comes after it meets the restarted board.
  std::size_t from = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != 0x18) continue;
    take_in(bytes.subspan(from, i - from));
    reset_byte();
    from = i + 1;
  }
  take_in(bytes.subspan(from));
  flush_output(lock);
}

void Controller::take_in(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // GRBL's serial interrupt sees every byte of a read before its main loop looks at any: a
  // realtime command only raises a flag, so the same command twice in one read is one, and the
  // main loop acts on the flags at its next check point, before the next line is executed.
  std::vector<std::uint8_t> line_bytes;
  line_bytes.reserve(bytes.size());
  for (auto c : bytes) {
    ++stats_.bytes_received;
    if (restarting()) {
      lose_in_restart();
    } else if (realtime(c)) {
      ++stats_.realtime_bytes;
      if (c != '?') record_received(std::string(1, static_cast<char>(c)));
    } else {
      line_bytes.push_back(c);
    }
  }
  for (auto c : line_bytes) receive_line_byte(c);
  execute_realtime();
  pump();
  start_cycle_if_ready();
}

void Controller::advance(std::chrono::nanoseconds elapsed) {
  std::unique_lock lock(mutex_);
  if (elapsed.count() < 0) elapsed = {};
  now_ns_ += elapsed.count();
  if (restarting() && now_ns_ >= reset_until_ns_) finish_reset();
  if (alarm_stall_until_ns_ >= 0 && now_ns_ >= alarm_stall_until_ns_) end_alarm_stall();
  if (!restarting()) {
    const double motion_seconds = config_.instant ? 0.0 : std::chrono::duration<double>(elapsed).count() * config_.speed;
    tick_motion(motion_seconds);
    execute_realtime();
    pump();
    start_cycle_if_ready();
  }
  flush_output(lock);
}

std::optional<std::chrono::nanoseconds> Controller::next_wakeup() const {
  std::lock_guard lock(mutex_);
  std::optional<std::chrono::nanoseconds> wake;
  auto consider = [&](std::chrono::nanoseconds d) {
    if (d.count() < 0) d = {};
    if (!wake || d < *wake) wake = d;
  };
  if (restarting()) consider(std::chrono::nanoseconds(reset_until_ns_ - now_ns_));
  if (alarm_stall_until_ns_ >= 0) consider(std::chrono::nanoseconds(alarm_stall_until_ns_ - now_ns_));
  if (!out_.empty()) consider(std::chrono::nanoseconds(out_.front().release_ns - now_ns_));
  if (!config_.instant) {
    const bool busy = !motion_.idle() && !(state_ == MachineState::Hold && hold_complete_);
    if (busy || dwell_left_ > 0 || homing_left_ > 0) consider(kBusyTick);
  }
  return wake;
}

void Controller::lose_in_restart() {
  // Restarting: the board is not listening, whatever arrives is gone.
  ++stats_.bytes_lost_in_reset;
  if (!lost_in_this_restart_) {
    lost_in_this_restart_ = true;
    violation("bytes sent while the controller restarted after a reset");
  }
}

void Controller::receive_line_byte(std::uint8_t c) {
  if (restarting()) return lose_in_restart();
  if (rx_.size() >= rx_capacity()) {
    ++stats_.overflows;
    if (!overflowing_) {
      overflowing_ = true;
      ++stats_.overflow_events;
      violation("receive buffer overflow: bytes lost after line " + std::to_string(stats_.lines_received));
    }
    return;
  }
  overflowing_ = false;
  rx_.push_back(c);
  ++inflight_;
  stats_.max_bytes_in_flight = std::max(stats_.max_bytes_in_flight, inflight_);
  if (inflight_ > static_cast<long>(config_.rx_buffer_size)) {
    if (!over_buffer_) {
      over_buffer_ = true;
      violation("more than " + std::to_string(config_.rx_buffer_size) + " unanswered bytes in flight after line " +
                std::to_string(stats_.lines_received));
    }
  } else {
    over_buffer_ = false;
  }
  pump();
}

bool Controller::suspended() const {
  return state_ == MachineState::Hold || state_ == MachineState::Door || state_ == MachineState::Tool ||
         jog_cancelling_;
}

void Controller::pump() {
  while (!main_loop_frozen() && state_ != MachineState::Sleep) {
    if (pending_) {
      // A line caught by a hold goes on only once the machine runs again.
      if (suspended()) break;
      if (!run_pending()) break;
      continue;
    }
    if (rx_.empty()) {
      // Nothing more to read: GRBL starts whatever it has queued (auto cycle start).
      start_cycle_if_ready();
      break;
    }
    const std::uint8_t c = rx_.front();
    if (c == '\n' || c == '\r') {
      if (hal() && hal_kept_ == 0 && hal_eol_ != 0 && hal_eol_ != c) {
        // The second half of a CR LF (or LF CR) pair: part of the line the host just ended.
        rx_.pop_front();
        hal_eol_ = 0;
        inflight_ = std::max(0L, inflight_ - 1 - line_bytes_);
        line_bytes_ = 0;
        raw_line_.clear();
        continue;
      }
      // The check point before every line: a hold taken here keeps the line unanswered.
      execute_realtime();
      if (main_loop_frozen() || suspended() || state_ == MachineState::Sleep) break;
      rx_.pop_front();
      ++line_bytes_;
      hal_eol_ = c;
      record_received(std::exchange(raw_line_, {}));
      end_of_line();
      continue;
    }
    rx_.pop_front();
    ++line_bytes_;
    // The receive buffer bounds a sane host's line; a runaway one is kept only in part.
    if (raw_line_.size() < kRawLineKept) raw_line_.push_back(static_cast<char>(c));
    if (hal() && c >= ' ' && !(c == ' ' && hal_kept_ == 0)) {
      // grblHAL keeps spaces and comments in its line buffer, so they count against its limit.
      if (hal_kept_ >= kHalLineBufferSize - 1) line_overflow_ = true;
      else ++hal_kept_;
    }
    // GRBL's line assembly: comments and blanks vanish, letters are upper-cased, and characters
    // past the line buffer only mark the line as overflowed.
    if (comment_paren_ || comment_semicolon_) {
      if (c == ')' && comment_paren_) comment_paren_ = false;
    } else if (c <= ' ') {
    } else if (c == '/') {
    } else if (c == '(') {
      comment_paren_ = true;
    } else if (c == ';') {
      comment_semicolon_ = true;
    } else if (line_.size() >= kLineBufferSize - 1 && !hal()) {
      line_overflow_ = true;
    } else if (c >= 'a' && c <= 'z') {
      line_.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      line_.push_back(static_cast<char>(c));
    }
  }
}

void Controller::end_of_line() {
  const long number = ++stats_.lines_received;
  pending_line_bytes_ = line_bytes_;
  line_bytes_ = 0;
  const std::string line = std::move(line_);
  const bool overflowed = line_overflow_;
  const bool hal_empty = hal_kept_ == 0;
  line_.clear();
  hal_kept_ = 0;
  comment_paren_ = comment_semicolon_ = line_overflow_ = false;
  if (hal()) {
    end_of_hal_line(line, number, overflowed, hal_empty);
  } else if (overflowed) {
    answer(number, status::overflow);
  } else if (line.empty()) {
    answer(number, status::ok);
  } else {
    execute_line(line, number);
  }
}

void Controller::end_of_hal_line(const std::string& line, long number, bool overflowed, bool empty) {
  int code = status::ok;
  if (overflowed) {
    answer(number, code = status::overflow);
  } else if (empty) {
    answer(number, code);
  } else if (line.starts_with('$')) {
    code = execute_line(line, number);  // a "$" command or a jog runs even while locked out
  } else if (state_ == MachineState::Alarm || state_ == MachineState::Jog) {
    answer(number, code = status::system_gc_lock);
  } else if (hal_last_error_ != status::ok) {
    answer(number, code = hal_last_error_);
  } else {
    // A line of nothing but a comment is not empty to grblHAL, but its parser finds no word.
    if (line.empty()) answer(number, code);
    else code = execute_line(line, number);
    if (code != status::ok) hal_eol_ = 0;  // after an error a CR LF pair answers twice
  }
  hal_last_error_ = code;
}

int Controller::execute_line(const std::string& line, long number) {
  auto refuse = [&](int code) {
    answer(number, code);
    return code;
  };
  if (line[0] == '$' && !(line.size() > 2 && line[1] == 'J' && line[2] == '=')) {
    bool deferred = false;
    const int code = execute_system(line, number, deferred);
    if (!deferred) answer(number, code);
    return deferred ? status::ok : code;
  }
  if (line[0] == '$') {
    // "$J=": jogging runs only from Idle or while already jogging.
    if (state_ != MachineState::Idle && state_ != MachineState::Jog) return refuse(status::idle_error);
  } else if (state_ == MachineState::Alarm || state_ == MachineState::Jog) {
    return refuse(status::system_gc_lock);
  }
  Interpretation result = interpret_line(line, {gc_, settings_.nv(), settings_, mist_coolant(), hal()});
  if (result.status != status::ok) return refuse(result.status);
  Pending p;
  p.line = number;
  p.steps.assign(result.steps.begin(), result.steps.end());
  pending_ = std::move(p);
  run_pending();
  return status::ok;
}

bool Controller::run_pending() {
  Pending& p = *pending_;
  if (p.homing) {
    if (homing_left_ > 0) return false;
    const double pulloff = settings_.get(27);
    motion_.set_position({-pulloff, -pulloff, -pulloff});
    gc_.position = motion_.position();
    // The status query that waited through the cycle is answered as it ends, still homing,
    // before the startup lines and the answer.
    if (rt_pending_.test('?')) {
      rt_pending_.reset('?');
      emit(status_report());
    }
    state_ = MachineState::Idle;
    // The startup lines run inside "$H", before its answer.
    const long line = p.line;
    pending_.reset();
    run_startup_lines();
    answer(line, status::ok);
    return true;
  }
  while (!p.steps.empty()) {
    if (!pending_) return true;  // a step ended the line (alarm, reset)
    if (!run_step(p.steps.front())) return false;
    if (!pending_) return true;
    p.steps.pop_front();
    if (main_loop_frozen()) return false;  // an alarm's pause holds the rest of the line back
  }
  finish_pending(status::ok);
  return true;
}

void Controller::finish_pending(int code) {
  const long line = pending_->line;
  pending_.reset();
  answer(line, code);
}

bool Controller::run_step(Step& step) {
  const bool check = state_ == MachineState::Check;
  switch (step.kind) {
    case Step::Kind::Line: {
      if (settings_.flag(20) && !step.block.jog) {
        for (int i = 0; i < kAxes; ++i) {
          if (step.block.target[i] > 0.0 || step.block.target[i] < -settings_.get(130 + i)) {
            soft_limit_violation();
            return false;
          }
        }
      }
      if (check) return true;
      if (motion_.queued() >= planner_blocks()) {
        start_cycle_if_ready();
        return false;
      }
      if (motion_.push(step.block)) {
        if (step.block.jog && state_ == MachineState::Idle) state_ = MachineState::Jog;
        if (config_.instant && state_ != MachineState::Hold && state_ != MachineState::Door) {
          motion_.complete_all({});
          update_motion_state();
        }
      }
      return true;
    }
    case Step::Kind::Sync:
      if (check) return true;
      if (!motion_.idle()) {
        start_cycle_if_ready();
        return false;
      }
      return true;
    case Step::Kind::Dwell:
      if (check || config_.instant) return true;
      if (!pending_->dwell_started) {
        pending_->dwell_started = true;
        dwell_left_ = step.value;
      }
      if (dwell_left_ > 0) return false;
      pending_->dwell_started = false;
      return true;
    case Step::Kind::Spindle:
      if (check) return true;
      accessories_changed_ = accessories_changed_ || spindle_mode_ != step.mode;
      spindle_mode_ = step.mode;
      spindle_rpm_ = step.mode == 5 ? 0.0 : step.value;
      return true;
    case Step::Kind::Coolant:
      if (check) return true;
      accessories_changed_ = true;
      coolant_ = step.mode;
      return true;
    case Step::Kind::WcoChanged:
      wco_shown_ = step.vec;
      wco_counter_ = 0;
      return true;
    case Step::Kind::NvChanged: save_state(); return true;
    case Step::Kind::ToolChange:
      // grblHAL answers M6 at once and then holds every later line until the cycle start.
      if (check) return true;
      state_ = MachineState::Tool;
      tool_pending_ = step.mode;
      accessories_changed_ = true;
      return true;
    case Step::Kind::ProgramPause:
      // GRBL pauses inside the line: its answer comes once a cycle start ends the hold.
      if (check || pending_->pause_started) return true;
      pending_->pause_started = true;
      state_ = MachineState::Hold;
      hold_complete_ = true;
      return false;
    case Step::Kind::ProgramEnd:
      if (!check) {
        wco_shown_ = step.vec;
        wco_counter_ = 0;
        spindle_mode_ = 5;
        spindle_rpm_ = 0;
        coolant_ = 0;
      }
      emit("[MSG:Pgm End]\r\n");
      return true;
    case Step::Kind::Probe: {
      Pending& p = *pending_;
      if (check) return true;
      const bool away = step.mode & 1;
      const bool no_error = step.mode & 2;
      if (!p.probe_started && !p.probe_ended) {
        p.probe_start = motion_.position();
        // The pin must start in the state the move is meant to change.
        if (probe_active(p.probe_start) != away) {
          gc_.position = p.probe_start;
          raise_alarm(alarm::probe_fail_initial);
          return true;
        }
        p.probe_started = true;
        probe_hit_.reset();
        probe_succeeded_ = false;
        motion_.push(step.block, true);
        state_ = MachineState::Run;
        if (config_.instant) {
          auto progress = motion_.complete_all([this, away](const Vec3& q) { return probe_active(q) != away; });
          probe_hit_ = progress.probe_hit;
        }
      }
      if (p.probe_started) {
        if (!motion_.idle()) return false;
        if (state_ == MachineState::Run) state_ = MachineState::Idle;
        p.probe_started = false;
        p.probe_ended = true;
        if (probe_hit_) {
          probe_position_ = *probe_hit_;
          probe_succeeded_ = true;
        } else if (no_error) {
          probe_position_ = motion_.position();
        } else {
          raise_alarm(alarm::probe_fail_contact);
        }
        gc_.position = motion_.position();
        if (main_loop_frozen()) return false;  // the alarm's pause comes before the report
      }
      p.probe_ended = false;
      emit("[PRB:" + format_axes(probe_position_, false) + ":" + (probe_succeeded_ ? "1" : "0") + "]\r\n");
      return true;
    }
  }
  return true;
}

// Acts only from Idle, so blocks queued during a hold or an open door stay put until cycle_start()
// returns the state to Idle.
void Controller::start_cycle_if_ready() {
  if (motion_.queued() == 0) return;
  if (state_ == MachineState::Idle) {
    state_ = motion_.current_is_jog() ? MachineState::Jog : MachineState::Run;
    if (config_.instant) {
      motion_.complete_all({});
      update_motion_state();
    }
  }
}

void Controller::tick_motion(double motion_seconds) {
  // A hold suspends a dwell too: GRBL's dwell loop runs the same suspend as motion does.
  const bool suspended = state_ == MachineState::Hold || state_ == MachineState::Door;
  if (dwell_left_ > 0 && !suspended) dwell_left_ -= motion_seconds;
  if (homing_left_ > 0) homing_left_ -= motion_seconds;
  if (!motion_.idle() && motion_seconds > 0) {
    const bool hold = state_ == MachineState::Hold || state_ == MachineState::Door || jog_cancelling_ ||
                      soft_limit_stopping_;
    const bool probing = pending_ && pending_->probe_started;
    const bool away = probing && (pending_->steps.front().mode & 1);
    double left = motion_seconds;
    while (left > 0) {
      auto progress = motion_.advance(left, overrides_, hold,
                                      [this, probing, away](const Vec3& q) { return probing && probe_active(q) != away; },
                                      !probing);
      if (progress.probe_hit) probe_hit_ = progress.probe_hit;
      left = progress.unused;
      // GRBL plans the next waiting line the moment a block leaves its buffer.
      if (left > 0) pump();
    }
  }
  update_motion_state();
}

void Controller::update_motion_state() {
  if (soft_limit_stopping_ && motion_.feed_rate() == 0.0) {
    // Stopped under control, so the position holds; the line that went too far stays unanswered
    // until the reset.
    soft_limit_stopping_ = false;
    motion_.flush();
    gc_.position = motion_.position();
    raise_alarm(alarm::soft_limit);
    return;
  }
  switch (state_) {
    case MachineState::Run:
      if (motion_.idle()) state_ = MachineState::Idle;
      break;
    case MachineState::Jog:
      if (jog_cancelling_ && motion_.feed_rate() == 0.0) {
        jog_cancelling_ = false;
        motion_.flush();
        gc_.position = motion_.position();
        state_ = MachineState::Idle;
      } else if (motion_.idle()) {
        state_ = MachineState::Idle;
      }
      break;
    case MachineState::Hold:
      if (!hold_complete_ && motion_.feed_rate() == 0.0) hold_complete_ = true;
      break;
    case MachineState::Door:
      if (door_state_ == 2 && motion_.feed_rate() == 0.0) door_state_ = door_open_ ? 1 : 0;
      break;
    default: break;
  }
}

}  // namespace emberlink::emulator
