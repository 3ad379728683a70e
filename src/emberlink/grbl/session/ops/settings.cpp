// The settings listing, one setting, work coordinate offsets, the parser state and the unit
// system. The readers use the exclusive path, so the lines they parse belong to their own query;
// the two writers are queued.
#include <fmt/format.h>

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

// Builds the one line of a setting write. The dollar sign is added here, so the key comes without
// it: key 110 and value 500 give $110=500.
Result<Steps> plan_write_setting(const std::string& key, const std::string& value) {
  // The texts go out as they are, but neither may add a line or a realtime byte to the command.
  if (auto fault = detail::text_fault("key", key)) return std::unexpected(*fault);
  if (auto fault = detail::text_fault("value", value)) return std::unexpected(*fault);
  Steps steps;
  steps.lines.push_back(fmt::format("${}={}", key, value));
  return steps;
}

// A slot without a P number or an offset the dialect refuses ends as the plan's error, which
// start_steps turns into a failed task, so nothing is queued.
Result<Steps> plan_wcs_offset(const dialect::GrblDialect& d, const std::string& wcs_slot, double x, double y,
                              std::optional<double> z) {
  auto p = parser::gcode_to_p_number(wcs_slot);
  if (!p) return std::unexpected(SessionError::other(fmt::format("Invalid WCS slot: {}", wcs_slot)));
  auto command = d.format_wcs_offset(*p, x, y, z);
  if (!command) return std::unexpected(SessionError::other(std::move(command).error()));
  Steps steps;
  steps.lines.push_back(std::move(*command));
  return steps;
}

}  // namespace

runtime::Task<Result<std::vector<Setting>>> read_settings(Core core) {
  auto lines = co_await core->execute_interactive_command(kSettings);
  if (!lines) co_return std::unexpected(lines.error());
  // Status reports, probe results and work offsets are all scaled by this stored flag, so each
  // successful listing refreshes it before anything else is done with the lines.
  Parts::device(*core).set_reports_inches(parser::is_report_in_inches(*lines));
  std::vector<Setting> settings;
  for (auto& pair : parser::parse_setting_pairs(*lines)) {
    settings.push_back({std::move(pair.key), std::move(pair.raw_value)});
  }
  co_return settings;
}

// The plan is checked and its line queued during this call, not when the task is awaited, so
// writes issued back to back enter the queue in call order. An "error:" answer does not fail the
// task; see run_steps.
Task start_write_setting(Core core, std::string key, std::string value) {
  return detail::start_steps(std::move(core), plan_write_setting(key, value));
}

Task write_setting(Core core, std::string key, std::string value) {
  co_return co_await start_write_setting(std::move(core), std::move(key), std::move(value));
}

Task start_set_wcs_offset(Core core, std::string wcs_slot, double x, double y, std::optional<double> z) {
  // Needs the core for its dialect, so it has to come before the core is moved into start_steps.
  auto steps = plan_wcs_offset(core->dialect(), wcs_slot, x, y, z);
  return detail::start_steps(std::move(core), std::move(steps));
}

Task set_wcs_offset(Core core, std::string wcs_slot, double x, double y, std::optional<double> z) {
  co_return co_await start_set_wcs_offset(std::move(core), std::move(wcs_slot), x, y, z);
}

runtime::Task<Result<WcsOffsets>> read_wcs_offsets(Core core) {
  auto lines = co_await core->execute_interactive_command(kOffsets);
  if (!lines) co_return std::unexpected(lines.error());
  // The offset lines carry no unit of their own; the flag from the last settings listing decides.
  // With inch reports, an x of 2 is stored as 50.8 mm.
  const double scale = Parts::device(*core).reports_inches() ? parser::kMillimetresPerInch : 1.0;
  WcsOffsets offsets;
  for (const std::string& line : *lines) {
    auto offset = parser::parse_wcs_line(line);
    // Lines that hold no offset, such as the closing "ok", are skipped.
    if (!offset) continue;
    offsets.insert_or_assign(offset->slot, std::array<double, 3>{offset->x * scale, offset->y * scale, offset->z * scale});
  }
  // Sent even when no line held an offset, with an empty map; a failed query returned earlier and
  // sends nothing.
  Parts::events(*core).wcs_updated(offsets);
  co_return offsets;
}

// An error means the query itself failed; an empty optional means it was answered but the parser
// found no state in the lines.
runtime::Task<Result<std::optional<std::string>>> read_parser_state(Core core) {
  auto lines = co_await core->execute_interactive_command(kParserState);
  if (!lines) co_return std::unexpected(lines.error());
  co_return parser::parse_grbl_parser_state(*lines);
}

// Unlike read_settings, a failed query is only logged here, and the caller gets the same empty
// result as for a listing that does not tell the units.
runtime::Task<std::optional<UnitSystem>> detect_unit_system(Core core) {
  auto lines = co_await core->execute_interactive_command(kSettings);
  if (!lines) {
    LOG_WARN(log::targets::session, "Unit system detection failed: {}", lines.error().display());
    co_return std::nullopt;
  }
  // Stored even if the detection below finds nothing, since later scaling depends on it.
  Parts::device(*core).set_reports_inches(parser::is_report_in_inches(*lines));
  auto inches = parser::detect_unit_system_from_settings(*lines);
  if (!inches) co_return std::nullopt;
  // The optional is known to be filled here; its value false means metric, not unknown.
  co_return *inches ? UnitSystem::Imperial : UnitSystem::Metric;
}

}  // namespace emberlink::grbl::session::ops
