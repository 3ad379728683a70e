// A session over the in-memory transport with the emulated GRBL 1.1h controller on the other
// end: every byte the session writes is fed to the model, everything the model prints is pushed
// back as received bytes, and the model's clock runs in real time on a thread of the rig's own.
//
// The rig keeps its own record of the lines the controller received, one list per connection
// (the board restarts on every open, as a USB serial port does), so that a test can tell which
// link a line reached. A drop-link fault closes the link from the controller's side; the
// session's connection loop then opens it again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "emulator/controller.hpp"
#include "grbl/transport/mock.hpp"
#include "grbl/transport/transport.hpp"
#include "runtime/block_on.hpp"
#include "job_rig.hpp"
#include "session_fixture.hpp"

namespace emberlink::testing {

class EmulatedController {
 public:
  explicit EmulatedController(emulator::ControllerConfig config)
      : inner_(std::make_shared<transport::MockInner>()),
        controller_(std::move(config), [inner = inner_](std::string_view text) {
          inner->push(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        }) {
    link_ = std::make_shared<Link>(inner_, *this);
    clock_ = std::thread([this] { run_clock(); });
  }
  ~EmulatedController() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    wake_.notify_all();
    clock_.join();
  }
  EmulatedController(const EmulatedController&) = delete;
  EmulatedController& operator=(const EmulatedController&) = delete;

  std::shared_ptr<transport::Transport> link() const { return link_; }
  emulator::Controller& model() { return controller_; }

  // The lines the controller received on each connection so far (realtime bytes left out).
  std::vector<std::vector<std::string>> connections() const {
    std::lock_guard lock(m_);
    return connections_;
  }
  std::size_t opens() const {
    std::lock_guard lock(m_);
    return connections_.size();
  }
  std::size_t drops() const {
    std::lock_guard lock(m_);
    return drops_;
  }

 private:
  class Link final : public transport::Transport {
   public:
    Link(std::shared_ptr<transport::MockInner> inner, EmulatedController& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    runtime::Task<transport::TransportResult> open(transport::ChunkSender rx) override {
      auto r = co_await inner_->open(std::move(rx));
      if (r) owner_.opened();
      co_return r;
    }
    runtime::Task<void> close() override { co_await inner_->close(); }
    runtime::Task<transport::TransportResult> write(std::span<const std::uint8_t> data) override {
      auto r = co_await inner_->write(data);
      if (r) owner_.received(data);
      co_return r;
    }
    bool is_open() const override { return inner_->is_open(); }
    std::optional<std::string> resource_uri() const override { return std::nullopt; }
    TransportStatus status_on_error() const override { return TransportStatus::Error; }

   private:
    std::shared_ptr<transport::MockInner> inner_;
    EmulatedController& owner_;
  };

  void opened() {
    {
      std::lock_guard lock(m_);
      connections_.emplace_back();
      partial_.clear();
    }
    controller_.connect();  // the board restarts and prints its banner
  }

  void received(std::span<const std::uint8_t> data) {
    {
      std::lock_guard lock(m_);
      for (std::uint8_t b : data) {
        if (b == '?' || b == '!' || b == '~' || b == 0x18 || b >= 0x80) continue;
        if (b == '\n') {
          if (!connections_.empty()) connections_.back().push_back(std::exchange(partial_, {}));
        } else if (b != '\r') {
          partial_.push_back(static_cast<char>(b));
        }
      }
    }
    controller_.feed(data);
  }

  // Real time for the model, and the controller's side of a dropped link.
  void run_clock() {
    auto last = std::chrono::steady_clock::now();
    std::unique_lock lock(m_);
    while (!stopping_) {
      wake_.wait_for(lock, std::chrono::milliseconds(1));
      if (stopping_) break;
      lock.unlock();
      const auto now = std::chrono::steady_clock::now();
      controller_.advance(now - last);
      last = now;
      if (controller_.take_link_drop()) {
        runtime::block_on(inner_->close(), std::chrono::seconds(5));
        std::lock_guard counting(m_);
        ++drops_;
      }
      lock.lock();
    }
  }

  std::shared_ptr<transport::MockInner> inner_;
  emulator::Controller controller_;
  std::shared_ptr<Link> link_;
  mutable std::mutex m_;
  std::condition_variable wake_;
  bool stopping_ = false;                              // guarded by m_
  std::vector<std::vector<std::string>> connections_;  // guarded by m_
  std::string partial_;                                // guarded by m_
  std::size_t drops_ = 0;                              // guarded by m_
  std::thread clock_;
};

// Short time-outs so that stalls, polls and reconnects take a fraction of a second.
inline session::SessionConfig emulated_job_config() { return job_config(); }

// A connected session over the emulated controller; disconnects at the end.
struct EmulatorLinkRig {
  explicit EmulatorLinkRig(emulator::ControllerConfig device = instant_device(),
                           session::SessionConfig config = emulated_job_config())
      : controller(std::move(device)) {
    LogCapture::instance();
    events = std::make_shared<RecordingEvents>();
    core = session::SessionCore::create(std::move(config), {}, events, controller.link());
    run(core->connect());
    if (!events->wait_for_connection(TransportStatus::Connected)) throw std::runtime_error("session did not connect");
    // "$I" taught the session the model's buffer size.
    for (int i = 0; i < 1000 && core->rx_buffer_size() != 128; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (core->rx_buffer_size() != 128) throw std::runtime_error("receive-buffer size not learned");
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

  EmulatedController controller;
  std::shared_ptr<RecordingEvents> events;
  std::shared_ptr<session::SessionCore> core;
};

}  // namespace emberlink::testing
