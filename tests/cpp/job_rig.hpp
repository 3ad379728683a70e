// A session over the emulated GRBL controller for job tests, with a recording sink; disconnects
// at the end.
//
// The job lines of these tests are "G1 X..." without a feed rate, as a CAM program that sets it
// once at its top: the machine's startup line sets one after every reset, as on a machine set
// up for such programs. (After the unlock of an alarm GRBL runs no startup line; a test that
// streams then sets the feed itself.)
#pragma once

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulated_controller.hpp"
#include "emulator/controller.hpp"
#include "eventually.hpp"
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

// Every move ends as soon as it is queued: the machine answers at once and is never caught moving.
inline emulator::ControllerConfig instant_machine(std::size_t rx_buffer_size = 128) {
  emulator::ControllerConfig c;
  c.instant = true;
  c.rx_buffer_size = rx_buffer_size;
  return c;
}
// Moves take their time, `speed` times faster than real: with the planner full the receive buffer
// fills behind them, and while the rig's clock is paused it stays so.
inline emulator::ControllerConfig moving_machine(double speed = 2000, std::size_t rx_buffer_size = 128) {
  emulator::ControllerConfig c;
  c.speed = speed;
  c.rx_buffer_size = rx_buffer_size;
  return c;
}
// The job lines among the chunks a session wrote (not '?', not 0x18, not $I), one entry per
// line: a write may carry several lines.
inline std::vector<std::string> job_lines_of(const std::vector<std::string>& writes) {
  std::vector<std::string> out;
  for (auto& w : writes) {
    if (w == "?" || w == "\x18" || w == "$I\n") continue;
    for (std::size_t start = 0; start < w.size();) {
      const std::size_t end = std::min(w.find('\n', start), w.size() - 1);
      out.push_back(w.substr(start, end + 1 - start));
      start = end + 1;
    }
  }
  return out;
}

// Starts a job on the runtime; the future resolves when run() returned.
inline std::future<void> start_job(std::shared_ptr<session::SessionCore> core, std::string gcode,
                                   session::SessionCore::OpLineMap map = {}, std::vector<double> estimates = {}) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  runtime::spawn([](std::shared_ptr<session::SessionCore> core, std::string g, session::SessionCore::OpLineMap m,
                    std::vector<double> e, std::shared_ptr<std::promise<void>> p) -> runtime::Task<void> {
    co_await core->run(std::move(g), std::move(m), std::move(e));
    p->set_value();
  }(std::move(core), std::move(gcode), std::move(map), std::move(estimates), done));
  return future;
}

inline constexpr const char* kJobMachineSetup = "$N0=F6000\n";

struct JobRig {
  explicit JobRig(session::SessionConfig config = job_config(), emulator::ControllerConfig machine = instant_machine())
      : controller(machine, kJobMachineSetup) {
    LogCapture::instance();
    events = std::make_shared<RecordingEvents>();
    // 0: the firmware's own buffer, which grblHAL reports one byte short of its 1024.
    const std::size_t own = machine.firmware == emulator::Firmware::GrblHal ? 1023 : 128;
    const std::size_t want = config.rx_buffer_size_override > 0 ? static_cast<std::size_t>(config.rx_buffer_size_override)
                             : machine.rx_buffer_size > 0        ? machine.rx_buffer_size
                                                                 : own;
    core = session::SessionCore::create(std::move(config), {}, events, controller.link());
    run(core->connect());
    if (!events->wait_for_connection(TransportStatus::Connected)) throw std::runtime_error("session did not connect");
    // The build info taught the session the controller's buffer (or the override holds).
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
    return start_job(core, std::move(gcode), std::move(map), std::move(estimates));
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
  std::vector<std::string> lines_written() const { return job_lines_of(controller.writes()); }
  // Whether the controller has taken the `index`-th line (from 0) the session sent it.
  bool has_taken(std::size_t index) const { return controller.model().lines_received() >= controller.line_number(index); }

  EmulatedController controller;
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
