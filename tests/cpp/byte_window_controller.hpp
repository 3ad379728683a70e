// A hand-scripted receive buffer behind the in-memory transport, for the few job tests that check
// the session's character counting to the byte.
//
// Why it stays scripted: those tests need a controller that holds exactly the bytes written and
// takes none of them out until told to, whatever they are. GRBL cannot be made to do that: it
// parses every line as soon as its planner has room (so a buffer only fills behind 15 queued
// moves), answers a line it cannot parse or one longer than 79 characters with an error at once,
// and answers a status query with what it really holds. The emulated controller
// (emulated_controller.hpp) is the one to use for everything else.
//
//  - a receive buffer of `capacity` bytes; a byte that arrives while it is full is an overflow
//    (counted; the tests expect none);
//  - the realtime bytes '?', '!', '~', 0x18 and 0x80..0xFF never enter the buffer; '?' is
//    answered at once with a report (Run while lines wait, else Idle), 0x18 empties the buffer and prints the banner;
//  - unless paused, every complete line leaves the buffer at once and is answered "ok" ("$I" with
//    the build info first);
//  - 0x18 leaves a paused buffer paused: what arrives after it waits as well;
//  - opening the link restarts it like a USB serial port's DTR toggle (buffer emptied, banner).
// Everything runs on one thread of its own; answers are pushed in order from that thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "grbl/transport/mock.hpp"
#include "grbl/transport/transport.hpp"
#include "job_rig.hpp"
#include "mock_writes.hpp"

namespace emberlink::testing {

class ByteWindowController {
 public:
  static constexpr const char* kBuildInfo = "[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\n";
  static constexpr const char* kBanner = "\r\nGrbl 1.1h ['$' for help]\r\n";
  static constexpr const char* kStatus = "<{}|MPos:0.000,0.000,0.000|Bf:15,{}|FS:0,0>\r\n";

  explicit ByteWindowController(std::size_t capacity = 128)
      : capacity_(capacity), inner_(std::make_shared<grbl::transport::MockInner>()) {
    link_ = std::make_shared<Link>(inner_, *this);
    thread_ = std::thread([this] { run(); });
  }
  ~ByteWindowController() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ByteWindowController(const ByteWindowController&) = delete;
  ByteWindowController& operator=(const ByteWindowController&) = delete;

  std::shared_ptr<grbl::transport::Transport> link() const { return link_; }

  // While paused no line leaves the buffer: it fills and stays full.
  void set_paused(bool paused) { with([&] { paused_ = paused; }); }
  // Runs on the writing task for every chunk, before the chunk reaches the controller; called
  // under no lock.
  void set_write_hook(std::function<void(std::string_view)> hook) { with([&] { write_hook_ = std::move(hook); }); }

  std::size_t overflows() const { return get([&] { return overflows_; }); }
  std::size_t planned_count() const { return get([&] { return planned_.size(); }); }
  // The lines taken out of the buffer, in order.
  std::vector<std::string> received_lines() const { return get([&] { return planned_; }); }
  bool wait_buffered(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, limit, [&] { return rx_.size() >= n; });
  }
  // Every chunk the session wrote.
  std::vector<std::string> writes() const {
    return written_chunks(*inner_);
  }

 private:
  template <class F>
  void with(F f) {
    {
      std::lock_guard lock(m_);
      f();
    }
    cv_.notify_all();
  }
  template <class F>
  auto get(F f) const -> decltype(f()) {
    std::lock_guard lock(m_);
    return f();
  }

