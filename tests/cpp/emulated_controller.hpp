// The emulated GRBL 1.1h controller behind the in-memory transport: every byte the session
// writes is fed to the model, everything the model prints is pushed back as received bytes, and
// the model's clock runs in real time on a thread of its own.
//
// It keeps its own record of the lines the controller received, one list per connection (the
// board restarts on every open, as a USB serial port does), so that a test can tell which link a
// line reached. A drop-link fault closes the link from the controller's side; the session's
// connection loop then opens it again.
//
// A test may stop the model's clock: motion then stands still where it is, so a machine that is
// running stays in Run with its planner full, and the receive buffer fills as it does behind a
// long move. Settings given at construction (e.g. a startup line) are stored as if sent by a
// setup tool before the host ever connected; their answers reach no one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emulator/controller.hpp"
#include "emulator/faults.hpp"
#include "grbl/transport/mock.hpp"
#include "grbl/transport/transport.hpp"
#include "mock_writes.hpp"
#include "runtime/block_on.hpp"

namespace emberlink::testing {

class EmulatedController {
 public:
  explicit EmulatedController(emulator::ControllerConfig config, std::string_view setup = {})
      : inner_(std::make_shared<grbl::transport::MockInner>()),
        quiet_(std::make_shared<std::atomic<bool>>(true)),
        gate_(std::make_shared<OutputGate>()),
        controller_(std::move(config), [inner = inner_, quiet = quiet_, gate = gate_](std::string_view text) {
          if (quiet->load()) return;
          std::lock_guard lock(gate->m);
          if (gate->held) {
            gate->text += text;
            return;
          }
          inner->push(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        }) {
    controller_.feed(setup);
    lines_before_host_ = controller_.lines_received();
    quiet_->store(false);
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

  std::shared_ptr<grbl::transport::Transport> link() const { return link_; }
  std::shared_ptr<grbl::transport::MockInner> inner() const { return inner_; }
  emulator::Controller& model() { return controller_; }
  const emulator::Controller& model() const { return controller_; }
  // False: opening the link prints nothing, as on a board reached over the network.
  void set_banner_on_open(bool banner) { banner_on_open_.store(banner); }
  // False: a link opened again finds the board as the last one left it (moving, holding), as
  // a board on the network keeps running while its host reconnects.
  void set_restart_on_open(bool restart) { restart_on_open_.store(restart); }

  // --- what the host did ---
  // The lines the controller received on each connection so far (realtime bytes left out).
  std::vector<std::vector<std::string>> connections() const {
    std::lock_guard lock(m_);
    return connections_;
  }
  // The same, every connection after the other.
  std::vector<std::string> received_lines() const {
    std::vector<std::string> out;
    for (auto& c : connections()) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
  std::size_t opens() const {
    std::lock_guard lock(m_);
    return connections_.size();
  }
  std::size_t drops() const {
    std::lock_guard lock(m_);
    return drops_;
  }
  // Every chunk the session wrote, as text, in order.
  std::vector<std::string> writes() const {
    return written_chunks(*inner_);
  }
  std::size_t count_writes(std::string_view chunk) const {
    std::size_t n = 0;
    for (auto& w : writes()) n += w == chunk;
    return n;
  }

  // --- what the controller did (the model's own counts) ---
  std::size_t overflows() const { return static_cast<std::size_t>(controller_.summary().overflows); }
  // Bytes that arrived while the board restarted after a reset in motion, and were lost.
  std::size_t lost_in_reset() const { return static_cast<std::size_t>(controller_.summary().bytes_lost_in_reset); }
  std::size_t bytes_unanswered() const { return controller_.bytes_unanswered(); }

  // --- what the test does to it ---
  // The model's number of the `index`-th line (from 0) the host sends after it first connects.
  long line_number(std::size_t index) const { return lines_before_host_ + 1 + static_cast<long>(index); }
  // A fault of faults.hpp on that line, e.g. fault_on("drop-answer", 3) or fault_on("error", 5, "20").
  void fault_on(std::string_view kind, std::size_t index, std::string_view code = {}) {
    std::string text = std::string(kind) + "=" + std::to_string(line_number(index));
    if (!code.empty()) text += ":" + std::string(code);
    add_fault(text);
  }
  void add_fault(const std::string& text) {
    std::string error;
    auto fault = emulator::parse_fault(text, controller_.lines_received(), error);
    if (!fault) throw std::invalid_argument(text + ": " + error);
    controller_.add_fault(*fault);
  }
  // Nothing is answered from now on, not even a status query; input is still read.
  void go_silent() { controller_.add_fault(emulator::Fault{.kind = emulator::Fault::Kind::Silent}); }
  void set_clock_paused(bool paused) {
    {
      std::lock_guard lock(m_);
      paused_ = paused;
    }
    wake_.notify_all();
  }
  // A slow link or a busy host: what the controller prints from now on is held back, in order,
  // until released.
  void hold_output() {
    std::lock_guard lock(gate_->m);
    gate_->held = true;
  }
  // Delivers the held output up to and including the first `text` in it, in one chunk, and
  // holds the rest; false when `text` is not there yet.
  bool release_output_through(std::string_view text) {
    std::lock_guard lock(gate_->m);
    const std::size_t at = gate_->text.find(text);
    if (at == std::string::npos) return false;
    push(gate_->text.substr(0, at + text.size()));
    gate_->text.erase(0, at + text.size());
    return true;
  }
  // Delivers everything held and stops holding.
  void release_output() {
    std::lock_guard lock(gate_->m);
    gate_->held = false;
    push(std::exchange(gate_->text, {}));
  }
  // Runs on the writing task for every chunk, before the chunk reaches the controller; called
  // under no lock.
  void set_write_hook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(m_);
    write_hook_ = std::move(hook);
  }

 private:
  class Link final : public grbl::transport::Transport {
   public:
    Link(std::shared_ptr<grbl::transport::MockInner> inner, EmulatedController& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    runtime::Task<grbl::transport::TransportResult> open(grbl::transport::ChunkSender rx) override {
      auto r = co_await inner_->open(std::move(rx));
      if (r) owner_.opened();
      co_return r;
    }
    runtime::Task<void> close() override { co_await inner_->close(); }
    runtime::Task<grbl::transport::TransportResult> write(std::span<const std::uint8_t> data) override {
      if (auto hook = owner_.write_hook())
        hook(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      auto r = co_await inner_->write(data);
      if (r) owner_.received(data);
      co_return r;
    }
    bool is_open() const override { return inner_->is_open(); }
    std::optional<std::string> resource_uri() const override { return std::nullopt; }
    grbl::TransportStatus status_on_error() const override { return grbl::TransportStatus::Error; }

   private:
    std::shared_ptr<grbl::transport::MockInner> inner_;
    EmulatedController& owner_;
  };

  struct OutputGate {
    std::mutex m;
    bool held = false;  // guarded by m
    std::string text;   // guarded by m: printed while held, not delivered yet
  };
  void push(const std::string& text) {
    if (!text.empty()) inner_->push(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  std::function<void(std::string_view)> write_hook() const {
    std::lock_guard lock(m_);
    return write_hook_;
  }

  void opened() {
    {
      std::lock_guard lock(m_);
      connections_.emplace_back();
      partial_.clear();
    }
    // The board restarts and prints its banner, as a USB serial board does when its port opens;
    // a networked board keeps running, and the host hears nothing.
    if (!restart_on_open_.load() && opens() > 1) return;
    if (!banner_on_open_.load()) quiet_->store(true);
    controller_.connect();
    quiet_->store(false);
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

  // Real time for the model (none while paused), and the controller's side of a dropped link.
  void run_clock() {
    auto last = std::chrono::steady_clock::now();
    std::unique_lock lock(m_);
    while (!stopping_) {
      wake_.wait_for(lock, std::chrono::milliseconds(1));
      if (stopping_) break;
      const bool paused = paused_;
      lock.unlock();
      const auto now = std::chrono::steady_clock::now();
      if (!paused) controller_.advance(now - last);
      last = now;
      if (controller_.take_link_drop()) {
        runtime::block_on(inner_->close(), std::chrono::seconds(5));
        std::lock_guard counting(m_);
        ++drops_;
      }
      lock.lock();
    }
  }

  std::shared_ptr<grbl::transport::MockInner> inner_;
  std::shared_ptr<std::atomic<bool>> quiet_;  // while the setup lines run, or a silent open
  std::atomic<bool> banner_on_open_{true};
  std::atomic<bool> restart_on_open_{true};
  std::shared_ptr<OutputGate> gate_;
  emulator::Controller controller_;
  long lines_before_host_ = 0;
  std::shared_ptr<Link> link_;
  mutable std::mutex m_;
  std::condition_variable wake_;
  bool stopping_ = false;                              // guarded by m_
  bool paused_ = false;                                // guarded by m_
  std::function<void(std::string_view)> write_hook_;  // guarded by m_
  std::vector<std::vector<std::string>> connections_;  // guarded by m_
  std::string partial_;                                // guarded by m_
  std::size_t drops_ = 0;                              // guarded by m_
  std::thread clock_;
};

}  // namespace emberlink::testing
