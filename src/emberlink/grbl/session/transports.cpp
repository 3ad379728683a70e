/*
 * Maps the configured link choice to a new transport object, except that a mock supplied in the
 * spec is handed back as is.
 */
#include "grbl/session/transports.hpp"

#include <variant>

#include "grbl/transport/mock.hpp"
#include "grbl/transport/serial.hpp"
#include "grbl/transport/telnet.hpp"

namespace emberlink::grbl::session {

std::shared_ptr<transport::Transport> make_transport(const TransportSpec& spec) {
  if (auto* serial = std::get_if<SerialSpec>(&spec))
    return std::make_shared<transport::SerialTransport>(serial->port, serial->baud);
  if (auto* telnet = std::get_if<TelnetSpec>(&spec))
    return std::make_shared<transport::TelnetTransport>(telnet->host, telnet->port);
  // std::get throws for an alternative not tested above, so a new spec type needs its own branch
  // first.
  const auto& mock = std::get<MockSpec>(spec);
  if (mock.inner) return mock.inner;
  return std::make_shared<transport::MockInner>();
}

}  // namespace emberlink::grbl::session
