/*
 * Translates DeviceStatus values to and from their two spellings through one table indexed by the
 * enum's numeric value, and names the firmware kinds. The returned views point at string literals,
 * so they stay valid for the life of the program.
 */
#include "grbl/types.hpp"

#include <array>

namespace emberlink::grbl::types {
namespace {

struct StatusNames {
  std::string_view display;
  std::string_view python;
};

// Row order must follow the values of DeviceStatus, since rows are reached by casting; a misplaced
// row would rename a state without a compile error.
constexpr std::array<StatusNames, kDeviceStatusCount> kNames{{
    {"Unknown", "UNKNOWN"}, {"Idle", "IDLE"},     {"Run", "RUN"},       {"Hold", "HOLD"},
    {"Jog", "JOG"},         {"Alarm", "ALARM"},   {"Door", "DOOR"},     {"Check", "CHECK"},
    {"Home", "HOME"},       {"Sleep", "SLEEP"},   {"Tool", "TOOL"},     {"Queue", "QUEUE"},
    {"Lock", "LOCK"},       {"Unlock", "UNLOCK"}, {"Cycle", "CYCLE"},   {"Test", "TEST"},
}};

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

DeviceStatus device_status_from_name(std::string_view name) {
  // Row 0 is skipped because "unknown" ends at the same fallback below.
  for (int i = 1; i < kDeviceStatusCount; ++i) {
    std::string_view candidate = kNames[i].python;
    if (candidate.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = ascii_upper(name[k]) == candidate[k];
    if (same) return static_cast<DeviceStatus>(i);
  }
  return DeviceStatus::Unknown;
}

std::string_view device_status_display(DeviceStatus status) {
  auto i = static_cast<std::size_t>(status);
  // A value outside the enum, say 200, reads as row 0 instead of past the table.
  return i < kNames.size() ? kNames[i].display : kNames[0].display;
}

std::string_view device_status_python_name(DeviceStatus status) {
  auto i = static_cast<std::size_t>(status);
  return i < kNames.size() ? kNames[i].python : kNames[0].python;
}

}  // namespace emberlink::grbl::types

namespace emberlink::grbl::types {

std::string_view firmware_kind_name(FirmwareKind kind) { return kind == FirmwareKind::GrblHal ? "grblhal" : "grbl"; }

}  // namespace emberlink::grbl::types
