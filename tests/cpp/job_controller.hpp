// A GRBL controller for job tests, behind the in-memory transport.
//
// It models what character counting depends on, byte by byte:
//  - a receive buffer of `capacity` bytes; a byte that arrives while it is full is an overflow
//    (counted; job tests expect none);
//  - the realtime bytes '?', '!', '~', 0x18 and 0x80..0xFF never enter the buffer;
//  - the oldest complete line leaves the buffer when it is "planned", one line at a time, each
//    after its configured delay; planning answers it ("ok", or what the answer hook says:
//    an error, an alarm, or nothing at all, a lost answer);
//  - '?' answers a status report "<State|MPos:...|Bf:15,free|FS:0,0>" at once, in order with the
//    answers;
//  - 0x18 empties the buffer; when the machine was moving (a line planned within the motion
//    time), it reports ALARM:3, ignores every byte for `reset_drop` and only then prints its
//    banner, as GRBL 1.1 does; otherwise the banner comes at once. After ALARM:3 every G-code
//    line gets error:9 until "$X";
//  - opening the link restarts it like a USB serial port's DTR toggle (buffer emptied, banner).
// Everything runs on one thread of its own; answers are pushed in order from that thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "grbl/transport/mock.hpp"
#include "grbl/transport/transport.hpp"

namespace emberlink::testing {

class JobController {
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

 public:
  using Clock = std::chrono::steady_clock;
  struct Answer {
    enum Kind { Ok, Error, Alarm, Lost } kind = Ok;
    int code = 0;
  };
  // The answer to the planned line `index` (0-based over every line planned) with text `line`.
  // Called on the controller's thread under its lock; must not call back into the controller.
  using AnswerHook = std::function<Answer(std::size_t index, const std::string& line)>;
  using DelayHook = std::function<Clock::duration(std::size_t index)>;

  static constexpr const char* kBuildInfo = "[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\n";
  static constexpr const char* kBanner = "\r\nGrbl 1.1h ['$' for help]\r\n";

  explicit JobController(std::size_t capacity = 128)
      : capacity_(capacity), inner_(std::make_shared<grbl::transport::MockInner>()) {
    link_ = std::make_shared<Link>(inner_, *this);
    thread_ = std::thread([this] { run(); });
  }
  ~JobController() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  JobController(const JobController&) = delete;
  JobController& operator=(const JobController&) = delete;

  std::shared_ptr<grbl::transport::Transport> link() const { return link_; }
  std::shared_ptr<grbl::transport::MockInner> inner() const { return inner_; }

  // --- behaviour ---
  void set_answer(AnswerHook hook) { with([&] { answer_ = std::move(hook); }); }
  void set_delay(DelayHook hook) { with([&] { delay_ = std::move(hook); }); }
  // While paused nothing is planned: the buffer fills and stays full.
  void set_paused(bool paused) { with([&] { paused_ = paused; }); }
  // Silent: answers nothing at all (no status either), but still plans lines.
  void set_silent(bool silent) { with([&] { silent_ = silent; }); }
  void set_state(std::string word) { with([&] { state_ = std::move(word); }); }
  // The free-bytes figure a status report claims; none: the real free space.
  void set_reported_free(std::optional<long> free) { with([&] { reported_free_ = free; }); }
  void set_motion_time(Clock::duration d) { with([&] { motion_time_ = d; }); }
  void set_reset_drop(Clock::duration d) { with([&] { reset_drop_ = d; }); }
  // Whether opening the link restarts the controller (a USB serial port does; TCP does not).
  void set_reset_on_open(bool reset) { with([&] { reset_on_open_ = reset; }); }
  // Runs on the writing task for every chunk, before the chunk reaches the controller; called
  // under no lock.
  void set_write_hook(std::function<void(std::string_view)> hook) { with([&] { write_hook_ = std::move(hook); }); }

