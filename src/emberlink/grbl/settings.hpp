// The controller's settings listing ("$$", one "$n=value" line per setting) and what the
// session reads from it: the unit of its reports, and which firmware can home one axis.
// Part of `emberlink::grbl::parser` (see parser.hpp); pure and total like the rest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grbl/types.hpp"

namespace emberlink::grbl::parser {

struct SettingPair {
  std::string key;        // "13", without the '$'
  std::string raw_value;  // as sent: digits, points and minus signs
  bool operator==(const SettingPair&) const = default;
};

// Every "$n=value" found, in input order, duplicates kept; other lines skipped.
std::vector<SettingPair> parse_setting_pairs(std::span<const std::string> lines);
// Key to value for the pairs whose value reads as a number; a later key replaces an earlier.
std::map<std::string, double> parse_grbl_settings(std::span<const std::string> lines);

// "$13" (report in inches): set when its value truncated toward zero is non-zero.
bool is_report_in_inches(std::span<const std::string> settings_lines);
// As is_report_in_inches, but absent when the listing has no "$13" (true: inches).
std::optional<bool> detect_unit_system_from_settings(std::span<const std::string> settings_lines);

// "G54" .. "G59" to the P number of "G10 L2 P{n}" (1 .. 6); absent for anything else.
std::optional<std::int64_t> gcode_to_p_number(std::string_view wcs_slot);

// Grbl homes single axes ("$HX") from 1.1g on. grblHAL homes them whatever version it reports
// (it says "1.1f"): with `kind` GrblHal the answer is always yes.
bool version_supports_single_axis_homing(double version_num, std::string_view version_letter,
                                         types::FirmwareKind kind = types::FirmwareKind::Grbl);

}  // namespace emberlink::grbl::parser
