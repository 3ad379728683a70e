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
// Pause between two looks at the device status in wait_for_idle, and so roughly how late the end
// of a jog can be noticed.
constexpr std::chrono::milliseconds kJogPoll{50};

// Validates the names, then lists the lines in sending order: homing, dwell, the other system, the
// active one. For axes X and Y with G54 active that is two homing lines, "G4 P0.01", "G55", "G54".
// A fault at any axis discards the whole plan, so a partial homing sequence is never returned.
Plan plan_home_with(const dialect::GrblDialect& d, const command_text::LineRule& rule,
                    const std::optional<std::vector<std::string>>& axes, const std::string& active_wcs) {
  // Checked first because the name is later pushed as a line of its own, without passing through a
  // template.
  if (auto fault = detail::wcs_fault("active_wcs", active_wcs)) return std::unexpected(*fault);
  Steps steps;
  // No list and an empty list differ: without a list the home_all line is used, while an empty
  // list adds no homing line and leaves just the dwell and the toggle.
  if (!axes) {
    steps.lines.push_back(d.home_all);
  } else {
    for (const std::string& axis : *axes) {
      if (auto fault = detail::axis_fault("axes", axis)) return std::unexpected(*fault);
      auto line = detail::rendered(d.home_axis, {{"axis_letter", Arg::Text(axis)}});
      if (!line) return std::unexpected(line.error());
      if (auto fault = detail::length_fault(rule, "axes", *line)) return std::unexpected(*fault);
      steps.lines.push_back(std::move(*line));
    }
  }
  steps.lines.push_back(kHomeDwell);
  // Switching to another system and back makes the controller re-activate `active_wcs`.
  steps.lines.push_back(active_wcs == "G54" ? "G55" : "G54");
  steps.lines.push_back(active_wcs);
  steps.clear_device_error = true;
  return steps;
}

// One rendered line; too long for the controller's line, it is refused naming `argument` (a
// template sent unchanged names no argument: the template itself is at fault).
Plan one_line(const command_text::LineRule& rule, Result<std::string> line, std::string_view argument) {
  // A rendering error is passed on before the length is looked at, so callers can hand over the
  // renderer's result unchecked.
  if (!line) return std::unexpected(line.error());
  if (auto fault = detail::length_fault(rule, argument, *line)) return std::unexpected(*fault);
  Steps steps;
  steps.lines.push_back(std::move(*line));
  return steps;
}

// Of the values that went into a command, the one whose text is longest: what to name when the
// command does not fit a line.
std::string_view longest(std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string_view name;
  std::size_t size = 0;
  for (const auto& [n, text] : values) {
    // The empty-name test lets the first entry in even when its text is empty. A later entry must
    // be strictly longer, so ties keep the earlier one: texts of 4, 6 and 6 characters name the
    // second value.
    if (name.empty() || text.size() > size) {
      name = n;
      size = text.size();
    }
  }
  return name;
}

}  // namespace

Plan plan_home(const SessionCore& core, const std::optional<std::vector<std::string>>& axes,
               const std::string& active_wcs) {
  return plan_home_with(core.dialect(), core.line_rule(), axes, active_wcs);
}

// Not a coroutine: the plan is built during the call itself. It must be built before `core` is
// moved into start_plan, because planning reads through that pointer. A refused plan is handed on
// as well, so its error comes out through the returned task.
Task start_home(Core core, std::optional<std::vector<std::string>> axes, std::string active_wcs) {
  auto plan = plan_home(*core, axes, active_wcs);
  return start_plan(std::move(core), std::move(plan));
}

Task home(Core core, std::optional<std::vector<std::string>> axes, std::string active_wcs) {
  co_return co_await start_home(std::move(core), std::move(axes), std::move(active_wcs));
}

Plan plan_move_to(const SessionCore& core, double speed, double x, double y) {
  const dialect::GrblDialect d = core.dialect();
  return one_line(core.line_rule(), 
      detail::rendered(d.move_to, {{"speed", Arg::Number(speed)}, {"x", Arg::Float(x)}, {"y", Arg::Float(y)}}),
      longest({{"speed", dialect::format_number(speed)}, {"x", dialect::format_float(x)}, {"y", dialect::format_float(y)}}));
}

Task start_move_to(Core core, double speed, double x, double y) {
  auto plan = plan_move_to(*core, speed, x, y);
  return start_plan(std::move(core), std::move(plan));
}

Task move_to(Core core, double speed, double x, double y) {
  co_return co_await start_move_to(std::move(core), speed, x, y);
}

