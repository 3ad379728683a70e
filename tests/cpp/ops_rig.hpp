// Test support for the machine operations: a session over the scripted in-memory controller of
// session_fixture.hpp, with a sink that keeps what the operations report (states, probe texts,
// offset maps) and helpers for "what was written since".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "grbl/session/ops/ops.hpp"
#include "session_fixture.hpp"

namespace emberlink::testing {

namespace ops = emberlink::grbl::session::ops;

class OpsEvents final : public session::SessionEvents {
 public:
  void state_changed(const types::DeviceState& state) override {
    std::lock_guard lock(m_);
    states_.push_back(state);
  }
  void connection_status(TransportStatus status, const std::optional<std::string>&) override {
    {
      std::lock_guard lock(m_);
      connection_.push_back(status);
    }
    cv_.notify_all();
  }
  void command_status(TransportStatus, const std::optional<std::string>&) override {}
  void job_finished() override {}
  void probe_status(const std::string& text) override {
    std::lock_guard lock(m_);
    probe_.push_back(text);
  }
  void wcs_updated(const session::WcsOffsets& offsets) override {
    std::lock_guard lock(m_);
    wcs_.push_back(offsets);
  }
  void config_changed(const std::string&, std::int64_t) override {}
  void command_done(std::int64_t) override {}

  std::vector<types::DeviceState> states() const {
    std::lock_guard lock(m_);
    return states_;
  }
  std::vector<std::string> probe_texts() const {
    std::lock_guard lock(m_);
    return probe_;
  }
  std::vector<session::WcsOffsets> wcs_maps() const {
    std::lock_guard lock(m_);
    return wcs_;
  }
  bool wait_connected(std::chrono::milliseconds limit = 5s) {
    return wait_on(m_, cv_, limit, [&] {
      for (auto s : connection_)
        if (s == TransportStatus::Connected) return true;
      return false;
    });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<types::DeviceState> states_;
  std::vector<TransportStatus> connection_;
  std::vector<std::string> probe_;
  std::vector<session::WcsOffsets> wcs_;
};

// Status polls far apart, so that nothing but the operation under test changes the device state
// while it runs (the first poll after the handshake still lands before `connect_and_wait` ends).
inline session::SessionConfig quiet_config() {
  session::SessionConfig c = fast_config();
  c.status_poll_interval = 30.0;
  c.unanswered_poll_limit = 1000;
  return c;
}

struct OpsRig {
  explicit OpsRig(session::SessionConfig config = fast_config()) {
    LogCapture::instance();
    events = std::make_shared<OpsEvents>();
    core = session::SessionCore::create(std::move(config), {}, events, controller.link());
  }
  ~OpsRig() {
    if (connected) run(core->disconnect());
  }
  OpsRig(const OpsRig&) = delete;
  OpsRig& operator=(const OpsRig&) = delete;

  // Connects, waits for CONNECTED and for the first status report, and marks what was written
  // so far (the handshake) as the baseline of `written()`.
  void connect_and_wait() {
    run(core->connect());
    connected = true;
    if (!events->wait_connected()) throw std::runtime_error("session did not connect");
    if (!eventually([&] { return core->state().status != types::DeviceStatus::Unknown; }))
      throw std::runtime_error("no status report after connect");
    baseline = controller.lines().size();
  }
  // The lines (everything but status queries) written since the baseline.
  std::vector<std::string> written() const {
    auto all = controller.lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(baseline, all.size())), all.end()};
  }
  void mark() { baseline = controller.lines().size(); }

  MockController controller;
  std::shared_ptr<OpsEvents> events;
  std::shared_ptr<session::SessionCore> core;
  std::size_t baseline = 0;
  bool connected = false;
};

}  // namespace emberlink::testing
