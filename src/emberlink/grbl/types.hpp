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

  // Field by field in declaration order; positions compare under IEEE equality (NaN != NaN).
  bool operator==(const DeviceState&) const = default;
};

}  // namespace emberlink::grbl::types