Plan plan_jog(const SessionCore& core, double speed, const std::vector<JogDelta>& deltas) {
  const dialect::GrblDialect d = core.dialect();
  // Axis names are checked in a pass of their own, so a bad one is reported ahead of a bad speed
  // or a bad distance.
  for (const auto& [axis, delta] : deltas) {
    if (auto fault = detail::axis_fault("deltas", axis)) return std::unexpected(*fault);
  }
  auto command = detail::rendered(d.jog, {{"speed", Arg::Number(speed)}});
  if (!command) return std::unexpected(command.error());
  // Nothing to move is no error: the plan simply has no lines. The speed has been rendered by now,
  // so one that the renderer refuses fails even with no deltas.
  if (deltas.empty()) return Steps{};
  for (const auto& [axis, delta] : deltas) {
    const std::string word = detail::axis_upper(axis);
    if (!std::isfinite(delta)) {
      return std::unexpected(SessionError::other(
          fmt::format("delta for axis {} is {}, not a finite number", word, dialect::format_shortest(delta))));
    }
    // The second check works on the formatted text, since that text is what goes into the command.
    const std::string number = dialect::format_float(delta);
    if (auto fault = dialect::number_fault(number)) {
      return std::unexpected(SessionError::other(fmt::format("delta for axis {} {}", word, *fault)));
    }
    *command += ' ';
    *command += word;
    *command += number;
  }
  // The length is checked once the last axis word is on, as words that fit singly may be too long
  // together.
  return one_line(core.line_rule(), std::move(command), "deltas");
}

Task start_jog(Core core, double speed, std::vector<JogDelta> deltas) {
  auto plan = plan_jog(*core, speed, deltas);
  return start_plan(std::move(core), std::move(plan));
}

Task jog(Core core, double speed, std::vector<JogDelta> deltas) {
  co_return co_await start_jog(std::move(core), speed, std::move(deltas));
}

// A missing, zero or negative power gives the laser_off line, so -5 turns the laser off. Anything
// above zero goes through the laser_on template.
Plan plan_set_power(const SessionCore& core, std::optional<double> power) {
  const dialect::GrblDialect d = core.dialect();
  // A NaN power is a fault of the caller's arithmetic, not a request for "off": the renderer
  // refuses it instead.
  if (power && (*power > 0 || std::isnan(*power)))
    return one_line(core.line_rule(), detail::rendered(d.laser_on, {{"power", Arg::Float(*power)}}), "power");
  return one_line(core.line_rule(), d.laser_off, {});
}

Task start_set_power(Core core, std::optional<double> power) {
  auto plan = plan_set_power(*core, power);
  return start_plan(std::move(core), std::move(plan));
}

Task set_power(Core core, std::optional<double> power) { co_return co_await start_set_power(std::move(core), power); }

Plan plan_set_focus_power(const SessionCore& core, std::optional<double> power) {
  const dialect::GrblDialect d = core.dialect();
  // NaN needs its own test: `NaN > 0` is false, so without it a NaN would end up in the laser-off
  // branch.
  if (power && (*power > 0 || std::isnan(*power)))
    return one_line(core.line_rule(), detail::rendered(d.focus_laser_on, {{"power", Arg::Float(*power)}}), "power");
  // Laser off only once a jog has finished: in focus mode the beam is what the jog positions.
  auto plan = one_line(core.line_rule(), d.laser_off, {});
  // Set only on a plan that exists, since a refused one holds an error and no Steps. The laser-on
  // branch returns earlier and leaves the flag alone.
  if (plan) plan->wait_for_jog_end = true;
  return plan;
}

Task start_set_focus_power(Core core, std::optional<double> power) {
  auto plan = plan_set_focus_power(*core, power);
  return start_plan(std::move(core), std::move(plan));
}

Task set_focus_power(Core core, std::optional<double> power) {
  co_return co_await start_set_focus_power(std::move(core), power);
}

// Returns as soon as the status is anything but Jog, so Alarm or Run ends the wait just as Idle
// does. Running out of time also returns normally, with a warning as the only trace, so the caller
// cannot tell the two apart. With a limit of 120 ms the looks fall near 0, 50, 100 and 150 ms, and
// the last one gives up.
runtime::Task<void> wait_for_idle(Core core, runtime::Clock::duration limit) {
  const auto deadline = runtime::Clock::now() + limit;
  for (;;) {
    const auto status = Parts::device(*core).status();
    // Tested before the deadline, so a jog that ended during the last sleep is not logged as a
    // time-out.
    if (status != types::DeviceStatus::Jog) co_return;
    if (runtime::Clock::now() > deadline) {
      LOG_WARN(log::targets::session, "Timed out waiting for JOG to finish before sending laser-off command.");
      co_return;
    }
    co_await runtime::sleep_for(kJogPoll);
  }
}

Plan plan_select_tool(const SessionCore& core, std::int64_t tool_number) {
  const dialect::GrblDialect d = core.dialect();
  return one_line(core.line_rule(), detail::rendered(d.tool_change, {{"tool_number", Arg::Int(tool_number)}}), "tool_number");
}

Task start_select_tool(Core core, std::int64_t tool_number) {
  auto plan = plan_select_tool(*core, tool_number);
  return start_plan(std::move(core), std::move(plan));
}

Task select_tool(Core core, std::int64_t tool_number) {
  co_return co_await start_select_tool(std::move(core), tool_number);
}

}  // namespace emberlink::grbl::session::ops
