// What the firmware prints about itself: status reports, "$G", "$#", the banner.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "emulator/controller.hpp"

namespace emberlink::emulator {
namespace {

// Refresh periods of the WCO and Ov fields, in reports (GRBL's REPORT_*_REFRESH_* counts).
constexpr int kWcoBusy = 30, kWcoIdle = 10, kOvrBusy = 20, kOvrIdle = 10;

// Formats with a fixed number of decimals and drops the sign when only zeros are left: with three
// decimals -0.0004 gives "0.000", while -0.0006 gives "-0.001".
std::string number(double v, int decimals) {
  if (v == 0.0) v = 0.0;  // no "-0.000"
  char buf[400];  // room for any double in fixed notation
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  // A value that rounds to zero prints as GRBL does: without a sign.
  if (buf[0] == '-') {
    bool zero = true;
    for (const char* p = buf + 1; *p; ++p)
      if (*p >= '1' && *p <= '9') zero = false;
    if (zero) return buf + 1;
  }
  return buf;
}

}  // namespace

std::string Controller::format_axes(const Vec3& v, bool) const {
  const bool inches = settings_.flag(13);
  std::string out;
  for (int i = 0; i < kAxes; ++i) {
    if (i) out += ',';
    out += inches ? number(v[i] / kMmPerInch, 4) : number(v[i], 3);
  }
  return out;
}

std::string Controller::banner() const {
  return hal() ? "\r\nGrblHAL 1.1f ['$' or '$HELP' for help]\r\n" : "\r\nGrbl 1.1h ['$' for help]\r\n";
}

std::string Controller::build_info() const {
  const std::string size = std::to_string(config_.rx_buffer_size);
  if (!hal()) return "[VER:1.1h.20190830:" + settings_.nv().build_info + "]\r\n[OPT:V,15," + size + "]\r\n";
  // The option letters of grblHAL's desktop build: variable spindle, line numbers, mist, no
  // laser-mode letter; then planner blocks, buffer size, axes and the extended option bits.
  return "[VER:1.1f.20260817:" + settings_.nv().build_info + "]\r\n[OPT:VNML+," + std::to_string(kHalPlannerBlocks) +
         "," + size + "," + std::to_string(kAxes) +
         ",0]\r\n[AXS:3:XYZ]\r\n[NEWOPT:ENUMS,RT+,TC,SED]\r\n[FIRMWARE:grblHAL]\r\n[SIGNALS:D]\r\n"
         "[NVS STORAGE:*EEPROM]\r\n[DRIVER:emberlink emulator]\r\n[DRIVER VERSION:1]\r\n";
}

// Building a report changes state: each call advances the refresh counters that decide when WCO
// and Ov appear. Calling it without sending the result would make the host miss a field that was
// due.
std::string Controller::status_report() {
  if (hal()) return hal_status_report();
  std::string s = "<";
  switch (state_) {
    case MachineState::Idle: s += "Idle"; break;
    case MachineState::Run: s += "Run"; break;
    case MachineState::Hold: s += hold_complete_ ? "Hold:0" : "Hold:1"; break;
    case MachineState::Jog: s += "Jog"; break;
    case MachineState::Alarm: s += "Alarm"; break;
    case MachineState::Door: s += "Door:" + std::to_string(door_state_); break;
    case MachineState::Check: s += "Check"; break;
    case MachineState::Home: s += "Home"; break;
    case MachineState::Sleep: s += "Sleep"; break;
    case MachineState::Tool: s += "Tool"; break;
  }
  // In $10, bit 0 picks machine over work position and bit 1 adds the buffer field.
  const int mask = static_cast<int>(settings_.get(10));
  const Vec3 mpos = motion_.position();
  if (mask & 1) {
    s += "|MPos:" + format_axes(mpos, true);
  } else {
    Vec3 wpos{};
    // Uses the same offset that the WCO field prints, so a host can convert between the two
    // positions: machine 10 with offset 4 gives work 6.
    for (int i = 0; i < kAxes; ++i) wpos[i] = mpos[i] - wco_shown_[i];
    s += "|WPos:" + format_axes(wpos, true);
  }
  if (mask & 2)
    s += "|Bf:" + std::to_string(Motion::kCapacity - motion_.queued()) + "," +
         std::to_string(config_.rx_buffer_size - rx_.size());

  const bool inches = settings_.flag(13);
  const double feed = motion_.feed_rate();
  double rpm = spindle_mode_ == 5 ? 0.0 : spindle_rpm_;
  // In laser mode the speed belongs to the block in motion, so it reads 0 whenever no block is
  // current.
  if (settings_.flag(32) && spindle_mode_ != 5) rpm = motion_.current() ? motion_.current()->spindle_speed : 0.0;
  // The override is applied first and the result capped at $30: 10000 at 120 % is 12000, but
  // prints as 10000 if $30 is 10000.
  if (rpm > 0) rpm = std::min(rpm * overrides_.spindle / 100.0, settings_.get(30));
  s += "|FS:" + (inches ? number(feed / kMmPerInch, 1) : number(feed, 0)) + "," + number(rpm, 0);

  std::string pins;  // in GRBL's order: limits, probe, door
  if (probe_active(mpos)) pins += 'P';
  if (door_open_) pins += 'D';
  if (!pins.empty()) s += "|Pn:" + pins;

  const bool busy = state_ == MachineState::Run || state_ == MachineState::Hold || state_ == MachineState::Jog ||
                    state_ == MachineState::Home || state_ == MachineState::Door;
  // The counter holds how many reports still go without the field. When idle it is reloaded with
  // 9, so WCO comes in every tenth report.
  if (wco_counter_ > 0) {
    --wco_counter_;
  } else {
    wco_counter_ = (busy ? kWcoBusy : kWcoIdle) - 1;
    // Keeps the two fields out of the same report. With both counters at 0, this report prints
    // WCO, the 1 set here is counted down to 0 just below, and the next report prints Ov.
    if (ovr_counter_ == 0) ovr_counter_ = 1;  // the overrides follow in the next report
    s += "|WCO:" + format_axes(wco_shown_, true);
  }
  if (ovr_counter_ > 0) {
    --ovr_counter_;
  } else {
    ovr_counter_ = (busy ? kOvrBusy : kOvrIdle) - 1;
    s += "|Ov:" + std::to_string(overrides_.feed) + "," + std::to_string(overrides_.rapid) + "," +
         std::to_string(overrides_.spindle);
    // The A field travels only with Ov, and its absence there tells the host that spindle and
    // coolant are off. apply_overrides() zeroes ovr_counter_ on a change so that the news does not
    // wait for the full period.
    if (spindle_mode_ != 5 || coolant_ != 0) {
      s += "|A:";
      if (spindle_mode_ == 3) s += 'S';
      if (spindle_mode_ == 4) s += 'C';
      if (coolant_ & 1) s += 'F';
      if (coolant_ & 2) s += 'M';
    }
  }
  return s + ">\r\n";
}

// Builds the same leading fields as status_report(), but with grblHAL's buffer sizes and its own
// schedule for the trailing ones. Several one-shot flags are used up here, so each call must reach
// the host.
std::string Controller::hal_status_report() {
  std::string s = "<";
  switch (state_) {
    case MachineState::Idle: s += "Idle"; break;
    case MachineState::Run: s += "Run"; break;
    case MachineState::Hold: s += hold_complete_ ? "Hold:0" : "Hold:1"; break;
    case MachineState::Jog: s += "Jog"; break;
    case MachineState::Alarm: s += "Alarm"; break;
    case MachineState::Door: s += "Door:" + std::to_string(door_state_); break;
    case MachineState::Check: s += "Check"; break;
    case MachineState::Home: s += "Home"; break;
    case MachineState::Sleep: s += "Sleep"; break;
    case MachineState::Tool: s += "Tool"; break;
  }
  const int mask = static_cast<int>(settings_.get(10));
  const Vec3 mpos = motion_.position();
  if (mask & 1) {
    s += "|MPos:" + format_axes(mpos, true);
  } else {
    Vec3 wpos{};
    for (int i = 0; i < kAxes; ++i) wpos[i] = mpos[i] - wco_shown_[i];
    s += "|WPos:" + format_axes(wpos, true);
  }
  if (mask & 2)
    s += "|Bf:" + std::to_string(planner_blocks() - motion_.queued()) + "," + std::to_string(rx_capacity() - rx_.size());
  const bool inches = settings_.flag(13);
  double rpm = spindle_mode_ == 5 ? 0.0 : spindle_rpm_;
  if (rpm > 0) rpm = std::min(rpm * overrides_.spindle / 100.0, settings_.get(30));
  s += "|FS:" + (inches ? number(motion_.feed_rate() / kMmPerInch, 1) : number(motion_.feed_rate(), 0)) + "," +
       number(rpm, 0);
  std::string pins;
  if (probe_active(mpos)) pins += 'P';
  if (door_open_) pins += 'D';
  if (!pins.empty()) s += "|Pn:" + pins;

  // grblHAL prints the overrides first and the WCO in the report after them, both on GRBL's
  // refresh counts; a new offset shows in the next report.
  const bool busy = state_ == MachineState::Run || state_ == MachineState::Hold || state_ == MachineState::Jog ||
                    state_ == MachineState::Home || state_ == MachineState::Door;
  // Set by soft_reset(), so the first report after a reset carries the accessory and TLR fields
  // whatever their state.
  const bool all = std::exchange(hal_report_all_, false);
  bool overrides = false;
  if (ovr_counter_ > 0) {
    --ovr_counter_;
  } else {
    overrides = true;
    ovr_counter_ = (busy ? kOvrBusy : kOvrIdle) - 1;
  }
  // Here wco_counter_ is a flag, not a count: 0 means that the offset is due. After a reset it is
  // 1 and ovr_counter_ is 0, so report 1 prints Ov and clears the flag, report 2 prints WCO and
  // sets it again, and when idle the next Ov comes in report 11.
  if (wco_counter_ == 0 && !overrides) {
    wco_counter_ = 1;
    s += "|WCO:" + format_axes(wco_shown_, true);
  } else if (overrides) {
    wco_counter_ = 0;
  }
  if (overrides)
    s += "|Ov:" + std::to_string(overrides_.feed) + "," + std::to_string(overrides_.rapid) + "," +
         std::to_string(overrides_.spindle);
  // While the state is Tool, the short circuit leaves tool_changed_ alone. cycle_start() sets it
  // on leaving that state, so exactly one more report then names the tool now in use.
  const bool tool = state_ == MachineState::Tool || std::exchange(tool_changed_, false);
  // Unlike in the GRBL report, the field can be printed empty, as "|A:", which is how a host
  // learns that the last accessory was switched off. When all is set the exchange is skipped, so a
  // pending change shows again in the next report.
  if (all || std::exchange(accessories_changed_, false) || tool ||
      (overrides && (spindle_mode_ != 5 || coolant_ != 0))) {
    s += "|A:";
    if (spindle_mode_ == 3) s += 'S';
    if (spindle_mode_ == 4) s += 'C';
    if (coolant_ & 1) s += 'F';
    if (coolant_ & 2) s += 'M';
  }
  if (tool) s += "|T:" + std::to_string(tool_in_use_);
  if (all) s += "|TLR:0";
  return s + ">\r\n";
}

// Reports the parser's state, which may run ahead of the motion still queued. Feed and speed are
// the programmed values, without the overrides that the status report applies to the spindle.
std::string Controller::gcode_modes() const {
  const auto& m = gc_.modal;
  std::string s = "[GC:";
  switch (m.motion) {
    case MotionMode::Seek: s += "G0"; break;
    case MotionMode::Linear: s += "G1"; break;
    case MotionMode::CwArc: s += "G2"; break;
    case MotionMode::CcwArc: s += "G3"; break;
    case MotionMode::ProbeToward: s += "G38.2"; break;
    case MotionMode::ProbeTowardNoError: s += "G38.3"; break;
    case MotionMode::ProbeAway: s += "G38.4"; break;
    case MotionMode::ProbeAwayNoError: s += "G38.5"; break;
    case MotionMode::None: s += "G80"; break;
  }
  // Both codes are offsets from the first of their group: coord_select 2 prints G56, and plane 1
  // prints G18.
  s += " G" + std::to_string(54 + m.coord_select);
  s += " G" + std::to_string(17 + m.plane);
  s += m.inches ? " G20" : " G21";
  s += m.incremental ? " G91" : " G90";
  s += m.inverse_time ? " G93" : " G94";
  if (hal()) s += std::string(" G40 ") + (m.tool_length_dynamic ? "G43.1" : "G49") + " G98 G50";
  // The modal value is the M number itself, so it has to stay 3, 4 or 5 to print a valid code.
  s += " M" + std::to_string(m.spindle);
  // Mist and flood are independent, so both codes can appear; M9 stands for neither.
  if (m.mist || m.flood) {
    if (m.mist) s += " M7";
    if (m.flood) s += " M8";
  } else {
    s += " M9";
  }
  s += " T" + std::to_string(gc_.tool);
  const bool inches = settings_.flag(13);
  s += " F" + (inches ? number(gc_.feed_rate / kMmPerInch, 1) : number(gc_.feed_rate, 0));
  // grblHAL ends the speed with a bare point, as in "S1000.".
  s += " S" + number(gc_.spindle_speed, 0) + (hal() ? "." : "");
  return s + "]\r\n";
}

// The G54 to G59, G28 and G30 values come from the stored settings and outlive a reset. G92 and
// the tool length offset live in the parser state, which a soft reset puts back to its defaults.
std::string Controller::ngc_parameters() const {
  const auto& nv = settings_.nv();
  std::string s;
  for (int i = 0; i < 6; ++i) s += "[G5" + std::to_string(4 + i) + ":" + format_axes(nv.wcs[i], true) + "]\r\n";
  s += "[G28:" + format_axes(nv.g28, true) + "]\r\n";
  s += "[G30:" + format_axes(nv.g30, true) + "]\r\n";
  s += "[G92:" + format_axes(gc_.g92, true) + "]\r\n";
  const bool inches = settings_.flag(13);
  // A single length, given the same units and decimals that format_axes() uses for the positions.
  s += "[TLO:" + (inches ? number(gc_.tool_length_offset / kMmPerInch, 4) : number(gc_.tool_length_offset, 3)) +
       "]\r\n";
  // The last probe result survives a soft reset; power_on() is what clears it, to zeros and a 0
  // flag.
  s += "[PRB:" + format_axes(probe_position_, true) + ":" + (probe_succeeded_ ? "1" : "0") + "]\r\n";
  return s;
}

}  // namespace emberlink::emulator
