// Value types that describe a controller: its state word, an error or alarm, and one snapshot.
// Plain data, copied by value between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emberlink::grbl::types {

enum class DeviceStatus : std::uint8_t {
  Unknown = 0, Idle, Run, Hold, Jog, Alarm, Door, Check, Home, Sleep, Tool, Queue, Lock, Unlock,
  Cycle, Test,
};
inline constexpr int kDeviceStatusCount = 16;

// ASCII upper-cased, then compared with the member names; anything else is Unknown.
DeviceStatus device_status_from_name(std::string_view name);
std::string_view device_status_display(DeviceStatus status);  // "Idle"
std::string_view device_status_python_name(DeviceStatus status);  // "IDLE"

struct DeviceError {
  std::int32_t code = 0;
  std::string title;
  std::string description;

  static DeviceError make(std::int32_t code, std::string_view title, std::string_view description) {
    return DeviceError{code, std::string(title), std::string(description)};
  }
  bool operator==(const DeviceError&) const = default;
};

using Position = std::vector<std::optional<double>>;

enum class FirmwareKind : std::uint8_t { Grbl, GrblHal };

// What the controller said about itself in its build information ($I): the kind from the
// banner or "[FIRMWARE:grblHAL]", the rest from "[VER:]", "[OPT:]" and "[AXS:]". A size or
// count the controller did not report is absent.
struct FirmwareInfo {
  FirmwareKind kind = FirmwareKind::Grbl;
  std::string version;                          // "1.1h", "1.1f"
  std::optional<std::int64_t> planner_blocks;   // from "[OPT:]"
  std::optional<std::int64_t> rx_buffer_size;   // as reported: 128, 1024
  std::string axes = "XYZ";                     // letters of "[AXS:]", else GRBL's three

  bool operator==(const FirmwareInfo&) const = default;
};

std::string_view firmware_kind_name(FirmwareKind kind);  // "grbl", "grblhal"

struct DeviceState {
  DeviceStatus status = DeviceStatus::Unknown;
  std::optional<DeviceError> error;
  Position machine_pos{std::nullopt, std::nullopt, std::nullopt};
  Position work_pos{std::nullopt, std::nullopt, std::nullopt};
  Position wco{0.0, 0.0, 0.0};
  std::optional<std::int64_t> feed_rate;
  std::optional<std::int64_t> spindle_speed;
  std::optional<std::int64_t> buffer_available;
  std::optional<std::int64_t> buffer_rx_available;

  // The rest of a report, as GRBL 1.1 and grblHAL print it. Fields a report does not repeat
  // keep the base's value; absent until a report carried them.
  std::optional<std::int64_t> sub_state;      // "Hold:1" -> 1, "Door:2" -> 2; absent without one
  std::optional<std::int64_t> feed_override;  // percent, from "Ov:feed,rapid,spindle"
  std::optional<std::int64_t> rapid_override;
  std::optional<std::int64_t> spindle_override;
  std::optional<std::string> pins;            // letters of "Pn:"; "" when no input is active
  std::optional<std::string> accessories;     // letters of "A:" (S, C, F, M, ...); "" when all off
  std::optional<std::int64_t> tool;           // "T:" (grblHAL)
  std::optional<bool> tool_length_reference;  // "TLR:" (grblHAL)

  // Field by field in declaration order; positions compare under IEEE equality (NaN != NaN).
  bool operator==(const DeviceState&) const = default;
};

}  // namespace emberlink::grbl::types
