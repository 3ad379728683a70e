// Connection and command status as sessions report it; the value is the stored index.
#pragma once

#include <cstdint>
#include <string_view>

namespace emberlink::grbl {

enum class TransportStatus : std::uint8_t {
  Unknown = 0, Idle = 1, Connecting = 2, Connected = 3, Error = 4, Closing = 5, Disconnected = 6, Sleeping = 7,
};

// "UNKNOWN", "IDLE", ... "SLEEPING"
constexpr std::string_view transport_status_name(TransportStatus status) {
  constexpr std::string_view names[] = {"UNKNOWN", "IDLE", "CONNECTING", "CONNECTED",
                                        "ERROR", "CLOSING", "DISCONNECTED", "SLEEPING"};
  auto i = static_cast<std::size_t>(status);
  return i < 8 ? names[i] : names[0];
}

}  // namespace emberlink::grbl
