// The settings listing, one setting, work coordinate offsets, the parser state and the unit
// system. The readers use the exclusive path, so the lines they parse belong to their own query;
// the two writers are queued.
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "grbl/command_text.hpp"
#include "grbl/float_format.hpp"
#include "grbl/parser.hpp"
#include "grbl/session/ops/ops.hpp"
#include "grbl/session/ops/steps.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace emberlink::grbl::session::ops {
namespace {

using detail::Steps;

constexpr const char* kSettings = "$$";
constexpr const char* kOffsets = "$#";
constexpr const char* kParserState = "$G";

std::string without_spaces(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out.push_back(c);
  return out;
}

// The inch flag a "$13" write sets, read as GRBL reads it: spaces dropped, the setting number a
// number, and the value truncated to an integer, any non-zero one setting the flag. Nothing for
// another setting or a value GRBL would refuse anyway.
std::optional<bool> inch_flag_written(std::string_view key, std::string_view value) {
  const std::string number = without_spaces(key);
  int setting = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), setting);
  if (ec != std::errc{} || end != number.data() + number.size() || setting != 13) return std::nullopt;
  const std::string text = without_spaces(value);
  double v = 0;
  auto [vend, vec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (vec != std::errc{} || vend != text.data() + text.size()) return std::nullopt;
  return std::trunc(v) != 0;
}

Result<std::vector<std::string>> accepted(const SessionCore& core, std::string_view command, Result<Lines> lines) {
  if (!lines) return std::unexpected(std::move(lines).error());
  if (auto refused = refusal(command, *lines, core.firmware_kind())) return std::unexpected(std::move(*refused));
  return std::move(*lines);
}

}  // namespace

Plan plan_write_setting(const command_text::LineRule& rule, const std::string& key, const std::string& value) {
  // The texts go out as they are, but neither may add a line or a realtime byte to the command.
  if (auto fault = detail::text_fault("key", key)) return std::unexpected(*fault);
  if (auto fault = detail::text_fault("value", value)) return std::unexpected(*fault);
  std::string command = fmt::format("${}={}", key, value);
  const bool key_too_long = !rule.fits(command.substr(0, key.size() + 2));
  if (auto fault = detail::length_fault(rule, key_too_long ? "key" : "value", command)) return std::unexpected(*fault);
  Steps steps;
  steps.lines.push_back(std::move(command));
  // The controller reports in the units of $13 from the moment it takes the write.
  steps.reports_inches = inch_flag_written(key, value);
  return steps;
}

Plan plan_set_wcs_offset(const SessionCore& core, const std::string& wcs_slot, double x, double y,
                         std::optional<double> z) {
  auto p = parser::gcode_to_p_number(wcs_slot);
  if (!p) return std::unexpected(SessionError::other(fmt::format("Invalid WCS slot: {}", wcs_slot)));
  auto command = core.dialect().format_wcs_offset(*p, x, y, z);
  if (!command) return std::unexpected(SessionError::other(std::move(command).error()));
  const std::string_view longest = [&] {
    const std::size_t nx = dialect::format_float(x).size(), ny = dialect::format_float(y).size();
    const std::size_t nz = z ? dialect::format_float(*z).size() : 0;
    return nz > nx && nz > ny ? "z" : ny > nx ? "y" : "x";
  }();
  if (auto fault = detail::length_fault(core.line_rule(), longest, *command)) return std::unexpected(*fault);
  Steps steps;
  steps.lines.push_back(std::move(*command));
  return steps;
}

runtime::Task<Result<std::vector<Setting>>> read_settings(Core core) {
  auto lines = accepted(*core, kSettings, co_await core->execute_interactive_command(kSettings));
  if (!lines) co_return std::unexpected(lines.error());
  // Only a listing the controller gave in full says what $13 is.
  Parts::device(*core).set_reports_inches(parser::is_report_in_inches(*lines));
  std::vector<Setting> settings;
  for (auto& pair : parser::parse_setting_pairs(*lines)) {
    settings.push_back({std::move(pair.key), std::move(pair.raw_value)});
  }
  co_return settings;
}

Task start_write_setting(Core core, std::string key, std::string value) {
  auto plan = plan_write_setting(core->line_rule(), key, value);
  return start_plan(std::move(core), std::move(plan));
}

Task write_setting(Core core, std::string key, std::string value) {
  co_return co_await start_write_setting(std::move(core), std::move(key), std::move(value));
}

Task start_set_wcs_offset(Core core, std::string wcs_slot, double x, double y, std::optional<double> z) {
  auto plan = plan_set_wcs_offset(*core, wcs_slot, x, y, z);
  return start_plan(std::move(core), std::move(plan));
}

Task set_wcs_offset(Core core, std::string wcs_slot, double x, double y, std::optional<double> z) {
  co_return co_await start_set_wcs_offset(std::move(core), std::move(wcs_slot), x, y, z);
}

runtime::Task<Result<WcsOffsets>> read_wcs_offsets(Core core) {
  auto lines = accepted(*core, kOffsets, co_await core->execute_interactive_command(kOffsets));
  if (!lines) co_return std::unexpected(lines.error());
  const double scale = Parts::device(*core).reports_inches() ? parser::kMillimetresPerInch : 1.0;
  WcsOffsets offsets;
  for (const std::string& line : *lines) {
    auto offset = parser::parse_wcs_line(line);
    if (!offset) continue;
    for (double& value : offset->values) value *= scale;
    offsets.insert_or_assign(std::move(offset->slot), std::move(offset->values));
  }
  Parts::events(*core).wcs_updated(offsets);
  co_return offsets;
}

runtime::Task<Result<std::optional<std::string>>> read_parser_state(Core core) {
  auto lines = accepted(*core, kParserState, co_await core->execute_interactive_command(kParserState));
  if (!lines) co_return std::unexpected(lines.error());
  co_return parser::parse_grbl_parser_state(*lines);
}

runtime::Task<std::optional<UnitSystem>> detect_unit_system(Core core) {
  auto lines = accepted(*core, kSettings, co_await core->execute_interactive_command(kSettings));
  if (!lines) {
    LOG_WARN(log::targets::session, "Unit system detection failed: {}", lines.error().display());
    co_return std::nullopt;
  }
  Parts::device(*core).set_reports_inches(parser::is_report_in_inches(*lines));
  auto inches = parser::detect_unit_system_from_settings(*lines);
  if (!inches) co_return std::nullopt;
  co_return *inches ? UnitSystem::Imperial : UnitSystem::Metric;
}

}  // namespace emberlink::grbl::session::ops
