// A session over the in-memory transport with the emulated GRBL 1.1h controller on the other
// end (emulated_controller.hpp), as it comes from the factory.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "emulated_controller.hpp"
#include "emulator/controller.hpp"
#include "job_rig.hpp"
#include "session_fixture.hpp"

namespace emberlink::testing {

// Short time-outs so that stalls, polls and reconnects take a fraction of a second.
inline session::SessionConfig emulated_job_config() { return job_config(); }

// A connected session over the emulated controller; disconnects at the end.
struct EmulatorLinkRig {
  // `prepare` sets the controller up before the session first connects.
  explicit EmulatorLinkRig(emulator::ControllerConfig device = instant_device(),
                           session::SessionConfig config = emulated_job_config(),
                           const std::function<void(EmulatedController&)>& prepare = {})
      : controller_firmware(device.firmware), controller(std::move(device)) {
    if (prepare) prepare(controller);
    LogCapture::instance();
    events = std::make_shared<RecordingEvents>();
    core = session::SessionCore::create(std::move(config), {}, events, controller.link());
    run(core->connect());
    if (!events->wait_for_connection(TransportStatus::Connected)) throw std::runtime_error("session did not connect");
    // "$I" taught the session the model's buffer size (grblHAL's holds one byte less than it says).
    const std::size_t usable = controller_firmware == emulator::Firmware::GrblHal ? 1023 : 128;
    for (int i = 0; i < 1000 && (core->rx_buffer_size() != usable || !core->firmware()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (core->rx_buffer_size() != usable) throw std::runtime_error("receive-buffer size not learned");
  }
  ~EmulatorLinkRig() { run(core->disconnect()); }
  EmulatorLinkRig(const EmulatorLinkRig&) = delete;
  EmulatorLinkRig& operator=(const EmulatorLinkRig&) = delete;

  static emulator::ControllerConfig instant_device() {
    emulator::ControllerConfig c;
    c.instant = true;
    return c;
  }

  // Runs a job to its end (bounded only to catch a hang); false if it did not end.
  bool run_job(std::string gcode, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    try {
      ::emberlink::testing::run(core->run(std::move(gcode), {}, {}), limit);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Starts a job on the runtime; the future resolves when run() returned.
  std::future<void> start_job(std::string gcode) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    runtime::spawn([](std::shared_ptr<session::SessionCore> core, std::string g,
                      std::shared_ptr<std::promise<void>> p) -> runtime::Task<void> {
      co_await core->run(std::move(g), {}, {});
      p->set_value();
    }(core, std::move(gcode), done));
    return future;
  }
  std::size_t job_finished() const { return events->of(RecordingEvents::Kind::JobFinished).size(); }

  emulator::Firmware controller_firmware;
  EmulatedController controller;
  std::shared_ptr<RecordingEvents> events;
  std::shared_ptr<session::SessionCore> core;
};

}  // namespace emberlink::testing
