// A GRBL controller for tests that drive real links (a pty master or a TCP socket).
//
// It runs on its own thread over one non-blocking descriptor, which it owns and closes. What it
// answers comes from the emulated GRBL 1.1h controller (emulator/), every move ending as soon as
// it is queued: '?' and the other realtime bytes act at once, 0x18 resets and prints the banner,
// each line ending in '\n' is answered "ok" or "error:N" with whatever it prints first ("$I" its
// build information).
//
// It stays a hand-scripted fixture where a test needs exact bytes: a responder hook may replace
// the answer to any line (the model never sees that line), `set_status` fixes the report a '?'
// gets, answers can be held back, `set_muted` makes it swallow everything (a stalled or dead
// controller), and `Answers::Fixed` gives a test of the links themselves the constant answers
// below instead of the model's.
// Everything received is recorded; tests wait on it with `wait_until`.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/controller.hpp"
#include "pty_pair.hpp"

namespace emberlink::testing {

class ScriptedController {
 public:
  // Returns the bytes to answer `line` with (sent verbatim), or no value for the default answer.
  // Called on the controller's thread under its lock: it must not call back into the controller.
  using Responder = std::function<std::optional<std::string>(const std::string& line)>;

  static constexpr const char* kStatus = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>";
  static constexpr const char* kBuildInfo = "[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\n";
  static constexpr const char* kWelcome = "\r\nGrbl 1.1h ['$' for help]\r\n";

  // Model: the emulated controller answers. Fixed: '?' gets kStatus, 0x18 kWelcome, "$I"
  // kBuildInfo and "ok", every other line "ok".
  enum class Answers { Model, Fixed };

  explicit ScriptedController(int fd, Answers answers = Answers::Model)
      : fd_(fd),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        fixed_(answers == Answers::Fixed),
        model_(instant_model(), [this](std::string_view text) {
          std::lock_guard lock(model_out_mutex_);
          model_out_ += text;
        }) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ScriptedController(const ScriptedController&) = delete;
  ScriptedController& operator=(const ScriptedController&) = delete;
  ~ScriptedController() {
    stop();
    ::close(wake_);
  }

  // Ends the thread and closes the descriptor (the host sees the peer hang up).
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  // Lines the model runs as if sent by a setup tool before the host came: their answers reach
  // no one.
  void configure(std::string_view lines) {
    std::lock_guard lock(mutex_);
    from_model(lines);
  }
  // From now on '?' gets `status` (and "\r\n") instead of the model's report.
  void set_status(std::string status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
  }
  void set_muted(bool muted) {
    std::lock_guard lock(mutex_);
    muted_ = muted;
  }
  void set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // From the line `line` on, line answers are held back (status reports still go out at once):
  // a dwell or probe that outlasts its caller. release_held() sends them together, in order.
  void hold_answers_from(std::string line) {
    std::lock_guard lock(mutex_);
    hold_from_ = std::move(line);
  }
  void release_held() {
    {
      std::lock_guard lock(mutex_);
      hold_from_.reset();
      holding_ = false;
      outbox_ += std::exchange(held_, {});
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // Sends unsolicited output (a message, an alarm) as the controller would.
  void push(std::string bytes) {
    {
      std::lock_guard lock(mutex_);
      outbox_ += bytes;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // What the controller has seen so far.
  struct Record {
    std::string received;             // every byte, realtime bytes included
    std::vector<std::string> lines;   // completed lines without their terminator
    std::size_t status_queries = 0;   // '?' bytes
    bool peer_closed = false;         // the host closed its end (end of stream or read error)
  };

  Record record() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  std::string received() const { return record().received; }
  std::vector<std::string> lines() const { return record().lines; }

  // Waits until `done(record)` holds; it is tested again after every change.
  bool wait_until(const std::function<bool(const Record&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(record_); });
  }
  bool wait_for_bytes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return wait_until([count](const Record& r) { return r.received.size() >= count; }, limit);
  }
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return wait_until([count](const Record& r) { return r.lines.size() >= count; }, limit);
  }
  bool wait_for_peer_closed(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return wait_until([](const Record& r) { return r.peer_closed; }, limit);
  }

 private:
  void run() {
    std::string out;
    bool open = true;
    while (open) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        out += outbox_;
        outbox_.clear();
      }
      pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
          out += handle(std::string_view(buf, static_cast<std::size_t>(n)));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          std::lock_guard lock(mutex_);
          record_.peer_closed = true;
          changed_.notify_all();
          open = false;
        }
      }
      if (!out.empty() && open) {
        ssize_t n = write_some(fd_, out.data(), out.size());
        if (n > 0) out.erase(0, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR) open = false;
      }
    }
    ::close(fd_);
    fd_ = -1;
  }

  static emberlink::emulator::ControllerConfig instant_model() {
    emberlink::emulator::ControllerConfig c;
    c.instant = true;
    return c;
  }

  // What the model prints for `bytes`. Called under mutex_; the model's output callback takes
  // only model_out_mutex_.
  std::string from_model(std::string_view bytes) {
    model_.feed(bytes);
    std::lock_guard lock(model_out_mutex_);
    return std::exchange(model_out_, {});
  }

  // Returns the bytes to answer with; records everything under the lock.
  std::string handle(std::string_view bytes) {
    std::string answer;
    std::lock_guard lock(mutex_);
    record_.received.append(bytes);
    for (char c : bytes) {
      auto b = static_cast<std::uint8_t>(c);
      if (b == '?') {
        ++record_.status_queries;
        if (muted_) continue;
        if (status_) answer += *status_ + "\r\n";
        else answer += fixed_ ? std::string(kStatus) + "\r\n" : from_model(std::string_view(&c, 1));
      } else if (b == 0x18) {
        partial_.clear();
        if (!muted_) answer += fixed_ ? std::string(kWelcome) : from_model(std::string_view(&c, 1));
      } else if (b == '!' || b == '~' || b >= 0x80) {
        if (!muted_ && !fixed_) answer += from_model(std::string_view(&c, 1));
      } else if (b == '\r') {
      } else if (b == '\n') {
        std::string line = std::move(partial_);
        partial_.clear();
        record_.lines.push_back(line);
        if (muted_) continue;
        if (hold_from_ && line == *hold_from_) holding_ = true;
        std::string& to = holding_ ? held_ : answer;
        std::optional<std::string> custom;
        if (responder_) custom = responder_(line);
        if (custom) to += *custom;
        else if (!fixed_) to += from_model(line + "\n");
        else if (line == "$I") to += std::string(kBuildInfo) + "ok\r\n";
        else to += "ok\r\n";
      } else {
        partial_.push_back(c);
      }
    }
    changed_.notify_all();
    return answer;
  }

  int fd_;
  int wake_;
  const bool fixed_;
  std::mutex model_out_mutex_;
  std::string model_out_;  // guarded by model_out_mutex_
  emberlink::emulator::Controller model_;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool muted_ = false;
  std::optional<std::string> status_;  // none: the model's report (or kStatus when Fixed)
  Responder responder_;
  std::string outbox_;
  std::optional<std::string> hold_from_;
  bool holding_ = false;
  std::string held_;
  Record record_;
  std::string partial_;
};

}  // namespace emberlink::testing
