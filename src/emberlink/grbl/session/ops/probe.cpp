// The probe cycle: one G38.2 through the exclusive path, so the "[PRB:" line it parses is its own.
#include <fmt/format.h>

#include <cstddef>
#include <string>

#include "grbl/float_format.hpp"
#include "grbl/parser.hpp"
#include "grbl/session/ops/ops.hpp"
#include "grbl/session/ops/steps.hpp"

namespace emberlink::grbl::session::ops {

// Bad arguments return as errors before the first event or await. From the "Probing" event on, a
// return carries a value, empty when nothing triggered, and follows a second probe_status that
// closes the first.
runtime::Task<Result<std::optional<ProbePosition>>> run_probe_cycle(Core core, std::string axis_letter,
                                                                    double max_travel, double feed_rate) {
  using dialect::Arg;
  if (auto fault = detail::axis_fault("axis_letter", axis_letter)) co_return std::unexpected(*fault);
  const std::string axis = detail::axis_upper(axis_letter);
  const dialect::GrblDialect d = core->dialect();
  auto command = detail::rendered(d.probe_cycle, {{"axis_letter", Arg::Text(axis)},
                                                  {"max_travel", Arg::Float(max_travel)},
                                                  {"feed_rate", Arg::Number(feed_rate)}});
  if (!command) co_return std::unexpected(command.error());
  if (auto fault = detail::command_fault(*command)) co_return std::unexpected(*fault);
  // The length fault can name just one argument, so it blames the number that renders longer: at 7
  // characters against 3 that is max_travel, which also wins a tie.
  if (auto fault = detail::length_fault(core->line_rule(), dialect::format_float(max_travel).size() >= dialect::format_number(feed_rate).size()
                                            ? "max_travel"
                                            : "feed_rate",
                                        *command)) {
    co_return std::unexpected(*fault);
  }

  Parts::events(*core).probe_status(fmt::format("Probing {}...", axis));
  // The whole probing motion has to finish within command_timeout: GRBL answers G38.2 only once
  // the probe has triggered or the travel has run out.
  auto lines = co_await core->execute_interactive_command(std::move(*command));
  if (!lines) {
    Parts::events(*core).probe_status("Probe failed: Timed out");
    co_return std::nullopt;
  }
  // Relies on the stored $13 flag, as nothing here asks the controller for its units. With inch
  // reporting, 0.5 becomes 12.7 mm.
  const double scale = Parts::device(*core).reports_inches() ? parser::kMillimetresPerInch : 1.0;
  for (const std::string& line : *lines) {
    auto probe = parser::parse_probe_line(line);
    // Skips other lines, such as "ok", as well as a probe report ending in ":0", which means no
    // contact. An answer without a successful report therefore falls through to "Probe failed".
    if (!probe || !probe->success) continue;
    ProbePosition at = std::move(probe->position);
    std::string text;
    for (std::size_t i = 0; i < at.size(); ++i) {
      // Scaled in place, so the status text and the returned position hold the same millimetres.
      at[i] *= scale;
      if (i > 0) text += ", ";
      text += dialect::format_shortest(at[i]);
    }
    Parts::events(*core).probe_status(fmt::format("Probe triggered at ({})", text));
    co_return at;
  }
  Parts::events(*core).probe_status("Probe failed");
  co_return std::nullopt;
}

}  // namespace emberlink::grbl::session::ops
