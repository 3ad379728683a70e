// Pure parsers of GRBL output: status reports, bracketed information lines, raw-output device
// discovery; with settings.hpp and gcode.hpp (included below) the whole of
// `emberlink::grbl::parser`.
//
// Every function is pure and total: input it does not recognise gives an absent result, false,
// a fallback text or the unchanged base, never an error. Lines are taken as they come (no
// trimming), so callers strip line endings first. Text results are slices or copies of the
// input, so valid UTF-8 in gives valid UTF-8 out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grbl/types.hpp"

namespace emberlink::grbl::parser {

namespace types = emberlink::grbl::types;

// --- status reports ----------------------------------------------------------------------------

inline constexpr double kMillimetresPerInch = 25.4;

// A new state from one "<State|Field|...>" report over `base` (normally the previous state),
// which supplies what the report leaves out. Unframed text returns `base` unchanged. With
// `report_in_inches`, the positions this report carries are converted to mm. With
// `read_spindle_speed`, the second number of "FS:" is stored as the spindle speed (the
// session's own state does; the plain parser leaves the speed to whoever produced the base).
types::DeviceState parse_state(std::string_view state_str, const types::DeviceState& base,
                               bool report_in_inches, bool read_spindle_speed = false);

// The numbers of one "MPos:" / "WPos:" / "WCO:" field named `name`: 3 entries (up to 6 when
// the field has more numbers, as grblHAL's do for more axes; a missing third reads 0.0), all
// present; absent when the field is another one or holds fewer than two numbers.
std::optional<types::Position> parse_position_attribute(std::string_view attr, std::string_view name);

// The feed, rapid and spindle overrides (percent) of a status report's "Ov:" field, or nothing
// when the report has none (GRBL prints it every few reports, and in the first one after a
// change). `report` is framed as for parse_state.
std::optional<std::array<std::int64_t, 3>> parse_overrides(std::string_view report);

// Pads the three lists to a common length (at least 3) with 0.0 and derives the positions the
// report did not carry from those it did. The flags say which lists this report set.
void recalculate_positions(types::DeviceState& state, bool mpos_seen, bool wpos_seen, bool wco_seen);

// --- information lines -------------------------------------------------------------------------

struct VersionInfo {
  std::string version;               // "1.1h"
  std::optional<std::string> build;  // "20190825"; absent for "[VER:2.0]" or "[VER:1.1h,x]"
  bool operator==(const VersionInfo&) const = default;
};

struct MessageLine {
  std::string key;    // trimmed
  std::string value;  // trimmed, may hold further ':'
  bool operator==(const MessageLine&) const = default;
};

// The most numbers an offset or probe line is read with: GRBL 1.1 prints three, grblHAL one per
// axis it was built with; a line with more is not read at all rather than read in part.
inline constexpr std::size_t kMaxLineAxes = 6;

// Offsets and probe positions carry one number per axis, in the order the controller printed
// them (its "[AXS:]" letters on grblHAL; X, Y, Z on GRBL 1.1).
struct WcsOffset {
  std::string slot;            // "G54" .. "G59"
  std::vector<double> values;  // 3 to kMaxLineAxes; a line with two numbers reads 0.0 for Z
  WcsOffset(std::string slot, std::vector<double> values) : slot(std::move(slot)), values(std::move(values)) {}
  WcsOffset(std::string slot, double x, double y, double z) : WcsOffset(std::move(slot), {x, y, z}) {}
  bool operator==(const WcsOffset&) const = default;
};

struct ProbeResult {
  std::vector<double> position;  // 3 to kMaxLineAxes
  bool success = false;
  bool operator==(const ProbeResult&) const = default;
};

// One "[OPT:]" line: GRBL 1.1 gives options, planner blocks and receive-buffer bytes; grblHAL
// adds the axis count (and more, which is skipped).
struct OptInfo {
  std::string flags;
  std::optional<std::int64_t> planner_blocks;
  std::optional<std::int64_t> rx_buffer_size;  // absent when it does not fit 64 bits
  std::optional<std::int64_t> axes;
  bool operator==(const OptInfo&) const = default;
};

inline constexpr std::string_view kUnknownDeviceName = "Unknown Grbl Device";

std::optional<VersionInfo> parse_ver(std::string_view line);                 // "[VER:...]"
std::optional<OptInfo> parse_opt(std::string_view line);                     // "[OPT:...]"
std::optional<std::int64_t> parse_opt_info(std::string_view line);           // RX buffer bytes
std::optional<std::string> parse_opt_flags(std::string_view line);           // option letters
std::optional<MessageLine> parse_msg(std::string_view line);                 // "[MSG:key:value]"
std::optional<WcsOffset> parse_wcs_line(std::string_view line);              // "[G5x:...]" of $#
std::optional<ProbeResult> parse_probe_line(std::string_view line);          // "[PRB:...:ok]"
// The axis letters of grblHAL's "[AXS:3:XYZ]" (the count must match the letters).
std::optional<std::string> parse_axes_line(std::string_view line);
// The banner "GrblHAL ..." or the build-info line "[FIRMWARE:grblHAL]".
bool is_grblhal_line(std::string_view line);
// The active system of a $G answer: the last G54..G59 on the first line naming one.
std::optional<std::string> parse_grbl_parser_state(std::span<const std::string> response_lines);

// --- device discovery --------------------------------------------------------------------------

// The machine name of a "[MSG:Machine:...]" line, else the build text of a "[VER:...]" line,
// else kUnknownDeviceName.
std::string extract_device_name(std::span<const std::string> build_info);

// `data` is raw serial output (any bytes). A name from extract_device_name, else the first
// informative line (no "ok", "error:" or status report) cut to 80 characters; always valid
// UTF-8 (invalid bytes become U+FFFD).
std::optional<std::string> extract_device_name_from_output(std::span<const std::uint8_t> data);
std::optional<std::string> extract_device_name_from_output(std::string_view data);

// The controller's description from the lines of its "$I" answer: absent without a "[VER:]"
// line. grblHAL is told by "[FIRMWARE:grblHAL]" or, with `hal_banner`, by its welcome banner.
std::optional<types::FirmwareInfo> firmware_from_build_info(std::span<const std::string> build_info, bool hal_banner);

// True when raw output shows a Grbl: the word grbl / grblhal, a status report opening or an
// information line opening, in any letter case. Searched over the bytes, no decoding.
bool is_grbl_output(std::span<const std::uint8_t> data);
bool is_grbl_output(std::string_view data);

}  // namespace emberlink::grbl::parser

#include "grbl/gcode.hpp"     // IWYU pragma: export
#include "grbl/settings.hpp"  // IWYU pragma: export
