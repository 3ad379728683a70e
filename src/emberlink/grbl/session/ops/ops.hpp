// Machine operations: motion, laser, tool, hold and overrides; settings, offsets, parser state,
// units and the probe. Free functions over the session's command API (execute_command,
// execute_interactive_command, send_realtime), its device state and its event sink.
//
// Rules every operation follows:
//  - It copies the dialect once when it starts; a later update_dialect applies to later calls.
//  - Every command it will send is rendered and checked before the first one goes out, so a
//    template that does not render, or a value that would smuggle a second line, a realtime
//    byte or a non-number into a command, fails the operation with Other(reason) and nothing
//    is sent.
//  - Queued commands are sent one after the other, each awaited before the next; a failure of
//    one ends the operation with that error (steps already done stay done). An "error:" answer
//    is not a failure: the receive path reports it as a command status.
//
// The `start_*` halves exist for callers that must fix the order of the wire at call time
// (the Python methods, whose operations start later on either worker): they check, render and
// queue the first command at once and return the task that does the rest. The coroutines of the
// same name do both halves in one go.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grbl/session/core.hpp"

namespace emberlink::grbl::session::ops {

using Task = runtime::Task<Result<void>>;
using Core = std::shared_ptr<SessionCore>;

// --- motion, laser, tool ------------------------------------------------------------------------

// Homes all axes (`axes` absent) or each named axis in order (an empty list homes nothing), then
// "G4 P0.01" and the toggle through another work coordinate system back to `active_wcs`, which
// makes the controller re-activate it; then clears the device error and reports the state.
Task start_home(Core core, std::optional<std::vector<std::string>> axes, std::string active_wcs);
Task home(Core core, std::optional<std::vector<std::string>> axes, std::string active_wcs);

// An absolute move (mm) at `speed` (mm/min) through the dialect's move_to template.
Task start_move_to(Core core, double speed, double x, double y);
Task move_to(Core core, double speed, double x, double y);

// A relative jog: the jog template, then one word per (axis, delta), the axis upper-cased.
// No deltas: nothing is sent (the template must still render).
using JogDelta = std::pair<std::string, double>;
Task start_jog(Core core, double speed, std::vector<JogDelta> deltas);
Task jog(Core core, double speed, std::vector<JogDelta> deltas);

// laser_on with a power above 0, else laser_off (absent, zero, negative and NaN power).
Task start_set_power(Core core, std::optional<double> power);
Task set_power(Core core, std::optional<double> power);

// focus_laser_on with a power above 0; otherwise waits for a running jog to end (wait_for_idle)
// and then sends laser_off.
Task start_set_focus_power(Core core, std::optional<double> power);
Task set_focus_power(Core core, std::optional<double> power);

// Returns once the device status is not JOG, or after `limit` with a warning. Never fails.
inline constexpr std::chrono::seconds kJogEndWait{5};
runtime::Task<void> wait_for_idle(Core core, runtime::Clock::duration limit = kJogEndWait);

Task start_select_tool(Core core, std::int64_t tool_number);
Task select_tool(Core core, std::int64_t tool_number);

// --- realtime: hold, overrides, jog cancel ------------------------------------------------------

// The realtime operations write in the order they were issued (the start_* halves take their
// turn at once; see realtime_order.hpp).
//
// Feed hold ("!") or resume ("~") as a realtime byte; stores the hold flag first and sets the
// status (HOLD, else RUN during a job, else IDLE), reporting it when it changed.
Task start_set_hold(Core core, bool hold);
Task set_hold(Core core, bool hold);

// Override targets in percent; absent leaves that override alone.
struct OverrideTargets {
  std::optional<std::int64_t> feed;
  std::optional<std::int64_t> rapid;
  std::optional<std::int64_t> spindle;
};
// The realtime bytes that bring the overrides from wherever they are to the targets: a reset to
// 100 % first, then the shortest run of +-10 % / +-1 % steps (feed, spindle), or the one rapid
// byte. Which name and why, when a target is one GRBL cannot reach (feed and spindle 10..200,
// rapid 25, 50 or 100).
struct OverrideFault {
  std::string name;    // "feed", "rapid" or "spindle"
  std::string reason;  // a whole sentence
};
std::expected<std::string, OverrideFault> override_bytes(const OverrideTargets& targets);
// Sends override_bytes in one realtime write; nothing when every target is absent.
Task start_set_overrides(Core core, OverrideTargets targets);
Task set_overrides(Core core, OverrideTargets targets);

// The jog-cancel realtime byte (0x85): stops a running jog and empties the controller's jog queue.
Task start_cancel_jog(Core core);
Task cancel_jog(Core core);

// --- settings, offsets, parser state, units ------------------------------------------------------

struct Setting {
  std::string key;        // "13", without the '$'
  std::string raw_value;  // as listed
  bool operator==(const Setting&) const = default;
};
// "$$"; stores the "$13" flag as the device's inch reporting (a listing without it clears the flag).
runtime::Task<Result<std::vector<Setting>>> read_settings(Core core);

// "$" + key + "=" + value, unchanged, through the queued path.
Task start_write_setting(Core core, std::string key, std::string value);
Task write_setting(Core core, std::string key, std::string value);

// The dialect's set_wcs_offset for G54..G59 (anything else: "Invalid WCS slot: {}"); values are
// sent in the controller's own units.
Task start_set_wcs_offset(Core core, std::string wcs_slot, double x, double y, std::optional<double> z);
Task set_wcs_offset(Core core, std::string wcs_slot, double x, double y, std::optional<double> z);

// "$#" into a map of G54..G59 offsets in mm (converted when the device reports in inches);
// reports wcs_updated with it, also when it is empty.
runtime::Task<Result<WcsOffsets>> read_wcs_offsets(Core core);

// "$G": the active work coordinate system, or nothing when no line names one.
runtime::Task<Result<std::optional<std::string>>> read_parser_state(Core core);

enum class UnitSystem : std::uint8_t { Metric, Imperial };
// "$$": the unit of setting 13, or nothing when the listing has no "$13" or the command failed
// (logged as a warning). Never fails.
runtime::Task<std::optional<UnitSystem>> detect_unit_system(Core core);

// --- probe ------------------------------------------------------------------------------------------

using ProbePosition = std::array<double, 3>;
// The dialect's probe_cycle (G38.2) on the upper-cased axis, reported through probe_status.
// Gives the trigger position in mm, or nothing when the probe failed or the command did; fails
// only when the command cannot be rendered (then nothing is reported or sent).
runtime::Task<Result<std::optional<ProbePosition>>> run_probe_cycle(Core core, std::string axis_letter,
                                                                    double max_travel, double feed_rate);

}  // namespace emberlink::grbl::session::ops
