// SerialTransport: the byte link over a serial port (the controller's USB-serial adapter).
//
// The port is opened 8N1 at the configured baud rate with no flow control (neither RTS/CTS nor
// XON/XOFF) and exclusive access: the tty's exclusive mode plus an exclusive advisory lock, so
// that neither another program nor a second session can open it and interleave bytes with ours.
// DTR is left as the driver raises it on open. Reads are chunks of at most 1024 bytes; a write
// holds the writer lock for all its bytes. See transport.hpp for the contract.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <asio/posix/stream_descriptor.hpp>

#include "grbl/transport/stream_reader.hpp"
#include "grbl/transport/transport.hpp"

namespace emberlink::grbl::transport {

class SerialTransport final : public Transport {
 public:
  // Copies the path; nothing is opened.
  SerialTransport(std::string port, std::uint32_t baud);
  ~SerialTransport() override = default;

  runtime::Task<TransportResult> open(ChunkSender rx) override;
  runtime::Task<void> close() override;
  runtime::Task<TransportResult> write(std::span<const std::uint8_t> data) override;
  bool is_open() const override;
  // "serial://{port}"
  std::optional<std::string> resource_uri() const override;
  TransportStatus status_on_error() const override;
  void set_write_timeout(std::optional<runtime::Clock::duration> timeout) override { link_.set_write_timeout(timeout); }
  std::optional<std::string> take_link_failure() override { return link_.take_link_failure(); }

  const std::string& port() const noexcept { return port_; }
  std::uint32_t baud() const noexcept { return baud_; }

 private:
  std::string port_;
  std::uint32_t baud_;
  detail::StreamTransport<asio::posix::stream_descriptor> link_;
};

namespace detail {
// Opens and configures `port` (raw 8N1, no flow control, `baud`, exclusive, low latency where the
// driver offers it) and returns its non-blocking descriptor, or the text of what went wrong.
std::expected<int, std::string> open_serial_port(const std::string& port, std::uint32_t baud);
}  // namespace detail

}  // namespace emberlink::grbl::transport
