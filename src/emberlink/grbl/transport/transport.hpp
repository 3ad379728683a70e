// The byte link between a session and its controller.
//
// Contract every transport meets (the session relies on each point):
//  1. open(rx): on success is_open() is true and every chunk read from the link is sent into rx
//     unchanged and in order (chunk boundaries mean nothing). On failure is_open() stays false.
//  2. When the link stops delivering (end of stream, read error, close) the transport drops rx,
//     so the session's receiving end sees the channel end.
//  3. write(data) on a closed transport fails with NotConnected; a link failure with Connection.
//  4. close() always completes; afterwards is_open() is false and no further chunks arrive.
//  5. is_open() never blocks.
// Every operation may be called concurrently from any task; implementations guard their state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grbl/transport_status.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace emberlink::grbl::transport {

using Bytes = std::vector<std::uint8_t>;
using ChunkSender = runtime::Sender<Bytes>;
using ChunkReceiver = runtime::Receiver<Bytes>;

struct TransportError {
  enum class Kind : std::uint8_t { NotConnected, Connection };
  Kind kind = Kind::NotConnected;
  std::string message;  // Connection only

  static TransportError not_connected() { return {Kind::NotConnected, {}}; }
  static TransportError connection(std::string message) { return {Kind::Connection, std::move(message)}; }
  // "not connected" / "connection error: {message}"
  std::string display() const {
    return kind == Kind::NotConnected ? std::string("not connected") : "connection error: " + message;
  }
};

using TransportResult = std::expected<void, TransportError>;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual runtime::Task<TransportResult> open(ChunkSender rx) = 0;
  virtual runtime::Task<void> close() = 0;
  // `data` must stay valid until the returned task completes (callers co_await at once).
  virtual runtime::Task<TransportResult> write(std::span<const std::uint8_t> data) = 0;
  virtual bool is_open() const = 0;
  virtual std::optional<std::string> resource_uri() const = 0;
  virtual TransportStatus status_on_error() const = 0;

  // Bounds every write from the moment it is the link's turn to write (waiting behind another
  // write does not count): a device that stops reading fills the link and a write could wait for
  // ever. A write still unfinished after `timeout` takes the link down, as a failing link does
  // (later writes fail with NotConnected, the receiver sees the channel end), and fails with
  // Connection naming the time-out. None: unbounded. A link that cannot stall ignores it.
  virtual void set_write_timeout(std::optional<runtime::Clock::duration> timeout) { (void)timeout; }
  // Why the link last went down by itself (a write time-out), handed out once; none otherwise.
  virtual std::optional<std::string> take_link_failure() { return std::nullopt; }
};

}  // namespace emberlink::grbl::transport
