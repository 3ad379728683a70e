#include "grbl/session/transports.hpp"

#include <string>
#include <utility>
#include <variant>

#include "grbl/transport/mock.hpp"

namespace emberlink::grbl::session {

namespace {

// Stand-in until the serial and TCP transports are part of the build: opening fails with a
// clear message, so a session over them reports ERROR and keeps retrying instead of crashing.
class UnavailableTransport final : public transport::Transport {
 public:
  UnavailableTransport(std::string uri) : uri_(std::move(uri)) {}
  runtime::Task<transport::TransportResult> open(transport::ChunkSender) override {
    co_return std::unexpected(transport::TransportError::connection("transport not available in this build"));
  }
  runtime::Task<void> close() override { co_return; }
  runtime::Task<transport::TransportResult> write(std::span<const std::uint8_t>) override {
    co_return std::unexpected(transport::TransportError::not_connected());
  }
  bool is_open() const override { return false; }
  std::optional<std::string> resource_uri() const override { return uri_; }
  TransportStatus status_on_error() const override { return TransportStatus::Error; }

 private:
  std::string uri_;
};

}  // namespace

std::shared_ptr<transport::Transport> make_transport(const TransportSpec& spec) {
  if (auto* serial = std::get_if<SerialSpec>(&spec))
    return std::make_shared<UnavailableTransport>("serial://" + serial->port);
  if (auto* telnet = std::get_if<TelnetSpec>(&spec))
    return std::make_shared<UnavailableTransport>("tcp://" + telnet->host + ":" + std::to_string(telnet->port));
  const auto& mock = std::get<MockSpec>(spec);
  return mock.inner ? std::shared_ptr<transport::Transport>(mock.inner) : std::make_shared<transport::MockInner>();
}

}  // namespace emberlink::grbl::session
