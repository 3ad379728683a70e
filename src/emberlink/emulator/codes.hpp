// The status and alarm numbers the controller answers with, as GRBL 1.1 numbers them on the wire.
#pragma once

#include <array>

namespace emberlink::emulator {

// Numbers shared across the emulator: the axis count that sizes every Vec3, and two separate code
// spaces, status codes that answer a line and alarm codes given to raise_alarm(). The same value
// differs between them: 2 is a malformed number as a status but a soft limit as an alarm.
constexpr int kAxes = 3;
using Vec3 = std::array<double, kAxes>;

constexpr double kMmPerInch = 25.4;

// "error:N" values.
namespace status {
constexpr int ok = 0;
constexpr int expected_command_letter = 1;
constexpr int bad_number_format = 2;
constexpr int invalid_statement = 3;
constexpr int negative_value = 4;
constexpr int setting_disabled = 5;
constexpr int setting_step_pulse_min = 6;
constexpr int setting_read_fail = 7;
constexpr int idle_error = 8;
// Refuses G-code in Alarm or Jog; "$" lines bypass that check.
constexpr int system_gc_lock = 9;
constexpr int soft_limit_error = 10;
// Set by the 80th significant character on GRBL, or the 257th kept one on grblHAL.
constexpr int overflow = 11;
constexpr int max_step_rate_exceeded = 12;
constexpr int check_door = 13;
constexpr int line_length_exceeded = 14;
constexpr int travel_exceeded = 15;
constexpr int invalid_jog_command = 16;
constexpr int unsupported_command = 20;
constexpr int modal_group_violation = 21;
constexpr int undefined_feed_rate = 22;
constexpr int command_value_not_integer = 23;
constexpr int axis_command_conflict = 24;
constexpr int word_repeated = 25;
constexpr int no_axis_words = 26;
constexpr int invalid_line_number = 27;
constexpr int value_word_missing = 28;
constexpr int unsupported_coord_sys = 29;
constexpr int g53_invalid_motion_mode = 30;
constexpr int axis_words_exist = 31;
constexpr int no_axis_words_in_plane = 32;
constexpr int invalid_target = 33;
constexpr int arc_radius_error = 34;
constexpr int no_offsets_in_plane = 35;
constexpr int unused_words = 36;
constexpr int g43_dynamic_axis_error = 37;
constexpr int max_value_exceeded = 38;
constexpr int hal_setting_disabled = 53;  // grblHAL's answer for a setting it does not have
}  // namespace status

// "ALARM:N" values.
namespace alarm {
constexpr int hard_limit = 1;
// Raised only once feed rate reaches zero, so the position stays valid.
constexpr int soft_limit = 2;
constexpr int abort_cycle = 3;
constexpr int probe_fail_initial = 4;
// Skipped when the probe step's mode has bit 2 set.
constexpr int probe_fail_contact = 5;
constexpr int homing_fail_reset = 6;
}  // namespace alarm

}  // namespace emberlink::emulator
