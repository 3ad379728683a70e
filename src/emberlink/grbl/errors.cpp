// GRBL error and alarm codes and the texts the user sees for them.
#include "grbl/errors.hpp"

#include <array>
#include <climits>

namespace emberlink::grbl::errors {
namespace {

struct Entry {
  std::int32_t code;
  std::string_view title;
  std::string_view description;
};

constexpr std::array<Entry, 38> kErrors{{
    {1, "Missing Command Letter",
     "G-code commands need a letter followed by a value. The command letter was not found."},
    {2, "Invalid Number Format",
     "The value is missing or not in the correct numeric format. Check your G-code syntax."},
    {3, "Unknown Command",
     "This Grbl setting command is not recognized or supported. Check the command syntax."},
    {4, "Negative Value",
     "A positive number is required here, but a negative value was received."},
    {5, "Homing Disabled",
     "Homing is not enabled in settings. Enable homing ($22=1) to use this feature."},
    {6, "Pulse Time Too Short",
     "Minimum step pulse time must be greater than 3 microseconds. Check setting $0."},
    {7, "Memory Error",
     "Settings reset to defaults due to a memory read failure. Reconfigure your settings if needed."},
    {8, "Machine Busy",
     "This command can only be used when the machine is idle. Wait for the current job to finish."},
    {9, "Commands Locked",
     "Cannot send commands while in alarm or jog mode. Clear the alarm state first."},
    {10, "Homing Required",
     "Soft limits cannot be enabled without homing also enabled. Enable homing first ($22=1)."},
    {11, "Line Too Long",
     "The command line has too many characters and was ignored. Check your file formatting."},
    {12, "Setting Too High",
     "This setting exceeds the maximum step rate supported. Use a lower value."},
    {13, "Door Open",
     "The safety door was detected as open. Close the door and resume operation."},
    {14, "Line Too Long",
     "Build info or startup line exceeds storage limit. Shorten the line."},
    {15, "Target Out of Range",
     "Jog target is beyond the machine's travel limits. Move to a position within range."},
    {16, "Invalid Jog Command",
     "Jog command is missing '=' or contains prohibited G-code. Check the jog syntax."},
    {17, "Laser Mode Error",
     "Laser mode requires PWM output to work. Check your hardware configuration."},
    {18, "Spindle Not Running",
     "A motion command was issued but the spindle is not running. Start the spindle before motion."},
    {19, "Spindle Speed Mismatch",
     "The current spindle speed does not match the speed required by the command. Wait for the spindle to reach the target speed."},
    {20, "Unsupported Command",
     "This G-code command is not supported by the machine. Check your post-processor settings."},
    {21, "Conflicting Commands",
     "Multiple commands from the same group found on one line. Remove the duplicate command."},
    {22, "Feed Rate Missing",
     "Set a feed rate before using motion commands. Add an F command to specify speed."},
    {23, "Integer Required",
     "This command requires a whole number value. Remove any decimal points."},
    {24, "Axis Conflict",
     "Multiple commands trying to use the same axis. Simplify the command."},
    {25, "Duplicate Word",
     "The same G-code word appears more than once. Remove the duplicate."},
    {26, "Missing Axis",
     "This command requires XYZ axis coordinates. Add the missing axis values."},
    {27, "Line Number Out of Range",
     "Line number must be between 1 and 9,999,999. Use a valid line number."},
    {28, "Missing Value",
     "This command requires a P or L value. Add the missing parameter."},
    {29, "Unsupported Coordinate",
     "Only G54-G59 coordinate systems are supported. Use one of these instead."},
    {30, "Wrong Motion Mode",
     "G53 command requires G0 or G1 motion mode. Set the correct motion mode first."},
    {31, "Unused Axis Words",
     "Axis words present but G80 cancel is active. Remove the unused axis words."},
    {32, "Missing Arc Data",
     "G2/G3 arc command needs XYZ coordinates. Add the axis values for the selected plane."},
    {33, "Invalid Target",
     "Cannot create this arc or probe to current position. Check the target coordinates."},
    {34, "Arc Geometry Error",
     "Arc calculation failed. Try breaking the arc into smaller pieces or use IJK offset instead."},
    {35, "Missing Arc Offset",
     "G2/G3 arc command needs IJK offset values. Add the missing offset for the selected plane."},
    {36, "Unused Words",
     "Some G-code words in this line are not used by any command. Remove the unused words."},
    {37, "Wrong Axis for Offset",
     "Tool length offset only works on the configured axis (usually Z-axis). Check your settings."},
    {38, "Tool Number Too High",
     "Tool number exceeds the maximum supported value. Use a valid tool number."},
}};

constexpr std::array<Entry, 10> kAlarms{{
    {1, "Hard Limit",
     "A hard limit switch was triggered. The machine has stopped and needs to be reset. Check for obstructions and verify your limit switches."},
    {2, "Soft Limit",
     "The machine would move beyond its configured travel limits. Check that your work area and coordinate offsets are correct."},
    {3, "Abort Cycle",
     "The currently running job was cancelled while in motion. Reset the machine to continue."},
    {4, "Probe Fail — Initial",
     "The probe was not in its expected state before the cycle started (already triggered, or not triggered for G38.4/G38.5). Check the probe wiring and move the probe clear before probing."},
    {5, "Probe Fail — Final",
     "The probe made no contact within the programmed travel distance. Check the probe wiring and positioning, or increase the travel."},
    {6, "Homing Fail — Reset",
     "The homing cycle was reset before it could complete. Clear the alarm and home again."},
    {7, "Homing Fail — Approach",
     "The safety door was opened during the homing cycle. Close the door, clear the alarm and home again."},
    {8, "Homing Fail — Pulloff",
     "The homing cycle failed to successfully pull off the switch after contact. Increase the pull-off distance or check the switch."},
    {9, "Home Without Limits",
     "The homing cycle failed to find the limit switch within the search distance. Check your switch wiring and the homing travel settings."},
    {10, "Homing Fail — Dual Axis",
     "Homing failed on a dual-axis configuration. One or both axes did not reach their limit switches. Check your limit switch wiring and configuration."},
}};

struct Fallback {
  std::string_view title;
  std::string_view not_a_number;
  std::string_view unknown_code;
};

constexpr Fallback kErrorFallback{
    "Unknown Error", "Invalid error code reported by machine.",
    "The machine reported an unrecognized error code. Check your machine and firmware documentation."};
constexpr Fallback kAlarmFallback{
    "Unknown Alarm", "Invalid alarm code reported by machine.",
    "The machine reported an unrecognized alarm code. Check your machine and firmware documentation."};

template <std::size_t N>
types::DeviceError lookup(std::string_view text, const std::array<Entry, N>& table, const Fallback& fallback) {
  auto code = parse_code(text);
  if (!code) return types::DeviceError::make(-1, fallback.title, fallback.not_a_number);
  for (const Entry& e : table) {
    if (e.code == *code) return types::DeviceError::make(e.code, e.title, e.description);
  }
  return types::DeviceError::make(*code, fallback.title, fallback.unknown_code);
}

}  // namespace

std::optional<std::int32_t> parse_code(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulate as a negative number so that INT32_MIN is reachable.
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > std::int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

types::DeviceError error_code_to_device_error(std::string_view code) {
  return lookup(code, kErrors, kErrorFallback);
}

types::DeviceError alarm_code_to_device_error(std::string_view code) {
  return lookup(code, kAlarms, kAlarmFallback);
}

bool is_alarm(const types::DeviceError& error) {
  if (error.title == kAlarmFallback.title) return true;
  for (const Entry& e : kAlarms) {
    if (e.code == error.code) return error.title == e.title && error.description == e.description;
  }
  return false;
}

}  // namespace emberlink::grbl::errors