  // --- what happened ---
  std::size_t overflows() const { return get([&] { return overflows_; }); }
  std::vector<std::string> planned() const { return get([&] { return planned_; }); }
  std::size_t planned_count() const { return get([&] { return planned_.size(); }); }
  std::size_t buffered() const { return get([&] { return rx_.size(); }); }
  std::size_t dropped() const { return get([&] { return dropped_bytes_; }); }
  std::size_t resets() const { return get([&] { return resets_; }); }
  // Every chunk the session wrote.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (auto& c : inner_->sent()) out.emplace_back(c.begin(), c.end());
    return out;
  }
  std::size_t count_writes(std::string_view chunk) const {
    std::size_t n = 0;
    for (auto& w : writes()) n += w == chunk;
    return n;
  }
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, limit, [&] { return pred(); });
  }
  bool wait_planned(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return wait_until([&] { return planned_.size() >= n; }, limit);
  }
  bool wait_buffered(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return wait_until([&] { return rx_.size() >= n; }, limit);
  }
  // Unsolicited output.
  void push(std::string_view bytes) {
    with([&] { out_ += bytes; });
  }

 private:
  class Link final : public grbl::transport::Transport {
   public:
    Link(std::shared_ptr<grbl::transport::MockInner> inner, JobController& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    runtime::Task<grbl::transport::TransportResult> open(grbl::transport::ChunkSender rx) override {
      owner_.restart_for_open();
      auto r = co_await inner_->open(std::move(rx));
      if (r) owner_.announce_restart();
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
    JobController& owner_;
  };

  std::string status_report() const {
    const long free = reported_free_ ? *reported_free_ : static_cast<long>(capacity_ - rx_.size());
    // A controller with lines still to plan is running, whatever it reported last.
    const bool busy = !rx_.empty() || Clock::now() < moving_until_;
    const std::string& state = state_ == "Idle" && busy ? std::string("Run") : state_;
    return fmt::format("<{}|MPos:0.000,0.000,0.000|Bf:15,{}|FS:0,0>\r\n", state, free);
  }

  // Bytes as they arrive on the controller's serial line. Under no lock on entry.
  void receive(std::span<const std::uint8_t> data) {
    {
      std::lock_guard lock(m_);
      const auto now = Clock::now();
      for (std::uint8_t b : data) {
        if (now < drop_until_) {
          ++dropped_bytes_;
          continue;
        }
        if (b == '?') {
          if (!silent_) out_ += status_report();
        } else if (b == 0x18) {
          soft_reset(now);
        } else if (b == '!' || b == '~' || b >= 0x80) {
          // realtime overrides: not part of the line stream
        } else if (rx_.size() >= capacity_) {
          ++overflows_;
        } else {
          rx_.push_back(static_cast<char>(b));
          if (b == '\n') complete_at_.push_back(now);
        }
      }
    }
    cv_.notify_all();
    changed_.notify_all();
  }

  // Opening a USB serial port toggles DTR, which restarts GRBL: whatever it held or was about to
  // send is gone (before the link opens, so nothing stale reaches the new link), and the banner
  // follows once it is open.
  void restart_for_open() {
    std::lock_guard pushing(push_m_);
    with([&] {
      if (!reset_on_open_) return;
      rx_.clear();
      complete_at_.clear();
      head_delay_.reset();
      out_.clear();
      alarmed_ = false;
      banner_at_.reset();
      drop_until_ = {};
    });
  }
  void announce_restart() {
    with([&] {
      if (reset_on_open_) out_ += kBanner;
    });
  }

  void soft_reset(Clock::time_point now) {
    ++resets_;
    rx_.clear();
    complete_at_.clear();
    head_delay_.reset();
    const bool moving = now < moving_until_;
    moving_until_ = {};
    if (moving) {
      out_ += "ALARM:3\r\n";
      alarmed_ = true;
      drop_until_ = now + reset_drop_;
      banner_at_ = drop_until_;
    } else {
      out_ += kBanner;
    }
  }

  // Plans the oldest complete line if its time has come; returns when the next one is due.
  std::optional<Clock::time_point> plan_due(Clock::time_point now) {
    if (banner_at_ && now >= *banner_at_) {
      out_ += kBanner;
      banner_at_.reset();
    }
    std::optional<Clock::time_point> next = banner_at_;
    if (paused_ || complete_at_.empty()) return next;
    const std::size_t index = planned_.size();
    if (!head_delay_) head_delay_ = delay_ ? delay_(index) : Clock::duration::zero();
    const auto due = std::max(complete_at_.front(), last_planned_) + *head_delay_;
    if (now < due) return next ? std::min(*next, due) : due;

    std::string line;
    while (!rx_.empty()) {
      const char c = rx_.front();
      rx_.pop_front();
      if (c == '\n') break;
      if (c != '\r') line.push_back(c);
    }
    complete_at_.pop_front();
    head_delay_.reset();
    last_planned_ = now;
    planned_.push_back(line);
    moving_until_ = now + motion_time_;
    answer_line(index, line);
    return now;  // look again at once
  }

  void answer_line(std::size_t index, const std::string& line) {
    std::string reply;
    if (line == "$X") {
      alarmed_ = false;
      reply = "[MSG:Caution: Unlocked]\r\nok\r\n";
    } else if (line == "$I") {
      reply = std::string(kBuildInfo) + "ok\r\n";
    } else if (alarmed_ && !line.starts_with('$')) {
      reply = "error:9\r\n";
    } else {
      const Answer a = answer_ ? answer_(index, line) : Answer{};
      switch (a.kind) {
        case Answer::Ok: reply = "ok\r\n"; break;
        case Answer::Error: reply = fmt::format("error:{}\r\n", a.code); break;
        case Answer::Alarm:
          alarmed_ = true;
          reply = fmt::format("ALARM:{}\r\n", a.code);
          break;
        case Answer::Lost: break;
      }
    }
    if (!silent_) out_ += reply;
  }

  void run() {
    std::unique_lock lock(m_);
    while (!stopping_) {
      std::optional<Clock::time_point> next;
      for (;;) {
        next = plan_due(Clock::now());
        if (!next || *next > Clock::now()) break;
      }
      if (!out_.empty()) {
        lock.unlock();
        {
          // Taken and pushed as one step, so a restart on reopen never lets stale output through.
          std::lock_guard pushing(push_m_);
          std::string out;
          {
            std::lock_guard again(m_);
            out = std::exchange(out_, {});
          }
          inner_->push(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
        }
        lock.lock();
        changed_.notify_all();
        continue;
      }
      changed_.notify_all();
      if (next) cv_.wait_until(lock, *next);
      else cv_.wait(lock);
    }
  }

  const std::size_t capacity_;
  std::shared_ptr<grbl::transport::MockInner> inner_;
  std::shared_ptr<Link> link_;
  mutable std::mutex m_;
  std::mutex push_m_;                // taken before m_, never after it
  std::condition_variable cv_;       // wakes the controller thread
  std::condition_variable changed_;  // wakes tests waiting for what happened
  // Everything below is guarded by m_.
  bool stopping_ = false;
  std::deque<char> rx_;                        // the receive buffer
  std::deque<Clock::time_point> complete_at_;  // when each complete line in rx_ arrived
  Clock::time_point last_planned_{};
  std::optional<Clock::duration> head_delay_;  // the delay of the oldest complete line
  Clock::time_point moving_until_{};
  Clock::time_point drop_until_{};
  std::optional<Clock::time_point> banner_at_;
  std::string out_;
  std::vector<std::string> planned_;
  std::size_t overflows_ = 0;
  std::size_t dropped_bytes_ = 0;
  std::size_t resets_ = 0;
  bool paused_ = false;
  bool silent_ = false;
  bool alarmed_ = false;
  bool reset_on_open_ = true;
  std::string state_ = "Idle";
  std::optional<long> reported_free_;
  Clock::duration motion_time_{};
  Clock::duration reset_drop_{};
  AnswerHook answer_;
  DelayHook delay_;
  std::function<void(std::string_view)> write_hook_;
  std::thread thread_;
};

}  // namespace emberlink::testing
