// TelnetTransport: the byte link over a plain TCP connection (a networked grblHAL board).
//
// Despite the name there is no Telnet negotiation: every byte, 0xFF included, passes through
// unchanged in both directions. Reader, writer lock and error rules are the serial transport's
// (stream_reader.hpp); see transport.hpp for the contract.
//
// TCP_NODELAY is set on the connection. GRBL traffic is small lines and single realtime bytes;
// with Nagle's algorithm a feed hold, a reset or the next streamed line would wait behind an
// unacknowledged segment for the controller's delayed ACK (hundreds of milliseconds on small
// TCP stacks), which starves character counting and, worse, delays a stop.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "grbl/transport/stream_reader.hpp"
#include "grbl/transport/transport.hpp"

namespace emberlink::grbl::transport {

class TelnetTransport final : public Transport {
 public:
  // Copies the host; nothing is opened.
  TelnetTransport(std::string host, std::uint16_t port);
  ~TelnetTransport() override = default;

  runtime::Task<TransportResult> open(ChunkSender rx) override;
  runtime::Task<void> close() override;
  runtime::Task<TransportResult> write(std::span<const std::uint8_t> data) override;
  bool is_open() const override;
  // "tcp://{host}:{port}"
  std::optional<std::string> resource_uri() const override;
  TransportStatus status_on_error() const override;
  void set_write_timeout(std::optional<runtime::Clock::duration> timeout) override { link_.set_write_timeout(timeout); }
  std::optional<std::string> take_link_failure() override { return link_.take_link_failure(); }

  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }

 private:
  std::string host_;
  std::uint16_t port_;
  detail::StreamTransport<asio::ip::tcp::socket> link_;
};

namespace detail {
// Connects to the first of `endpoints` that accepts, trying them in order; otherwise the last
// connect error's text, or "could not resolve to any address" for an empty list. No time-out of
// its own: each attempt lasts as long as the system's connect does (aborting the task ends it).
runtime::Task<std::expected<asio::ip::tcp::socket, std::string>> connect_in_order(
    std::vector<asio::ip::tcp::endpoint> endpoints);
// The host's addresses in the system resolver's order (resolved off the event loop); empty when
// the name does not resolve (an empty name included). Aborting the task ends the wait at once.
runtime::Task<std::vector<asio::ip::tcp::endpoint>> resolve_host(std::string host, std::uint16_t port);
}  // namespace detail

}  // namespace emberlink::grbl::transport
