// The sink a session reports to. Called from the session's background tasks, never from the
// caller's thread, and always after the locks guarding the reported data were released.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "grbl/transport_status.hpp"
#include "grbl/types.hpp"

namespace emberlink::grbl::session {

// G54..G59 to their offsets in mm, one per axis in the controller's order (at least X, Y, Z).
using WcsOffsets = std::map<std::string, std::vector<double>>;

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

  // Brackets the notifications of one piece of controller output (a chunk): a sink that hands
  // them to another thread may hold the hand-over until the batch ends and then make it once.
  // Batches may nest; every begin is matched by an end (DeliveryBatch).
  virtual void begin_batch() noexcept {}
  virtual void end_batch() noexcept {}
};

// One delivery batch for as long as it lives.
class DeliveryBatch {
 public:
  explicit DeliveryBatch(SessionEvents& sink) noexcept : sink_(sink) { sink_.begin_batch(); }
  ~DeliveryBatch() { sink_.end_batch(); }
  DeliveryBatch(const DeliveryBatch&) = delete;
  DeliveryBatch& operator=(const DeliveryBatch&) = delete;

 private:
  SessionEvents& sink_;
};

}  // namespace emberlink::grbl::session
