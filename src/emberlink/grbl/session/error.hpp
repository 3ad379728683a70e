// Errors of session operations. A controller's "error:N" answer is a normal result of
// execute_command and execute_interactive_command; the machine operations built from commands
// fail with Device when one of their commands is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace emberlink::grbl::session {

struct SessionError {
  // Argument: the caller gave a value the operation refuses before anything is written; the
  // message names the argument ("argument 'deltas': ...").
  enum class Kind : std::uint8_t { Connection, Timeout, Device, BufferStall, Other, Argument };
  Kind kind = Kind::Other;
  std::string message;  // empty for Timeout

  static SessionError connection(std::string m) { return {Kind::Connection, std::move(m)}; }
  static SessionError timeout() { return {Kind::Timeout, {}}; }
  static SessionError device(std::string m) { return {Kind::Device, std::move(m)}; }
  static SessionError buffer_stall(std::string m) { return {Kind::BufferStall, std::move(m)}; }
  static SessionError other(std::string m) { return {Kind::Other, std::move(m)}; }
  static SessionError argument(std::string_view name, std::string_view reason) {
    return {Kind::Argument, "argument '" + std::string(name) + "': " + std::string(reason)};
  }

  // "{}", "operation timed out", "{}", "buffer stall: {}", "{}"
  std::string display() const {
    switch (kind) {
      case Kind::Timeout: return "operation timed out";
      case Kind::BufferStall: return "buffer stall: " + message;
      default: return message;
    }
  }
  bool operator==(const SessionError&) const = default;
};

// The wording is the same for every transport kind: applications match on it.
inline constexpr const char* kNotConnected = "Serial transport not connected";
inline constexpr const char* kDisconnectedDuringCommand = "Serial transport disconnected during command.";

}  // namespace emberlink::grbl::session
