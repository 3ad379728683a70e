// GrblSession's machine operations, one row each (see python/bind.hpp for how a row is written):
// `home`, `move_to`, `jog`, `set_power`, `set_focus_power`, `select_tool`, `set_hold`,
// `read_settings`, `write_setting`, `set_wcs_offset`, `read_wcs_offsets`, `read_parser_state`,
// `detect_unit_system`, `run_probe_cycle`, `set_overrides` and `cancel_jog`. They are joined
// into the class's table after the job methods.
//
// The operations that write are `Ordered`: the queued ones check their commands and queue the
// first on the caller's thread, the realtime ones take their turn there, so that operations
// issued one after the other reach the controller in that order (their tasks start later on
// either worker).
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "grbl/session/ops/ops.hpp"
#include "python/bind.hpp"
#include "python/grbl/axis_values.hpp"
#include "python/grbl/session.hpp"

namespace emberlink::python::bind {

namespace ops = ::emberlink::grbl::session::ops;

// A setting of the listing as Python sees it: the tuple (key, raw_value).
template <>
struct Convert<ops::Setting> {
  static PyObject* to(const ops::Setting& s) {
    return Convert<std::pair<std::string, std::string>>::to(std::pair(s.key, s.raw_value));
  }
};

template <>
struct Convert<ops::UnitSystem> {
  static PyObject* to(ops::UnitSystem unit) {
    return python::to_py(std::string_view(unit == ops::UnitSystem::Imperial ? "imperial" : "metric"));
  }
};

}  // namespace emberlink::python::bind

