// The "$" lines: settings, reports, unlock, homing, check mode, startup lines.
#include <cmath>

#include "emulator/controller.hpp"

namespace emberlink::emulator {
namespace {

// GRBL's number reader for "$x=v": optional sign, digits and one '.'.
bool read_number(const std::string& line, std::size_t& pos, double& value) {
  // Scans on a copy of pos, so a failed read leaves pos and value as they were.
  std::size_t p = pos;
  if (p < line.size() && (line[p] == '-' || line[p] == '+')) ++p;
  bool dot = false;
  int digits = 0;
  while (p < line.size() && (std::isdigit(static_cast<unsigned char>(line[p])) || (line[p] == '.' && !dot))) {
    if (line[p] == '.') dot = true;
    else ++digits;
    ++p;
  }
  // A lone sign or a lone '.' has no digit and is refused; ".5" and "5." pass.
  if (digits == 0) return false;
  value = std::strtod(line.substr(pos, p - pos).c_str(), nullptr);
  pos = p;
  return true;
}

// Homing: seek to the switch at machine zero, locate it twice at the slow rate, pull off.
double homing_seconds(const Vec3& from, const SettingsTable& s) {
  // The settings are per minute and the result is in seconds, hence the 60. The floor of 1 keeps a
  // zero rate from dividing by zero.
  const double seek = std::max(s.get(25), 1.0) / 60.0;
  const double feed = std::max(s.get(24), 1.0) / 60.0;
  const double pulloff = s.get(27);
  // Z homes first, then X and Y together.
  const double z = std::fabs(from[2]) / seek;
  // Both axes move at once, so the longer distance sets the time.
  const double xy = std::max(std::fabs(from[0]), std::fabs(from[1])) / seek;
  // With a pull-off of 1 and a slow rate of 25 per minute, each locating pass takes 3 / (25 / 60)
  // = 7.2 s, so the two add 14.4 s.
  return z + xy + 2 * (3 * pulloff / feed);
}

}  // namespace

// Returns the status code for the line. On the paths that set `deferred`, the answer is either
// sent right here, because it must come before a reset or a state change, or left to the pending
// homing cycle.
int Controller::execute_system(const std::string& line, long number, bool& deferred) {
  if (line.size() == 1) {
    emit("[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]\r\n");
    return status::ok;
  }
  const char command = line[1];
  // These four are handled ahead of the Idle-or-Alarm test further down, so each applies its own
  // state rule.
  if (command == '$' || command == 'G' || command == 'C' || command == 'X') {
    if (line.size() != 2) return status::invalid_statement;
    switch (command) {
      case '$':
        if (state_ == MachineState::Run || state_ == MachineState::Hold) return status::idle_error;
        emit(settings_.report());
        return status::ok;
      case 'G': emit(gcode_modes()); return status::ok;
      case 'C':
        if (state_ == MachineState::Check) {
          // Leaving check mode resets the controller, after the answer.
          emit("[MSG:Disabled]\r\n");
          deferred = true;
          answer(number, status::ok);
          soft_reset(false);
          return status::ok;
        }
        if (state_ != MachineState::Idle) return status::idle_error;
        state_ = MachineState::Check;
        emit("[MSG:Enabled]\r\n");
        return status::ok;
      default:
        // Outside Alarm "$X" does nothing and still answers ok. An open door keeps the alarm in
        // place.
        if (state_ == MachineState::Alarm) {
          if (door_open_) return status::check_door;
          emit("[MSG:Caution: Unlocked]\r\n");
          state_ = MachineState::Idle;
        }
        return status::ok;
    }
  }
  // From here on the command needs Idle or Alarm; a running, held or checking controller refuses
  // it.
  if (state_ != MachineState::Idle && state_ != MachineState::Alarm) return status::idle_error;
  switch (command) {
    case '#':
      if (line.size() != 2) return status::invalid_statement;
      emit(ngc_parameters());
      return status::ok;
    case 'H':
      // The order decides which error wins: homing switched off comes before an open door, and
      // that before extra characters on the line.
      if (!settings_.flag(22)) return status::setting_disabled;
      if (door_open_) return status::check_door;
      if (line.size() != 2) return status::invalid_statement;
      state_ = MachineState::Home;
      // grblHAL reports once as the cycle starts, then no more until it ends (unless its $10
      // asks for reports while homing).
      if (hal()) emit(status_report());
      homing_left_ = config_.instant ? 0.0 : homing_seconds(motion_.position(), settings_);
      deferred = true;
      // The line number stays here while homing lasts, and must be set before run_pending() is
      // called.
      pending_ = Pending{};
      pending_->line = number;
      pending_->homing = true;
      run_pending();
      return status::ok;
    case 'S':
      if (line != "$SLP") return status::invalid_statement;
      deferred = true;
      // The answer goes out first, ahead of the switch to Sleep and its message.
      answer(number, status::ok);
      spindle_mode_ = 5;
      spindle_rpm_ = 0;
      coolant_ = 0;
      state_ = MachineState::Sleep;
      emit("[MSG:Sleeping]\r\n");
      return status::ok;
    case 'I':
      if (line.size() == 2) {
        emit(build_info());
        return status::ok;
      }
      if (line[2] != '=') return status::invalid_statement;
      // "$I=" with nothing after it stores an empty string.
      settings_.nv().build_info = line.substr(3);
      save_state();
      return status::ok;
    case 'R': {
      // The exact length guarantees that line[5] exists.
      if (line.size() != 6 || line.compare(0, 5, "$RST=") != 0) return status::invalid_statement;
      const char what = line[5];
      if (what != '$' && what != '#' && what != '*') return status::invalid_statement;
      // '*' passes through each of the three restore steps, while '$' and '#' take one apiece.
      if (what == '$' || what == '*') settings_.restore_defaults();
      if (what == '#' || what == '*') {
        settings_.nv().wcs = {};
        settings_.nv().g28 = settings_.nv().g30 = {};
      }
      if (what == '*') {
        settings_.nv().startup_lines = {};
        settings_.nv().build_info.clear();
      }
      apply_settings();
      save_state();
      emit("[MSG:Restoring defaults]\r\n");
      deferred = true;
      answer(number, status::ok);
      soft_reset(false);
      return status::ok;
    }
    case 'N':
      if (line.size() == 2) {
        for (int i = 0; i < 2; ++i) emit("$N" + std::to_string(i) + "=" + settings_.nv().startup_lines[i] + "\r\n");
        return status::ok;
      }
      // Listing the startup lines is allowed in Alarm, but storing one needs Idle.
      if (state_ != MachineState::Idle) return status::idle_error;
      break;
    default: break;
  }

  const bool startup = command == 'N';
  // In "$N0=G21" the number starts at index 2, in "$110=500" at index 1. Both forms share the
  // parsing that follows.
  std::size_t pos = startup ? 2 : 1;
  double parameter = 0;
  if (!read_number(line, pos, parameter)) return status::bad_number_format;
  if (pos >= line.size() || line[pos++] != '=') return status::invalid_statement;
  if (startup) {
    // The range is tested before the cast, so the index can be only 0 or 1.
    if (parameter < 0 || parameter >= 2) return status::invalid_statement;
    const int index = static_cast<int>(parameter);
    const std::string block = line.substr(pos);
    // Checked on a copy of the parser state: a stored line must be valid, but is not run now.
    GcState scratch = gc_;
    // The stored offsets are copied too, because a block such as G10 writes to them while it is
    // interpreted.
    NonVolatile nv_scratch = settings_.nv();
    const Interpretation check = interpret_line(block, {scratch, nv_scratch, settings_, mist_coolant()});
    if (check.status != status::ok) return check.status;
    settings_.nv().startup_lines[index] = block;
    save_state();
    return status::ok;
  }
  double value = 0;
  if (!read_number(line, pos, value)) return status::bad_number_format;
  // Anything left after the value, as in "$110=500x", rejects the line before a setting is
  // touched.
  if (pos != line.size()) return status::invalid_statement;
  if (hal() && !settings_.has(parameter)) return status::hal_setting_disabled;
  if (parameter > 255) return status::invalid_statement;
  const int code = settings_.store(parameter, value);
  // A refused value is neither applied nor saved, and its code becomes the answer.
  if (code == status::ok) {
    apply_settings();
    save_state();
  }
  return code;
}

}  // namespace emberlink::emulator
