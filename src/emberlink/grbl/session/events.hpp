// The sink a session reports to. Called from the session's background tasks, never from the
// caller's thread, and always after the locks guarding the reported data were released.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "grbl/transport_status.hpp"
#include "grbl/types.hpp"

namespace emberlink::grbl::session {

using WcsOffsets = std::map<std::string, std::array<double, 3>>;

class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  virtual void state_changed(const types::DeviceState& state) = 0;
  virtual void connection_status(TransportStatus status, const std::optional<std::string>& message) = 0;
  virtual void command_status(TransportStatus status, const std::optional<std::string>& message) = 0;
  virtual void job_finished() = 0;
  virtual void probe_status(const std::string& text) = 0;
  virtual void wcs_updated(const WcsOffsets& offsets) = 0;
  virtual void config_changed(const std::string& key, std::int64_t value) = 0;
  virtual void command_done(std::int64_t op_index) = 0;
};

}  // namespace emberlink::grbl::session
