// Errors of session operations. A controller's "error:N" answer is not one of these: it is a
// normal result of a command.
#pragma once

#include <cstdint>
#include <string>

namespace emberlink::grbl::session {

struct SessionError {
  enum class Kind : std::uint8_t { Connection, Timeout, Device, BufferStall, Other };
  Kind kind = Kind::Other;
  std::string message;  // empty for Timeout

  static SessionError connection(std::string m) { return {Kind::Connection, std::move(m)}; }
  static SessionError timeout() { return {Kind::Timeout, {}}; }
  static SessionError device(std::string m) { return {Kind::Device, std::move(m)}; }
  static SessionError buffer_stall(std::string m) { return {Kind::BufferStall, std::move(m)}; }
  static SessionError other(std::string m) { return {Kind::Other, std::move(m)}; }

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