  class Link final : public grbl::transport::Transport {
   public:
    Link(std::shared_ptr<grbl::transport::MockInner> inner, ByteWindowController& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    runtime::Task<grbl::transport::TransportResult> open(grbl::transport::ChunkSender rx) override {
      owner_.with([&] {
        owner_.rx_.clear();
        owner_.out_.clear();
      });
      auto r = co_await inner_->open(std::move(rx));
      if (r) owner_.with([&] { owner_.out_ += kBanner; });
      co_return r;
    }
    runtime::Task<void> close() override { co_await inner_->close(); }
    runtime::Task<grbl::transport::TransportResult> write(std::span<const std::uint8_t> data) override {
      if (auto hook = owner_.get([&] { return owner_.write_hook_; }))
        hook(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      auto r = co_await inner_->write(data);
      if (r) owner_.receive(data);
      co_return r;
    }
    bool is_open() const override { return inner_->is_open(); }
    std::optional<std::string> resource_uri() const override { return std::nullopt; }
    grbl::TransportStatus status_on_error() const override { return grbl::TransportStatus::Error; }

   private:
    std::shared_ptr<grbl::transport::MockInner> inner_;
    ByteWindowController& owner_;
  };

  // Bytes as they arrive on the controller's serial line.
  void receive(std::span<const std::uint8_t> data) {
    with([&] {
      for (std::uint8_t b : data) {
        if (b == '?') {
          // A controller with lines still to take is running.
          out_ += fmt::format(kStatus, rx_.empty() ? "Idle" : "Run", capacity_ - rx_.size());
        } else if (b == 0x18) {
          rx_.clear();
          out_ += kBanner;
        } else if (b == '!' || b == '~' || b >= 0x80) {
          // realtime overrides: not part of the line stream
        } else if (rx_.size() >= capacity_) {
          ++overflows_;
        } else {
          rx_.push_back(static_cast<char>(b));
        }
      }
    });
    changed_.notify_all();
  }

  // Answers every complete line while not paused.
  void plan_lines() {
    while (!paused_) {
      const auto end = std::find(rx_.begin(), rx_.end(), '\n');
      if (end == rx_.end()) return;
      std::string line(rx_.begin(), end);
      rx_.erase(rx_.begin(), end + 1);
      std::erase(line, '\r');
      planned_.push_back(line);
      out_ += line == "$I" ? std::string(kBuildInfo) + "ok\r\n" : std::string("ok\r\n");
    }
  }

  void run() {
    std::unique_lock lock(m_);
    while (!stopping_) {
      plan_lines();
      if (!out_.empty()) {
        std::string out = std::exchange(out_, {});
        lock.unlock();
        inner_->push(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
        lock.lock();
      }
      changed_.notify_all();
      cv_.wait(lock, [&] { return stopping_ || !out_.empty() || (!paused_ && std::find(rx_.begin(), rx_.end(), '\n') != rx_.end()); });
    }
  }

  const std::size_t capacity_;
  std::shared_ptr<grbl::transport::MockInner> inner_;
  std::shared_ptr<Link> link_;
  mutable std::mutex m_;
  std::condition_variable cv_;       // wakes the controller thread
  std::condition_variable changed_;  // wakes tests waiting for what happened
  // Everything below is guarded by m_.
  bool stopping_ = false;
  bool paused_ = false;
  std::deque<char> rx_;  // the receive buffer
  std::string out_;
  std::vector<std::string> planned_;
  std::size_t overflows_ = 0;
  std::function<void(std::string_view)> write_hook_;
  std::thread thread_;
};

// A session over the byte window, with a recording sink; disconnects at the end.
struct ByteWindowRig {
  explicit ByteWindowRig(session::SessionConfig config = job_config()) {
    LogCapture::instance();
    events = std::make_shared<RecordingEvents>();
    core = session::SessionCore::create(std::move(config), {}, events, controller.link());
    run(core->connect());
    if (!events->wait_for_connection(TransportStatus::Connected)) throw std::runtime_error("session did not connect");
    if (!eventually([&] { return core->rx_buffer_size() == 128; })) throw std::runtime_error("receive-buffer size not learned");
  }
  ~ByteWindowRig() { run(core->disconnect()); }
  ByteWindowRig(const ByteWindowRig&) = delete;
  ByteWindowRig& operator=(const ByteWindowRig&) = delete;

  std::future<void> start(std::string gcode, session::SessionCore::OpLineMap map = {}) {
    return start_job(core, std::move(gcode), std::move(map));
  }
  std::size_t job_finished() const { return events->of(RecordingEvents::Kind::JobFinished).size(); }
  std::vector<std::string> lines_written() const { return job_lines_of(controller.writes()); }

  ByteWindowController controller;
  std::shared_ptr<RecordingEvents> events;
  std::shared_ptr<session::SessionCore> core;
};

}  // namespace emberlink::testing
