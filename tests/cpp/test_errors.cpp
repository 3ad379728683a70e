/*
 * Checks how the code text from an error or alarm report becomes a device error with a number, a
 * title and a description. Tables of inputs run through the two lookups, first without a firmware
 * kind and then with one, where the same number can mean different things. Text that is no valid
 * int gives code -1 and an "invalid" description, while a valid number that is not in the table
 * keeps its value and gets an "unrecognized" one. The cases share no state, so their order does
 * not matter.
 */
#include "grbl/errors.hpp"

#include <gtest/gtest.h>

namespace errors = emberlink::grbl::errors;

namespace {

struct Case {
  const char* text;
  int code;
  const char* title;
  const char* description;  // nullptr: not checked
};

// Goes with code -1: the text could not be read as a number at all.
constexpr const char* kInvalidError = "Invalid error code reported by machine.";
// Goes with a number that was read but has no entry, so the code itself is still reported.
constexpr const char* kUnknownError =
    "The machine reported an unrecognized error code. Check your machine and firmware documentation.";

// The text must be a number from end to end: a sign and leading zeros are accepted ("+9" and "09"
// both give 9), but a space before it or a carriage return after it makes it invalid. The range is
// that of a 32-bit int: 2147483647 is kept as an unknown code, and one more, 2147483648, turns
// into -1 instead of wrapping round.
TEST(Errors, ErrorCodes) {
  const Case cases[] = {
      {"9", 9, "Commands Locked", nullptr},
      {"+9", 9, "Commands Locked", nullptr},
      {"09", 9, "Commands Locked", nullptr},
      {" 9", -1, "Unknown Error", kInvalidError},
      {"9\r", -1, "Unknown Error", kInvalidError},
      {"", -1, "Unknown Error", kInvalidError},
      {"-", -1, "Unknown Error", kInvalidError},
      {"39", 39, "Unknown Error", kUnknownError},
      {"0", 0, "Unknown Error", kUnknownError},
      {"-5", -5, "Unknown Error", kUnknownError},
      {"12345678901", -1, "Unknown Error", kInvalidError},
      {"2147483647", 2147483647, "Unknown Error", kUnknownError},
      {"-2147483648", -2147483648LL, "Unknown Error", kUnknownError},
      {"2147483648", -1, "Unknown Error", kInvalidError},
      {"11", 11, "Line Too Long", nullptr},
      {"14", 14, "Line Too Long", nullptr},
      {"38", 38, "Tool Number Too High", nullptr},
  };
  for (const Case& c : cases) {
    auto e = errors::error_code_to_device_error(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.title, c.title) << c.text;
    // Rows for known codes leave the description null and pin only code and title, so that its
    // wording can change without breaking them.
    if (c.description) {
      EXPECT_EQ(e.description, c.description) << c.text;
    }
  }
}

// Alarms follow the same split as errors with texts of their own: "11" is read but unknown and
// keeps its number, while an empty text gives -1. The escaped bytes in the titles are a dash in
// UTF-8.
TEST(Errors, AlarmCodes) {
  const Case cases[] = {
      {"10", 10, "Homing Fail \xE2\x80\x94 Dual Axis", nullptr},
      {"4", 4, "Probe Fail \xE2\x80\x94 Initial", nullptr},
      {"11", 11, "Unknown Alarm",
       "The machine reported an unrecognized alarm code. Check your machine and firmware documentation."},
      {"", -1, "Unknown Alarm", "Invalid alarm code reported by machine."},
  };
  for (const Case& c : cases) {
    auto e = errors::alarm_code_to_device_error(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.title, c.title) << c.text;
    if (c.description) {
      EXPECT_EQ(e.description, c.description) << c.text;
    }
  }
}

// The alarms a user meets while homing and probing say what GRBL 1.1 means by them; codes and
// titles stay as they were, since callers match on them.
TEST(Errors, HomingAndProbeAlarmsSayWhatTheControllerMeans) {
  // Each row carries a description, so the loop compares it without a null check.
  const Case cases[] = {
      {"4", 4, "Probe Fail \xE2\x80\x94 Initial",
       "The probe was not in its expected state before the cycle started (already triggered, or not triggered for "
       "G38.4/G38.5). Check the probe wiring and move the probe clear before probing."},
      {"5", 5, "Probe Fail \xE2\x80\x94 Final",
       "The probe made no contact within the programmed travel distance. Check the probe wiring and positioning, or "
       "increase the travel."},
      {"6", 6, "Homing Fail \xE2\x80\x94 Reset",
       "The homing cycle was reset before it could complete. Clear the alarm and home again."},
      {"7", 7, "Homing Fail \xE2\x80\x94 Approach",
       "The safety door was opened during the homing cycle. Close the door, clear the alarm and home again."},
      {"9", 9, "Home Without Limits",
       "The homing cycle failed to find the limit switch within the search distance. Check your switch wiring and the "
       "homing travel settings."},
  };
  for (const Case& c : cases) {
    auto e = errors::alarm_code_to_device_error(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.title, c.title) << c.text;
    EXPECT_EQ(e.description, c.description) << c.text;
  }
}

// The meaning depends on the firmware as well as the number: alarm 10 is an E-Stop on grblHAL but
// a dual axis homing failure on GRBL, and error 53 is known only on grblHAL. Codes 92 and 22 are
// recognized there while 93 and 23 are not, which pins where the extra errors and alarms stop.
TEST(Errors, GrblHalCodesBeyondGrblsAndItsEStop) {
  using emberlink::grbl::types::FirmwareKind;
  struct Row {
    // Chooses the lookup and is also the answer expected from is_alarm.
    bool alarm;
    const char* text;
    FirmwareKind kind;
    const char* title;
  };
  const Row rows[] = {
      {false, "53", FirmwareKind::GrblHal, "Setting Disabled"},
      {false, "79", FirmwareKind::GrblHal, "Critical Event Active"},
      {false, "92", FirmwareKind::GrblHal, "Cutter Compensation Invalid"},
      {false, "5", FirmwareKind::GrblHal, "Homing Disabled"},  // GRBL's codes keep their texts
      {false, "53", FirmwareKind::Grbl, "Unknown Error"},
      {false, "93", FirmwareKind::GrblHal, "Unknown Error"},
      {true, "10", FirmwareKind::GrblHal, "E-Stop"},
      {true, "10", FirmwareKind::Grbl, "Homing Fail \u2014 Dual Axis"},
      {true, "11", FirmwareKind::GrblHal, "Homing Required"},
      {true, "22", FirmwareKind::GrblHal, "Buffer Overflow"},
      {true, "1", FirmwareKind::GrblHal, "Hard Limit"},
      {true, "11", FirmwareKind::Grbl, "Unknown Alarm"},
      {true, "23", FirmwareKind::GrblHal, "Unknown Alarm"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto e = r.alarm ? errors::alarm_code_to_device_error(r.text, r.kind) : errors::error_code_to_device_error(r.text, r.kind);
    EXPECT_EQ(e.title, r.title);
    // Must hold for unrecognized codes too: alarm 23 is still an alarm under the title "Unknown
    // Alarm", and error 93 is still none.
    EXPECT_EQ(errors::is_alarm(e), r.alarm);
  }
}

}  // namespace
