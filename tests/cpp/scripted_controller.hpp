// A scripted GRBL controller for tests that drive real links (a pty master or a TCP socket).
//
// It runs on its own thread over one non-blocking descriptor, which it owns and closes:
//  - the realtime byte '?' is answered at once with a status report;
//  - 0x18 (soft reset) discards the partial line and answers with the welcome banner;
//  - the other realtime bytes ('!', '~', 0x80..0xFF) are recorded and otherwise ignored;
//  - every line ending in '\n' ('\r' dropped) is answered: "$I" with the build information and
//    "ok", anything else with "ok". A responder hook may replace any answer, and `set_muted`
//    makes the controller swallow everything (a stalled or dead controller).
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

  explicit ScriptedController(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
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

  // Returns the bytes to answer with; records everything under the lock.
  std::string handle(std::string_view bytes) {
    std::string answer;
    std::lock_guard lock(mutex_);
    record_.received.append(bytes);
    for (char c : bytes) {
      auto b = static_cast<std::uint8_t>(c);
      if (b == '?') {
        ++record_.status_queries;
        if (!muted_) answer += status_ + "\r\n";
      } else if (b == 0x18) {
        partial_.clear();
        if (!muted_) answer += kWelcome;
      } else if (b == '!' || b == '~' || b >= 0x80) {
        // Realtime: no answer.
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
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool muted_ = false;
  std::string status_ = kStatus;
  Responder responder_;
  std::string outbox_;
  std::optional<std::string> hold_from_;
  bool holding_ = false;
  std::string held_;
  Record record_;
  std::string partial_;
};

}  // namespace emberlink::testing
