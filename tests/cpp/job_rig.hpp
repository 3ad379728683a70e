// A session over the job controller, with a recording sink; disconnects at the end.
#pragma once

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "job_controller.hpp"
#include "session_fixture.hpp"

namespace emberlink::testing {

inline session::SessionConfig job_config() {
  session::SessionConfig c = fast_config();
  c.stall_timeout_default = 0.2;
  c.stall_timeout_min = 0.1;
  c.stall_timeout_max = 0.5;
  c.poll_response_attempts = 3;
  c.poll_response_interval = 0.01;
  c.safety_shutdown_delay = 0.02;
  return c;
}

struct JobRig {
  explicit JobRig(session::SessionConfig config = job_config(), std::size_t capacity = 128)
      : controller(capacity), config_override_(config.rx_buffer_size_override) {
    LogCapture::instance();
    events = std::make_shared<RecordingEvents>();
    core = session::SessionCore::create(std::move(config), {}, events, controller.link());
    run(core->connect());
    if (!events->wait_for_connection(TransportStatus::Connected)) throw std::runtime_error("session did not connect");
    // The build info taught the session the controller's 128-byte buffer (or the override holds).
    const std::size_t want = config_override_ > 0 ? static_cast<std::size_t>(config_override_) : 128;
    if (!eventually_size(want)) throw std::runtime_error("receive-buffer size not learned");
  }
  ~JobRig() { run(core->disconnect()); }
  JobRig(const JobRig&) = delete;
  JobRig& operator=(const JobRig&) = delete;

  bool eventually_size(std::size_t n) {
    for (int i = 0; i < 500 && core->rx_buffer_size() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return core->rx_buffer_size() == n;
  }

  // Starts a job on the runtime; the future resolves when run() returned.
  std::future<void> start(std::string gcode, session::SessionCore::OpLineMap map = {}, std::vector<double> estimates = {}) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    runtime::spawn([](std::shared_ptr<session::SessionCore> core, std::string g, session::SessionCore::OpLineMap m,
                      std::vector<double> e, std::shared_ptr<std::promise<void>> p) -> runtime::Task<void> {
      co_await core->run(std::move(g), std::move(m), std::move(e));
      p->set_value();
    }(core, std::move(gcode), std::move(map), std::move(estimates), done));
    return future;
  }
  std::future<void> start_raw(std::string code) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    runtime::spawn([](std::shared_ptr<session::SessionCore> core, std::string c,
                      std::shared_ptr<std::promise<void>> p) -> runtime::Task<void> {
      co_await core->run_raw(std::move(c));
      p->set_value();
    }(core, std::move(code), done));
    return future;
  }
  std::size_t job_finished() const { return events->of(RecordingEvents::Kind::JobFinished).size(); }
  // The job lines the session wrote (not '?', not 0x18, not $I), one entry per line: a write
  // may carry several lines.
  std::vector<std::string> lines_written() const {
    std::vector<std::string> out;
    for (auto& w : controller.writes()) {
      if (w == "?" || w == "\x18" || w == "$I\n") continue;
      for (std::size_t start = 0; start < w.size();) {
        const std::size_t end = std::min(w.find('\n', start), w.size() - 1);
        out.push_back(w.substr(start, end + 1 - start));
        start = end + 1;
      }
    }
    return out;
  }

  JobController controller;
  std::int64_t config_override_;
  std::shared_ptr<RecordingEvents> events;
  std::shared_ptr<session::SessionCore> core;
};

inline bool finished(std::future<void>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return f.wait_for(limit) == std::future_status::ready;
}

// "G1 X{i}" lines, one per line, with their total.
inline std::string numbered_lines(std::size_t n, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < from + n; ++i) out += "G1 X" + std::to_string(i) + "\n";
  return out;
}

}  // namespace emberlink::testing
