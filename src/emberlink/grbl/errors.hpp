// GRBL error and alarm tables: "error:N" and "ALARM:N" codes to user-facing texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "grbl/types.hpp"

namespace emberlink::grbl::errors {

// Optional sign then ASCII digits, nothing else, within 32 bits; no trimming.
std::optional<std::int32_t> parse_code(std::string_view text);

// Always a value: unknown codes and unparsable text get the tables' fallback texts. The kind
// chooses the table: grblHAL knows more codes, and its alarm 10 is the E-stop.
types::DeviceError error_code_to_device_error(std::string_view code,
                                              types::FirmwareKind kind = types::FirmwareKind::Grbl);
types::DeviceError alarm_code_to_device_error(std::string_view code,
                                              types::FirmwareKind kind = types::FirmwareKind::Grbl);

// Whether `error` is one of alarm_code_to_device_error's values (a known alarm or its fallback).
// An alarm outranks an earlier error that is not one: the machine is locked until it is cleared,
// which says more than the refused line before it.
bool is_alarm(const types::DeviceError& error);

}  // namespace emberlink::grbl::errors
