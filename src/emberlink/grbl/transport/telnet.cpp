#include "grbl/transport/telnet.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/channel.hpp"

namespace emberlink::grbl::transport {

namespace detail {

namespace {
constexpr const char* kNoAddress = "could not resolve to any address";
using tcp = asio::ip::tcp;

struct Resolved {
  std::error_code ec;
  tcp::resolver::results_type results;
};
}  // namespace

runtime::Task<std::vector<tcp::endpoint>> resolve_host(std::string host, std::uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  // getaddrinfo reads a C string: a name with a NUL in it would resolve a different name.
  if (host.find('\0') != std::string::npos) co_return endpoints;
  // Asio passes an empty name on as no name at all, which getaddrinfo answers with the local
  // machine's addresses: a blank host setting would reach whatever listens on loopback.
  if (host.empty()) co_return endpoints;

  // Asio's resolver runs getaddrinfo on a thread of its own, but its wait cannot be cancelled
  // (a DNS time-out can take many seconds). The answer is therefore passed through a channel,
  // whose wait an abort ends at once; a late answer then finds the channel closed.
  auto [tx, rx] = runtime::make_channel<Resolved>();
  auto resolver = std::make_shared<tcp::resolver>(runtime::this_loop_context());
  resolver->async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                          [resolver, tx = std::move(tx)](std::error_code ec, tcp::resolver::results_type results) mutable {
                            tx.send(Resolved{ec, std::move(results)});
                          });
  std::optional<Resolved> answer = co_await rx.recv();
  if (!answer) co_return endpoints;
  if (answer->ec) {
    LOG_DEBUG(log::targets::telnet, "Could not resolve {}: {}", host, answer->ec.message());
    co_return endpoints;
  }
  for (const auto& entry : answer->results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

runtime::Task<std::expected<tcp::socket, std::string>> connect_in_order(std::vector<tcp::endpoint> endpoints) {
  std::string last_error = kNoAddress;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(runtime::this_loop_context());
    auto [ec] = co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(socket);
    if (ec == asio::error::operation_aborted) co_return std::unexpected(ec.message());  // our task was aborted
    LOG_DEBUG(log::targets::telnet, "Connect to {}:{} failed: {}", endpoint.address().to_string(), endpoint.port(),
              ec.message());
    last_error = ec.message();
  }
  co_return std::unexpected(std::move(last_error));
}

}  // namespace detail

TelnetTransport::TelnetTransport(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port), link_(detail::LinkNames{log::targets::telnet, false}) {}

runtime::Task<TransportResult> TelnetTransport::open(ChunkSender rx) {
  co_await link_.close();
  auto endpoints = co_await detail::resolve_host(host_, port_);
  auto socket = co_await detail::connect_in_order(std::move(endpoints));
  if (!socket) co_return std::unexpected(TransportError::connection(std::move(socket.error())));

  std::error_code ec;
  socket->set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) LOG_DEBUG(log::targets::telnet, "TCP_NODELAY not set: {}", ec.message());

  auto link = std::make_shared<detail::StreamLink<asio::ip::tcp::socket>>(std::move(*socket));
  co_await link_.install(std::move(link), std::move(rx));
  LOG_DEBUG(log::targets::telnet, "Connected to {}:{}", host_, port_);
  co_return TransportResult{};
}

runtime::Task<void> TelnetTransport::close() { return link_.close(); }

runtime::Task<TransportResult> TelnetTransport::write(std::span<const std::uint8_t> data) {
  return link_.write(data);
}

bool TelnetTransport::is_open() const { return link_.is_open(); }

std::optional<std::string> TelnetTransport::resource_uri() const {
  return "tcp://" + host_ + ":" + std::to_string(port_);
}

TransportStatus TelnetTransport::status_on_error() const { return TransportStatus::Error; }

}  // namespace emberlink::grbl::transport
