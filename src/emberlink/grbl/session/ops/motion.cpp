// Homing, absolute moves, jogs, laser power and tool changes: rendered from the dialect and sent
// through the queued path.
#include <cmath>

#include <fmt/format.h>

#include "grbl/float_format.hpp"
#include "grbl/session/ops/ops.hpp"
#include "grbl/session/ops/steps.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/time.hpp"

namespace emberlink::grbl::session::ops {
namespace {

using dialect::Arg;
using detail::Steps;

// A dwell, so that the controller has finished homing before the work coordinate system is
// toggled.
constexpr const char* kHomeDwell = "G4 P0.01";
// Sleep between two status reads in wait_for_idle. The deadline is tested once per round, so a
// wait can run past its limit by about this much.
constexpr std::chrono::milliseconds kJogPoll{50};

// Builds the full homing sequence before anything is queued, so a bad axis or work coordinate
// system stops it with no line sent. Axes X and Y with G54 active give five lines: the two
// rendered homing lines, the dwell, G55, G54.
Result<Steps> plan_home(const dialect::GrblDialect& d, const std::optional<std::vector<std::string>>& axes,
                        const std::string& active_wcs) {
  Steps steps;
  if (!axes) {
    steps.lines.push_back(d.home_all);
  } else {
    for (const std::string& axis : *axes) {
      auto line = detail::rendered(d.home_axis, {{"axis_letter", Arg::Text(axis)}});
      if (!line) return std::unexpected(line.error());
      steps.lines.push_back(std::move(*line));
    }
  }
  // This text becomes a line of its own without passing through a template, so it needs its own
  // check here.
  if (auto fault = detail::text_fault("active_wcs", active_wcs)) return std::unexpected(*fault);
  steps.lines.push_back(kHomeDwell);
  // Switching to another system and back makes the controller re-activate `active_wcs`.
  steps.lines.push_back(active_wcs == "G54" ? "G55" : "G54");
  steps.lines.push_back(active_wcs);
  // Of the plans in this file, homing alone asks for the device error to be cleared.
  steps.clear_device_error = true;
  return steps;
}

// Takes a Result so that a rendered template and a plain dialect string can both be passed in; a
// rendering error travels on unchanged to start_steps.
Result<Steps> one_line(Result<std::string> line) {
  if (!line) return std::unexpected(line.error());
  Steps steps;
  steps.lines.push_back(std::move(*line));
  return steps;
}

// Builds one line for all axes, so they move together: the rendered template, then for each pair a
// space, the upper-cased axis and its delta.
Result<Steps> plan_jog(const dialect::GrblDialect& d, double speed, const std::vector<JogDelta>& deltas) {
  auto command = detail::rendered(d.jog, {{"speed", Arg::Number(speed)}});
  if (!command) return std::unexpected(command.error());
  // Tested after the rendering, so a template that fails is reported even when there is nothing to
  // jog.
  if (deltas.empty()) return Steps{};
  for (const auto& [axis, delta] : deltas) {
    const std::string word = detail::axis_upper(axis);
    // Axis and delta are appended by hand, outside the template's arguments, so each is checked
    // here before it joins the command.
    if (auto fault = detail::text_fault("axis", word)) return std::unexpected(*fault);
    if (!std::isfinite(delta)) {
      return std::unexpected(SessionError::other(
          fmt::format("delta for axis {} is {}, not a finite number", word, dialect::format_shortest(delta))));
    }
    *command += ' ';
    *command += word;
    *command += dialect::format_float(delta);
  }
  return one_line(std::move(command));
}

}  // namespace

Task start_home(Core core, std::optional<std::vector<std::string>> axes, std::string active_wcs) {
  // Planned in a statement of its own, because the next one moves `core` away and it could no
  // longer be read for the dialect.
  auto steps = plan_home(core->dialect(), axes, active_wcs);
  return detail::start_steps(std::move(core), std::move(steps));
}

// As a coroutine it plans only when its body runs, while start_home plans during the call.
// Parameters are taken by value so that the coroutine frame owns them across suspensions.
Task home(Core core, std::optional<std::vector<std::string>> axes, std::string active_wcs) {
  co_return co_await start_home(std::move(core), std::move(axes), std::move(active_wcs));
}

Task start_move_to(Core core, double speed, double x, double y) {
  const dialect::GrblDialect d = core->dialect();
  auto steps = one_line(
      detail::rendered(d.move_to, {{"speed", Arg::Number(speed)}, {"x", Arg::Float(x)}, {"y", Arg::Float(y)}}));
  return detail::start_steps(std::move(core), std::move(steps));
}

Task move_to(Core core, double speed, double x, double y) {
  co_return co_await start_move_to(std::move(core), speed, x, y);
}

Task start_jog(Core core, double speed, std::vector<JogDelta> deltas) {
  auto steps = plan_jog(core->dialect(), speed, deltas);
  return detail::start_steps(std::move(core), std::move(steps));
}

Task jog(Core core, double speed, std::vector<JogDelta> deltas) {
  co_return co_await start_jog(std::move(core), speed, std::move(deltas));
}

Task start_set_power(Core core, std::optional<double> power) {
  const dialect::GrblDialect d = core->dialect();
  // NaN compares false, so it turns the laser off like zero and negative powers.
  auto steps = power && *power > 0 ? one_line(detail::rendered(d.laser_on, {{"power", Arg::Float(*power)}}))
                                   : one_line(d.laser_off);
  return detail::start_steps(std::move(core), std::move(steps));
}

Task set_power(Core core, std::optional<double> power) { co_return co_await start_set_power(std::move(core), power); }

Task start_set_focus_power(Core core, std::optional<double> power) {
  // With this copy, the template can be read in the same call that moves `core` away.
  const dialect::GrblDialect d = core->dialect();
  if (power && *power > 0) {
    return detail::start_steps(std::move(core),
                               one_line(detail::rendered(d.focus_laser_on, {{"power", Arg::Float(*power)}})));
  }
  // Laser off only once a jog has finished: in focus mode the beam is what the jog positions.
  auto steps = one_line(d.laser_off);
  // The flag lives in the Steps value, so it can be set only when there is one; an error goes on
  // to start_steps as it is. The laser-on branch has returned by now and never waits.
  if (steps) steps->wait_for_jog_end = true;
  return detail::start_steps(std::move(core), std::move(steps));
}

Task set_focus_power(Core core, std::optional<double> power) {
  co_return co_await start_set_focus_power(std::move(core), power);
}

// Polls the tracked status; only JOG keeps it waiting, so HOLD or ALARM ends the wait as IDLE
// does. A time-out returns normally, so the caller can't tell it from a finished jog. With the
// default 5 s limit that is roughly 100 polls.
runtime::Task<void> wait_for_idle(Core core, runtime::Clock::duration limit) {
  const auto deadline = runtime::Clock::now() + limit;
  for (;;) {
    // Read before the deadline is tested, so a jog that ended during the last sleep returns
    // without the warning.
    const auto status = Parts::device(*core).status();
    if (status != types::DeviceStatus::Jog) co_return;
    if (runtime::Clock::now() > deadline) {
      LOG_WARN(log::targets::session, "Timed out waiting for JOG to finish before sending laser-off command.");
      co_return;
    }
    co_await runtime::sleep_for(kJogPoll);
  }
}

// Zero and negative numbers get no special case here, unlike a laser power: they go to the
// template as given.
Task start_select_tool(Core core, std::int64_t tool_number) {
  const dialect::GrblDialect d = core->dialect();
  auto steps = one_line(detail::rendered(d.tool_change, {{"tool_number", Arg::Int(tool_number)}}));
  return detail::start_steps(std::move(core), std::move(steps));
}

Task select_tool(Core core, std::int64_t tool_number) {
  co_return co_await start_select_tool(std::move(core), tool_number);
}

}  // namespace emberlink::grbl::session::ops
