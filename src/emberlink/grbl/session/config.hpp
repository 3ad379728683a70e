// A session's tuning values and link selection; immutable once the session is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace emberlink::grbl::transport {
class MockInner;
}

namespace emberlink::grbl::session {

struct SerialSpec {
  std::string port;
  std::uint32_t baud = 115200;
};
struct TelnetSpec {
  std::string host;
  std::uint16_t port = 23;
};
struct MockSpec {
  std::shared_ptr<transport::MockInner> inner;
};
using TransportSpec = std::variant<SerialSpec, TelnetSpec, MockSpec>;

struct SessionConfig {
  TransportSpec transport;

  bool poll_status_while_running = false;
  bool deadlock_detection = false;
  std::int64_t rx_buffer_size_override = 0;        // > 0 forces the device buffer size
  std::optional<std::size_t> cached_rx_buffer_size;  // only values > 0 are stored
  double stall_timeout_min = 5.0;
  double stall_timeout_max = 120.0;
  double stall_timeout_safety_factor = 3.0;
  double stall_timeout_default = 30.0;
  double safety_shutdown_delay = 0.2;
  std::uint32_t unanswered_poll_limit = 3;
  std::uint32_t poll_response_attempts = 10;
  double poll_response_interval = 0.1;
  double handshake_timeout = 6.0;
  double handshake_poll_interval = 0.5;
  double status_poll_interval = 0.5;
  double reconnect_delay = 5.0;
  double command_timeout = 10.0;

  // Seconds to a time span: negative or NaN becomes zero, and a value too large to represent is
  // clamped to the largest span (so a huge time-out means "practically never", not an overflow).
  static std::chrono::nanoseconds secs(double seconds);
};

}  // namespace emberlink::grbl::session
