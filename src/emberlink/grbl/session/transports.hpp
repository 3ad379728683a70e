// The link a session's configuration selects.
#pragma once

#include <memory>

#include "grbl/session/config.hpp"
#include "grbl/transport/transport.hpp"

namespace emberlink::grbl::session {

// A serial or TCP transport for the configured endpoint, or the shared mock (a fresh one when the
// mock selection carries none). Opening nothing: the connection loop opens it.
std::shared_ptr<transport::Transport> make_transport(const TransportSpec& spec);

}  // namespace emberlink::grbl::session
