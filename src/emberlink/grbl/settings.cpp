/*
 * Reduces settings lines to pairs, then to a map of numbers, in which the unit check looks up one
 * key. Lines that don't match and values that don't parse are skipped, so an unreadable unit
 * setting counts as absent. The slot and homing helpers work from their arguments alone.
 */
#include "grbl/settings.hpp"

#include <cmath>
#include <limits>

#include "grbl/parser_numbers.hpp"
#include "grbl/parser_patterns.hpp"
#include "grbl/parser_text.hpp"

namespace emberlink::grbl::parser {
namespace {

constexpr std::string_view kInchesKey = "13";

}  // namespace

std::vector<SettingPair> parse_setting_pairs(std::span<const std::string> lines) {
  std::vector<SettingPair> pairs;
  for (const std::string& line : lines) {
    // Group 0 is the whole match, 1 the key, 2 the value; they point into `line`, hence the copies
    // below.
    re2::StringPiece g[3];
    if (!patterns::search(patterns::grbl_setting_re(), line, g, 3)) continue;
    pairs.push_back({std::string(patterns::view(g[1])), std::string(patterns::view(g[2]))});
  }
  return pairs;
}

std::map<std::string, double> parse_grbl_settings(std::span<const std::string> lines) {
  std::map<std::string, double> settings;
  for (SettingPair& pair : parse_setting_pairs(lines)) {
    // An unparsable duplicate leaves the earlier number standing.
    if (auto value = parse_f64(pair.raw_value)) settings.insert_or_assign(std::move(pair.key), *value);
  }
  return settings;
}

std::optional<bool> detect_unit_system_from_settings(std::span<const std::string> settings_lines) {
  auto settings = parse_grbl_settings(settings_lines);
  auto it = settings.find(std::string(kInchesKey));
  if (it == settings.end()) return std::nullopt;
  // 0.9 truncates to 0 and gives false; -1 gives true.
  return std::trunc(it->second) != 0.0;
}

bool is_report_in_inches(std::span<const std::string> settings_lines) {
  return detect_unit_system_from_settings(settings_lines).value_or(false);
}

std::optional<std::int64_t> gcode_to_p_number(std::string_view wcs_slot) {
  if (wcs_slot.size() < 2 || wcs_slot.front() != 'G') return std::nullopt;
  auto number = parse_i64(wcs_slot.substr(1));
  if (!number || *number < 54 || *number > 59) return std::nullopt;
  // "G54" gives 54 - 53 = 1.
  return *number - 53;
}

bool version_supports_single_axis_homing(double version_num, std::string_view version_letter,
                                         types::FirmwareKind kind) {
  if (kind == types::FirmwareKind::GrblHal) return true;
  if (version_num > 1.1) return true;
  if (std::fabs(version_num - 1.1) < std::numeric_limits<double>::epsilon() && !version_letter.empty()) {
    // Compared as text after lowering: "G" passes, "f" doesn't.
    return text::ascii_lower(version_letter) >= "g";
  }
  return false;
}

}  // namespace emberlink::grbl::parser
