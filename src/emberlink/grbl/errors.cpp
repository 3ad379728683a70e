// GRBL error and alarm codes and the texts the user sees for them.
#include "grbl/errors.hpp"

#include <array>
#include <climits>
#include <span>

namespace emberlink::grbl::errors {
namespace {

// Turns the text of a controller's error or alarm code into a titled, described DeviceError, and
// can tell afterwards whether such a value came from the alarm side. Both converters pass their
// tables and fallback texts to lookup, which parses the code, searches the grblHAL table if that
// firmware is in use, then the GRBL table, and otherwise settles on a fallback. is_alarm compares
// a finished value with the same alarm tables and fallback title, so texts edited there take
// effect in both directions. Tables and fallbacks are compile-time constants and no mutable state
// is kept, so calls may come in any order.
struct Entry {
  // The search key. It must be unique within its table, because find stops at the first match and
  // a second entry with the same code would never be reached. The same code may appear in
  // different tables with different meanings.
  std::int32_t code;
  // Besides being shown to the user, the title is compared by is_alarm. The views refer to string
  // literals, which live as long as the program.
  std::string_view title;
  std::string_view description;
};

// The size must equal the number of entries. Extra entries fail to compile, but a size that is too
// large fills the tail with entries of code 0 and empty texts, and "0" would then be found as a
// known code instead of getting the fallback. Entry order doesn't matter to the search.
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

// These codes overlap the error codes: 1 is "Hard Limit" here and "Missing Command Letter" in
// kErrors. A number alone therefore doesn't say which kind of report it came from.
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

// grblHAL's own codes beyond GRBL 1.1's, from its published lists; below these it keeps GRBL's
// meanings, except that its alarm 10 is the E-stop.
constexpr std::array<Entry, 51> kGrblHalErrors{{
    {39, "Value Out of Range",
     "Value out of range."},
    {40, "Tool Change Pending",
     "G-code command not allowed when tool change is pending."},
    {41, "Spindle Not Running",
     "Spindle not running when motion commanded in CSS or spindle sync mode."},
    {42, "Illegal Plane",
     "Plane must be ZX for threading."},
    {43, "Max Feed Rate Exceeded",
     "Max. feed rate exceeded."},
    {44, "RPM Out of Range",
     "RPM out of range."},
    {45, "Limit Switch Engaged",
     "Only homing is allowed when a limit switch is engaged."},
    {46, "Homing Required",
     "Home machine to continue."},
    {47, "Tool Not Set",
     "ATC: current tool is not set. Set current tool with M61."},
    {48, "Value Word Conflict",
     "Value word conflict."},
    {49, "Self Test Failed",
     "Power on self test failed. A hard reset is required."},
    {50, "E-Stop Active",
     "Emergency stop active."},
    {51, "Motor Fault",
     "Motor fault."},
    {52, "Setting Out of Range",
     "Setting value is out of range."},
    {53, "Setting Disabled",
     "Setting is not available, possibly due to limited driver support."},
    {54, "Invalid Retract Position",
     "Retract position is less than drill depth."},
    {55, "Illegal Homing Configuration",
     "Attempt to home two auto squared axes at the same time."},
    {56, "Coordinate System Locked",
     "Coordinate system is locked."},
    {57, "Unexpected Demarcation",
     "Unexpected file demarcation."},
    {58, "Port Unavailable",
     "Port is not available."},
    {60, "SD Card Mount Failed",
     "The SD card could not be mounted."},
    {61, "File Read Failed",
     "The file could not be read."},
    {62, "Directory Open Failed",
     "The directory could not be opened."},
    {63, "Directory Not Found",
     "The directory was not found."},
    {64, "SD Card Not Mounted",
     "The SD card is not mounted."},
    {65, "File System Not Mounted",
     "The file system is not mounted."},
    {66, "File System Read-Only",
     "The file system is read-only."},
    {70, "Bluetooth Init Failed",
     "Bluetooth could not be initialised."},
    {71, "Unknown Expression Operation",
     "Unknown operation found in expression."},
    {72, "Divide by Zero",
     "Divide by zero in expression attempted."},
    {73, "Argument Out of Range",
     "Too large or too small argument provided."},
    {74, "Invalid Argument",
     "Argument is not valid for the operation."},
    {75, "Expression Syntax Error",
     "Expression is not valid."},
    {76, "Invalid Expression Result",
     "Either NAN (not a number) or infinity was returned from expression."},
    {77, "Authentication Required",
     "Authentication required."},
    {78, "Access Denied",
     "Access denied."},
    {79, "Critical Event Active",
     "Not allowed while critical event is active."},
    {80, "Flow Statement Outside Macro",
     "Flow statement only allowed in filesystem macro."},
    {81, "Unknown Flow Statement",
     "Unknown flow statement."},
    {82, "Flow Stack Overflow",
     "Stack overflow while executing flow statement."},
    {83, "Flow Out of Memory",
     "Out of memory while executing flow statement."},
    {84, "File Open Failed",
     "Could not open file."},
    {85, "File System Format Failed",
     "The file system could not be formatted."},
    {86, "Port Unusable",
     "Port is not usable."},
    {87, "Tool in Spindle",
     "Tool in spindle."},
    {88, "No Tool in Spindle",
     "No tool in spindle."},
    {89, "File Delete Failed",
     "The file could not be deleted."},
    {90, "Cutter Compensation Active",
     "Cutter compensation is already active."},
    {91, "Cutter Compensation Conflict",
     "Command not allowed while cutter compensation is active."},
    {92, "Cutter Compensation Invalid",
     "Cutter compensation is not valid for current move."},
    {253, "User Exception",
     "User defined error occurred."},
}};

// Code 10 is deliberately present in kAlarms too. lookup searches this table first for grblHAL, so
// "10" becomes "E-Stop" there and "Homing Fail — Dual Axis" for other firmware kinds. Codes 1 to 9
// are absent and fall through to kAlarms.
constexpr std::array<Entry, 13> kGrblHalAlarms{{
    {10, "E-Stop",
     "The emergency stop was asserted. Release it, then reset the controller."},
    {11, "Homing Required",
     "The machine must be homed before it can move. Run the homing cycle ($H) to continue."},
    {12, "Limit Switch Engaged",
     "A limit switch is engaged. Clear it before continuing."},
    {13, "Probe Protection",
     "The probe protection was triggered. Clear it before continuing."},
    {14, "Spindle At-Speed Timeout",
     "The spindle did not reach its programmed speed in time. Check the spindle, then clear the alarm."},
    {15, "Homing Fail — Auto-Squaring",
     "The second limit switch of an auto-squared axis was not found within the search distance. Check the wiring and the homing travel settings."},
    {16, "Self Test Failed",
     "The power-on self test failed."},
    {17, "Motor Fault",
     "A motor driver reported a fault."},
    {18, "Homing Fail — Configuration",
     "Homing failed because of a bad configuration. Check the homing settings."},
    {19, "Modbus Exception",
     "A Modbus message failed or timed out."},
    {20, "I/O Expander Failed",
     "Communication with an I/O expander failed."},
    {21, "Storage Failure",
     "The non-volatile storage (EEPROM) failed."},
    {22, "Buffer Overflow",
     "A controller buffer overflowed."},
}};

// Texts for a code that has no table entry. One title covers two cases, and the description tells
// them apart: text that isn't a number, and a number that no searched table contains.
struct Fallback {
  std::string_view title;
  // Used when parse_code refuses the text, as for "", "12a" or a value beyond 32 bits; the
  // resulting code is then -1.
  std::string_view not_a_number;
  // Used when the text parsed but no table had it; the result keeps the parsed number so that the
  // user can look it up.
  std::string_view unknown_code;
};

// The three strings are positional and of one type, so swapping them would still compile: title
// first, then the unparsable case, then the unknown code.
constexpr Fallback kErrorFallback{
    "Unknown Error", "Invalid error code reported by machine.",
    "The machine reported an unrecognized error code. Check your machine and firmware documentation."};
// This title must differ from kErrorFallback's and from the titles of the error tables, since
// is_alarm takes the title alone as proof of an alarm.
constexpr Fallback kAlarmFallback{
    "Unknown Alarm", "Invalid alarm code reported by machine.",
    "The machine reported an unrecognized alarm code. Check your machine and firmware documentation."};

// Linear search that returns a pointer into the table itself. The result stays valid because the
// tables passed here have static storage; a span over a temporary array would leave it dangling.
const Entry* find(std::span<const Entry> table, std::int32_t code) {
  // The loop variable has to be a reference: with a copy, the returned address would be that of a
  // local that is gone after the return.
  for (const Entry& e : table)
    if (e.code == code) return &e;
  // Null means that the code isn't in this table, which callers treat as an ordinary outcome, not
  // a failure.
  return nullptr;
}

// grblHAL's own table first (it may give a GRBL code another meaning), then GRBL's.
types::DeviceError lookup(std::string_view text, std::span<const Entry> grbl, std::span<const Entry> hal,
                          types::FirmwareKind kind, const Fallback& fallback) {
  auto code = parse_code(text);
  // The -1 is only a placeholder and doesn't identify this case by itself: the text "-1" parses
  // and also yields code -1, but with the unknown_code description.
  if (!code) return types::DeviceError::make(-1, fallback.title, fallback.not_a_number);
  // A kind other than GrblHal skips this table entirely, so error "79" is "Critical Event Active"
  // for grblHAL and unknown otherwise.
  const Entry* e = kind == types::FirmwareKind::GrblHal ? find(hal, *code) : nullptr;
  // Reached for codes that grblHAL shares with GRBL, such as error 9, and for other firmware
  // kinds. Searching here only when nothing was found keeps grblHAL's own meaning of a shared
  // code.
  if (!e) e = find(grbl, *code);
  if (e) return types::DeviceError::make(e->code, e->title, e->description);
  // For example, error "59" with grblHAL is in neither table and comes back as code 59 with the
  // fallback title.
  return types::DeviceError::make(*code, fallback.title, fallback.unknown_code);
}

}  // namespace

// Checks the form first and converts afterwards, so a partly numeric text gives no value instead
// of its leading number. "+5" gives 5, "007" gives 7, and "-", "--5" and "5 " give nothing.
std::optional<std::int32_t> parse_code(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The emptiness test must come first, because front() on an empty view is undefined.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    // The sign has to be read before remove_prefix drops it from the view.
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches both empty input and a lone sign; without it, "-" would pass the digit loop untested
  // and come out as 0.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    // A plain range comparison accepts ASCII digits only and doesn't depend on the locale. A
    // second sign is refused here too.
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulate as a negative number so that INT32_MIN is reachable.
  std::int64_t value = 0;
  for (char c : digits) {
    // The digits build up a positive 64-bit magnitude; the sign is applied after the loop.
    value = value * 10 + (c - '0');
    // The limit is 2147483648, one above INT32_MAX, so that the magnitude of "-2147483648" gets
    // through. Testing after each digit also keeps the 64-bit value from overflowing on long
    // input: it is at most 2147483648 before the next step, hence at most 21474836489 after it.
    if (value > std::int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // Settles the one magnitude the loop lets through for either sign: "2147483648" is refused here,
  // while "-2147483648" is accepted. The narrowing cast below therefore can't change the value.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

types::DeviceError error_code_to_device_error(std::string_view code, types::FirmwareKind kind) {
  // The GRBL and grblHAL tables become spans of the same type, so exchanging them would compile;
  // plain GRBL codes would then be searched in the grblHAL table only.
  return lookup(code, kErrors, kGrblHalErrors, kind, kErrorFallback);
}

types::DeviceError alarm_code_to_device_error(std::string_view code, types::FirmwareKind kind) {
  // The tables and fallback used here are the ones is_alarm checks. A further alarm table passed
  // here has to be added there as well, or its alarms would not be recognised.
  return lookup(code, kAlarms, kGrblHalAlarms, kind, kAlarmFallback);
}

// Works from the content of the value alone, since code numbers are shared between errors and
// alarms and the firmware kind isn't known here.
bool is_alarm(const types::DeviceError& error) {
  // Unknown alarms can carry any code and either of two descriptions, so the title is the one part
  // they have in common.
  if (error.title == kAlarmFallback.title) return true;
  // Both tables are searched because code 10 differs between them: an "E-Stop" value fails the
  // comparison in kAlarms and matches in kGrblHalAlarms. The explicit spans give the list one
  // element type, as the arrays differ in size and therefore in type.
  for (std::span<const Entry> table : {std::span<const Entry>(kAlarms), std::span<const Entry>(kGrblHalAlarms)}) {
    const Entry* e = find(table, error.code);
    // A matching code isn't enough: error 1 finds "Hard Limit" here but has another title. Titles
    // repeat as well, such as "Motor Fault" for error 51 and alarm 17, so code, title and
    // description must all agree.
    if (e && error.title == e->title && error.description == e->description) return true;
  }
  return false;
}

}  // namespace emberlink::grbl::errors