namespace emberlink::python::grbl::session {
namespace {

namespace ops = ::emberlink::grbl::session::ops;
using Done = engine::Result<void>;
using InOrder = bind::Ordered<Done>;

// A plan refused for its arguments raises ValueError at the call, like a wrong type; any other
// refusal (a template that does not render) comes with the future, as a failure of the operation.
std::optional<InOrder> ordered(std::shared_ptr<engine::SessionCore> core, ops::Plan plan) {
  if (!plan && plan.error().kind == engine::SessionError::Kind::Argument) {
    PyErr_SetString(PyExc_ValueError, plan.error().message.c_str());
    return std::nullopt;
  }
  return InOrder([core = std::move(core), plan = std::move(plan)]() mutable {
    return ops::start_plan(std::move(core), std::move(plan));
  });
}

// --- motion, laser, tool ------------------------------------------------------------------------

std::optional<InOrder> home(Session s, std::optional<std::vector<std::string>> axes,
                            bind::Default<std::string, bind::Text("G54")> active_wcs) {
  return ordered(s.core, ops::plan_home(*s.core, axes, active_wcs.value));
}

std::optional<InOrder> move_to(Session s, double speed, double x, double y) {
  return ordered(s.core, ops::plan_move_to(*s.core, speed, x, y));
}

std::optional<InOrder> jog(Session s, double speed, std::vector<std::pair<std::string, double>> deltas) {
  return ordered(s.core, ops::plan_jog(*s.core, speed, deltas));
}

std::optional<InOrder> set_power(Session s, std::optional<double> power) {
  return ordered(s.core, ops::plan_set_power(*s.core, power));
}

std::optional<InOrder> set_focus_power(Session s, std::optional<double> power) {
  return ordered(s.core, ops::plan_set_focus_power(*s.core, power));
}

std::optional<InOrder> select_tool(Session s, std::int64_t tool_number) {
  return ordered(s.core, ops::plan_select_tool(*s.core, tool_number));
}

// --- realtime -----------------------------------------------------------------------------------

// The realtime ones take their turn at call time too, so that a resume and a hold issued back to
// back reach the controller in that order.
InOrder set_hold(Session s, bind::Default<bool, true> hold) {
  return [core = s.core, hold = hold.value]() mutable { return ops::start_set_hold(std::move(core), hold); };
}

// A target GRBL cannot reach is the caller's mistake: ValueError naming it, nothing sent.
std::optional<InOrder> set_overrides(Session s, std::optional<std::int64_t> feed,
                                              std::optional<std::int64_t> rapid, std::optional<std::int64_t> spindle) {
  const ops::OverrideTargets targets{feed, rapid, spindle};
  if (auto bytes = ops::override_bytes(targets); !bytes) {
    const std::string message = "argument '" + bytes.error().name + "': " + bytes.error().reason;
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return std::nullopt;
  }
  return InOrder([core = s.core, targets]() mutable { return ops::start_set_overrides(std::move(core), targets); });
}

InOrder cancel_jog(Session s) {
  return [core = s.core]() mutable { return ops::start_cancel_jog(std::move(core)); };
}

// --- settings, offsets, parser state, units, probe ------------------------------------------

bind::Task<engine::Result<std::vector<ops::Setting>>> read_settings(Session s) { return ops::read_settings(s.core); }

std::optional<InOrder> write_setting(Session s, std::string key, std::string value) {
  return ordered(s.core, ops::plan_write_setting(s.core->line_rule(), key, value));
}

std::optional<InOrder> set_wcs_offset(Session s, std::string wcs_slot, double x, double y, std::optional<double> z) {
  return ordered(s.core, ops::plan_set_wcs_offset(*s.core, wcs_slot, x, y, z));
}

bind::Task<engine::Result<OffsetsByName>> read_wcs_offsets(Session s) {
  auto offsets = co_await ops::read_wcs_offsets(s.core);
  if (!offsets) co_return std::unexpected(std::move(offsets.error()));
  co_return OffsetsByName{std::move(*offsets)};
}

bind::Task<engine::Result<std::optional<std::string>>> read_parser_state(Session s) {
  return ops::read_parser_state(s.core);
}

bind::Task<std::optional<ops::UnitSystem>> detect_unit_system(Session s) { return ops::detect_unit_system(s.core); }

bind::Task<engine::Result<std::optional<AxisValues>>> run_probe_cycle(Session s, std::string axis_letter,
                                                                      double max_travel, double feed_rate) {
  auto at = co_await ops::run_probe_cycle(s.core, std::move(axis_letter), max_travel, feed_rate);
  if (!at) co_return std::unexpected(std::move(at.error()));
  if (!*at) co_return std::nullopt;
  co_return AxisValues{std::move(**at)};
}

const PyMethodDef rows[] = {
    bind::async_method<"home($self, axes=None, active_wcs=...)",
                       "Home all axes (`axes` is None) or the named axes (e.g.\n"
                       "`[\"X\"]`), then re-activate the active WCS via the toggle\n"
                       "workaround.",
                       home>(),
    bind::async_method<"move_to($self, speed, x, y)", "Move to an absolute position (mm) at `speed` (mm/min).",
                       move_to>(),
    bind::async_method<"jog($self, speed, deltas)", "Jog by relative deltas (mm) at `speed` (mm/min).", jog>(),
    bind::async_method<"set_power($self, power=None)",
                       "Set laser power.  `power` is the absolute S value; `None`\n(or zero) turns the laser off.",
                       set_power>(),
    bind::async_method<"set_focus_power($self, power=None)",
                       "Set laser power for focus mode; `None` waits for pending jogs\nto finish and turns the laser "
                       "off.",
                       set_focus_power>(),
    bind::async_method<"select_tool($self, tool_number)",
                       "Select a tool: sends the dialect's `tool_change` command (`T{tool_number}`).", select_tool>(),
    bind::async_method<"set_hold($self, hold=True)", "Pause (feed hold) or resume the device.", set_hold>(),
    bind::async_method<"set_overrides($self, feed=None, rapid=None, spindle=None)",
                       "Set the feed, rapid and spindle overrides to the given percentages (`None`\n"
                       "leaves one alone): feed and spindle 10 to 200, rapid 25, 50 or 100.",
                       set_overrides>(),
    bind::async_method<"cancel_jog($self)", "Cancel the running jog and drop the jogs queued behind it.",
                       cancel_jog, runs_to_end>(),
    bind::async_method<"read_settings($self)", "Read `$$` into `(key, raw_value)` pairs.", read_settings>(),
    bind::async_method<"write_setting($self, key, value)", "Write one setting: sends `$<key>=<value>` unchanged.",
                       write_setting>(),
    bind::async_method<"set_wcs_offset($self, wcs_slot, x, y, z)",
                       "Set a work offset (G54 to G59) with `G10 L2`; `z` None leaves Z out.\n"
                       "The values are sent in the controller's units.",
                       set_wcs_offset>(),
    bind::async_method<"read_wcs_offsets($self)",
                       "Read `$#` WCS offsets, converted to mm when the device\nreports inches.", read_wcs_offsets>(),
    bind::async_method<"read_parser_state($self)", "Read the `$G` parser state to determine the active WCS.",
                       read_parser_state>(),
    bind::async_method<"detect_unit_system($self)",
                       "Infer the device's unit system (\"metric\"/\"imperial\") from the\n`$13` setting.",
                       detect_unit_system>(),
    bind::async_method<"run_probe_cycle($self, axis_letter, max_travel, feed_rate)",
                       "Run a probe cycle (G38.2); returns the trigger position in mm\nor None on failure.",
                       run_probe_cycle>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::span<const PyMethodDef> operation_methods() { return rows; }

}  // namespace emberlink::python::grbl::session
