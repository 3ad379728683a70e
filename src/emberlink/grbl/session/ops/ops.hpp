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
//  - A value the controller could not take as meant fails before anything is sent: an axis that
//    is not one of GRBL's axis letters, a work coordinate system it does not have, or a command
//    longer than GRBL's line (79 kept characters) is an Argument error naming the argument; a
//    number with more integer digits than GRBL reads is an Other error naming the placeholder.
//  - Commands are sent one after the other, each awaited before the next; a failure of one ends
//    the operation with that error (steps already done stay done). A command the controller
//    refuses ("error:N") fails the operation with Device naming the command and the error; the
//    receive path still stores the device error and reports the command status as for any line.
//
// The `plan_*` functions do the checking and rendering of a queued operation without sending
// anything, so that a caller can refuse bad arguments at once; `start_plan` queues the first
// command of a plan at once and returns the task that does the rest. The `start_*` halves are
// both in one call, for callers that must fix the order of the wire at call time (the Python
// methods, whose operations start later on either worker); the coroutines of the same name do
// everything in one go.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grbl/session/core.hpp"

namespace emberlink::grbl::session::ops {

using Task = runtime::Task<Result<void>>;
using Core = std::shared_ptr<SessionCore>;

// The checked commands of one queued operation, in the order they go out.
struct CommandPlan {
  std::vector<std::string> lines;
  bool wait_for_jog_end = false;    // before the first line (laser off in focus mode)
  bool clear_device_error = false;  // after the last line, reported with state_changed (home)
  std::optional<bool> reports_inches;  // stored once every line was answered "ok" ($13 written)
};
using Plan = Result<CommandPlan>;

// Queues the plan's first line at once (unless it waits for a jog to end) and returns the task
// that awaits it and sends the rest; a failed plan gives a task that fails with its error.
Task start_plan(Core core, Plan plan);

// A command refused by the controller: Device naming the command and the "error:N" line (code
// and title, from the tables of the controller's kind), or the "ALARM:N" that came with its answer;
// nothing when the answer holds neither.
std::optional<SessionError> refusal(std::string_view command, const Lines& answer, types::FirmwareKind kind);

// --- motion, laser, tool ------------------------------------------------------------------------

// Homes all axes (`axes` absent) or each named axis in order (an empty list homes nothing), then
// "G4 P0.01" and the toggle through another work coordinate system back to `active_wcs`, which
// makes the controller re-activate it; then clears the device error and reports the state.
Plan plan_home(const SessionCore& core, const std::optional<std::vector<std::string>>& axes,
               const std::string& active_wcs);
Task start_home(Core core, std::optional<std::vector<std::string>> axes, std::string active_wcs);
Task home(Core core, std::optional<std::vector<std::string>> axes, std::string active_wcs);

// An absolute move (mm) at `speed` (mm/min) through the dialect's move_to template.
Plan plan_move_to(const SessionCore& core, double speed, double x, double y);
Task start_move_to(Core core, double speed, double x, double y);
Task move_to(Core core, double speed, double x, double y);

// A relative jog: the jog template, then one word per (axis, delta), the axis upper-cased.
// No deltas: nothing is sent (the template must still render).
using JogDelta = std::pair<std::string, double>;
Plan plan_jog(const SessionCore& core, double speed, const std::vector<JogDelta>& deltas);
Task start_jog(Core core, double speed, std::vector<JogDelta> deltas);
Task jog(Core core, double speed, std::vector<JogDelta> deltas);

// laser_on with a power above 0, else laser_off (absent, zero and negative power); a NaN power
// is rendered, so that the renderer refuses it instead of the laser being switched off.
Plan plan_set_power(const SessionCore& core, std::optional<double> power);
Task start_set_power(Core core, std::optional<double> power);
Task set_power(Core core, std::optional<double> power);

// focus_laser_on with a power above 0; otherwise waits for a running jog to end (wait_for_idle)
// and then sends laser_off.
Plan plan_set_focus_power(const SessionCore& core, std::optional<double> power);
Task start_set_focus_power(Core core, std::optional<double> power);
Task set_focus_power(Core core, std::optional<double> power);

// Returns once the device status is not JOG, or after `limit` with a warning. Never fails.
inline constexpr std::chrono::seconds kJogEndWait{5};
runtime::Task<void> wait_for_idle(Core core, runtime::Clock::duration limit = kJogEndWait);

Plan plan_select_tool(const SessionCore& core, std::int64_t tool_number);
Task start_select_tool(Core core, std::int64_t tool_number);
Task select_tool(Core core, std::int64_t tool_number);

// --- realtime: hold, overrides, jog cancel ------------------------------------------------------

// The realtime operations write in the order they were issued (the start_* halves take their
// turn at once; see realtime_order.hpp).
//
// Feed hold ("!") or resume ("~") as a realtime byte; stores the hold flag first and sets the
// status (HOLD, else RUN during a job, else IDLE), reporting it when it changed. The next
// realtime turn waits until a status report shows the controller took it.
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
// Sends override_bytes one write each, each once a status report showed the one before it taken
// (GRBL counts identical bytes that arrive together once); nothing when every target is absent.
// A step that no report confirms within a few seconds fails the operation with Timeout.
Task start_set_overrides(Core core, OverrideTargets targets);
Task set_overrides(Core core, OverrideTargets targets);

// One realtime byte ("!", "~" or "?") in its turn, returning once a status report shows the
// controller took it (or after a few seconds): what run_raw sends for its realtime lines.
Task start_send_confirmed(Core core, char byte);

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
// A refused listing fails and leaves the flag alone.
runtime::Task<Result<std::vector<Setting>>> read_settings(Core core);

// "$" + key + "=" + value, unchanged, through the queued path. Writing setting 13 with an "ok"
// answer stores the value written as the device's inch reporting.
Plan plan_write_setting(const command_text::LineRule& rule, const std::string& key, const std::string& value);
Task start_write_setting(Core core, std::string key, std::string value);
Task write_setting(Core core, std::string key, std::string value);

// The dialect's set_wcs_offset for G54..G59 (anything else: "Invalid WCS slot: {}"); values are
// sent in the controller's own units.
Plan plan_set_wcs_offset(const SessionCore& core, const std::string& wcs_slot, double x, double y,
                         std::optional<double> z);
Task start_set_wcs_offset(Core core, std::string wcs_slot, double x, double y, std::optional<double> z);
Task set_wcs_offset(Core core, std::string wcs_slot, double x, double y, std::optional<double> z);

// "$#" into a map of G54..G59 offsets in mm (converted when the device reports in inches), every
// axis the controller lists; reports wcs_updated with it, also when it is empty.
runtime::Task<Result<WcsOffsets>> read_wcs_offsets(Core core);

// "$G": the active work coordinate system, or nothing when no line names one.
runtime::Task<Result<std::optional<std::string>>> read_parser_state(Core core);

enum class UnitSystem : std::uint8_t { Metric, Imperial };
// "$$": the unit of setting 13, or nothing when the listing has no "$13" or the command failed
// (logged as a warning). Never fails.
runtime::Task<std::optional<UnitSystem>> detect_unit_system(Core core);

// --- probe ------------------------------------------------------------------------------------------

// The trigger position in mm, one number per axis in the controller's order (at least X, Y, Z).
using ProbePosition = std::vector<double>;
// The dialect's probe_cycle (G38.2) on the upper-cased axis, reported through probe_status.
// Gives the trigger position, or nothing when the probe failed or the command did; fails
// only when the command cannot be rendered (then nothing is reported or sent).
runtime::Task<Result<std::optional<ProbePosition>>> run_probe_cycle(Core core, std::string axis_letter,
                                                                    double max_travel, double feed_rate);

}  // namespace emberlink::grbl::session::ops
