// What the session knows about the controller behind the link: its state as last reported, the
// answers it gave, the modes the session put it in, and the events the handshake and cancel wait
// for. Private to the session layer.
//
// The controller's receive-buffer size is not kept here: the flow controller learns and guards
// it, because it is its accounting that the size bounds.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "grbl/command_text.hpp"
#include "grbl/session/locked.hpp"
#include "grbl/types.hpp"
#include "runtime/event.hpp"
#include "runtime/notifier.hpp"
#include "runtime/time.hpp"

namespace emberlink::grbl::session {

class DeviceTracker {
 public:
  // The latest snapshot as the application sees it (status adjusted for a running job and a
  // hold the session asked for).
  types::DeviceState state() const { return state_.get(); }
  types::DeviceStatus status() const {
    return state_.with([](const types::DeviceState& s) { return s.status; });
  }
  // Runs f(state) under the state's lock: f must not suspend, call the event sink or take
  // another session lock. Writers that report the result copy it out and report it afterwards.
  template <class F>
  decltype(auto) update(F&& f) {
    return state_.with(std::forward<F>(f));
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    return state_.with(std::forward<F>(f));
  }
  // The first error wins until a job start, a connect or a refused job replaces it (and an alarm
  // replaces an error that is not one: the receive path, errors::is_alarm): stores
  // `error` only when none is stored, and gives the state to report when it did.
  std::optional<types::DeviceState> store_first_error(types::DeviceError error) {
    return state_.with([&](types::DeviceState& s) -> std::optional<types::DeviceState> {
      if (s.error) return std::nullopt;
      s.error = std::move(error);
      return s;
    });
  }

  // The last report showed a receive buffer of `buffer_size` bytes completely free. While the
  // host still counts lines in flight, the controller has answered lines whose answers never
  // arrived. False while the size is not known.
  bool reports_buffer_empty(std::size_t buffer_size) const {
    return state_.with([&](const types::DeviceState& s) {
      return s.buffer_rx_available && buffer_size != 0 &&
             *s.buffer_rx_available >= static_cast<std::int64_t>(buffer_size);
    });
  }

  // The status of the last report as parsed, without the adjustments; Unknown from the moment
  // a poll is sent until its report is in, so a poll can tell a fresh report from an old one.
  types::DeviceStatus last_reported() const { return last_status_.get(); }
  void set_last_reported(types::DeviceStatus status) { last_status_.set(status); }

  // Every status report as the receive path applied it, numbered, with the raw status and the
  // overrides of the last report that carried "Ov:". The realtime steps wait on these to know
  // that the controller has taken a byte before they send the next one.
  struct ReportSeen {
    std::uint64_t seq = 0;  // 0: none since the session began
    types::DeviceStatus status = types::DeviceStatus::Unknown;
    std::optional<std::array<std::int64_t, 3>> overrides;  // feed, rapid, spindle (%)
    std::uint64_t overrides_seq = 0;                         // the report that carried them
    bool stopping = false;  // "Hold:1": still slowing down; GRBL ignores a cycle start until "Hold:0"
  };
  void note_report(types::DeviceStatus status, bool stopping,
                   std::optional<std::array<std::int64_t, 3>> overrides) {
    report_.with([&](ReportSeen& r) {
      ++r.seq;
      r.status = status;
      r.stopping = stopping;
      if (overrides) {
        r.overrides = overrides;
        r.overrides_seq = r.seq;
      }
    });
    report_arrived_.notify_waiters_and_store_one();
  }
  ReportSeen last_report() const { return report_.get(); }
  // Wakes on the next report (or spuriously, once, after one that nobody waited for): callers
  // re-read last_report. Cancel safety: as Notifier::wait.
  runtime::Task<void> next_report() { return report_arrived_.wait(); }

  // Every "ok", "error:" and status report: a poll compares it across its window.
  void count_response() { responses_.fetch_add(1); }
  std::uint64_t responses() const { return responses_.load(); }

  // The session asked for a feed hold (until the resume or the end of the job).
  bool held() const { return hold_.load(); }
  void set_held(bool held) { hold_.store(held); }
  // Setting $13: positions are reported in inches.
  bool reports_inches() const { return report_in_inches_.load(); }
  void set_reports_inches(bool inches) { report_in_inches_.store(inches); }

  // "[OPT:" lines that reported a receive-buffer size, so the connection loop can tell whether
  // the build-info answer carried one.
  void count_size_report() { size_reports_.fetch_add(1); }
  std::uint64_t size_reports() const { return size_reports_.load(); }

  // What the controller's build information said about it; absent until its "$I" answer is in.
  std::optional<types::FirmwareInfo> firmware() const { return firmware_.get(); }
  void set_firmware(std::optional<types::FirmwareInfo> info) {
    if (info && info->kind == types::FirmwareKind::GrblHal) hal_banner_.store(true);
    firmware_.set(std::move(info));
  }
  // grblHAL's welcome banner was seen on this link (before any build information).
  bool hal_banner() const { return hal_banner_.load(); }
  void note_hal_banner() { hal_banner_.store(true); }
  // The kind as far as it is known: GRBL 1.1 until the banner or the build info says grblHAL.
  types::FirmwareKind firmware_kind() const {
    return hal_banner_.load() ? types::FirmwareKind::GrblHal : types::FirmwareKind::Grbl;
  }
  // A new link: whatever answers on it describes itself again.
  void forget_firmware() {
    firmware_.set(std::nullopt);
    hal_banner_.store(false);
    error_lockout_.store(false);
  }

  // grblHAL answered a line with an error: it refuses every further G-code line with that error
  // until it reads an empty line, a '$' command or a reset. The command paths clear it before
  // their next line.
  void note_error_lockout() { error_lockout_.store(true); }
  void clear_error_lockout() { error_lockout_.store(false); }
  bool take_error_lockout() { return error_lockout_.exchange(false); }

  // Set by a status report or a welcome banner; the handshake clears it and waits for it.
  runtime::AsyncEvent& status_seen() { return status_seen_; }
  const runtime::AsyncEvent& status_seen() const { return status_seen_; }
  // Set by the receive path once it has handled a controller's restart banner (the accounting is
  // cleared by then); cancel clears it before its soft reset and waits for it before writing the
  // safety commands.
  runtime::AsyncEvent& restarted() { return restarted_; }

  // Cancel's soft reset and the banner that answers it. A command that cancel writes before that
  // banner was handled (it gave up waiting) reached a controller that had restarted already, or
  // was lost in the restart; either way the banner must not wipe its entry: that would forget
  // bytes the controller may still hold, and credit their answer to a later line. An entry whose
  // bytes were lost stays unanswered: the next command resynchronises first (take_doubt), the
  // next job's start recovers as from any other unanswered line.
  // Cancel, before its reset byte: the next banner answers it. Clears `restarted`.
  void expect_restart() {
    restart_.set(Restart::Expected);
    restarted_.clear();
  }
  // Cancel, about to write while that banner is not handled: true when it is still to come (its
  // handling keeps what is written now); false when its handling has begun, in which case
  // `restarted` is set once it has cleared the accounting.
  bool write_ahead_of_restart() {
    return restart_.with([](Restart& r) {
      if (r != Restart::Expected) return false;
      r = Restart::WrittenAhead;
      return true;
    });
  }
  // The receive path, on a welcome banner: true when cancel wrote commands ahead of it; their
  // entries are in doubt from then on.
  bool take_written_ahead() {
    return restart_.with([](Restart& r) {
      const bool ahead = r == Restart::WrittenAhead;
      r = ahead ? Restart::InDoubt : Restart::None;
      return ahead;
    });
  }
  // The command paths' poll, with lines unanswered: true once after a banner kept entries whose bytes
  // may have been lost, even on a device that does not report itself idle (locked after a reset).
  bool take_doubt() {
    return restart_.with([](Restart& r) {
      if (r != Restart::InDoubt) return false;
      r = Restart::None;
      return true;
    });
  }
  // From cancel's reset byte until the banner that answers it has been handled: the controller
  // is restarting (GRBL 1.1h is deaf for about half a second after a reset in motion).
  bool restart_pending() const {
    return restart_.with([](const Restart& r) { return r == Restart::Expected || r == Restart::WrittenAhead; });
  }
  // A new link or a job start: a banner from now on is a restart of its own. (A job starts once
  // what cancel wrote is answered, and the late banner comes before those answers.)
  void forget_restart() { restart_.set(Restart::None); }

  // --- the last alarm the controller raised, while its reports still show it -----------------
  std::optional<types::DeviceError> alarm() const { return alarm_.get(); }
  void set_alarm(types::DeviceError alarm) { alarm_.set(std::move(alarm)); }
  void clear_alarm() { alarm_.set(std::nullopt); }

  // --- the reset that ends a limit alarm --------------------------------------------------------
  // After ALARM:1 or ALARM:2 (hard or soft limit) GRBL 1.1 ignores a reset for about half a
  // second, then prints "[MSG:Reset to continue]" and answers nothing, not even '?', until the
  // next reset. The silence is expected and the reset must come after the message.
  enum class LimitReset { None, Waiting, Ready, Sent };
  // The receive path, on ALARM:1 or ALARM:2.
  void raise_limit_alarm() {
    limit_.with([](LimitAlarm& l) {
      l.state = LimitReset::Waiting;
      l.since = runtime::Clock::now();
    });
    limit_ready_.clear();
  }
  // The receive path, on "[MSG:Reset to continue]": a reset is heard from now on.
  void limit_reset_heard() {
    const bool ready = limit_.with([](LimitAlarm& l) {
      if (l.state != LimitReset::Waiting) return false;
      l.state = LimitReset::Ready;
      return true;
    });
    if (ready) limit_ready_.set();
  }
  // A limit alarm waits for its reset (none was written yet).
  bool limit_reset_due() const {
    return limit_.with([](const LimitAlarm& l) { return l.state == LimitReset::Waiting || l.state == LimitReset::Ready; });
  }
  // When the limit alarm came (meaningful while limit_reset_due()).
  runtime::Clock::time_point limit_alarm_since() const {
    return limit_.with([](const LimitAlarm& l) { return l.since; });
  }
  runtime::AsyncEvent& limit_reset_ready() { return limit_ready_; }
  // Whoever writes the reset that ends the limit alarm claims it first, so that the cancel and
  // the poll loop never both write it. Taken: this caller writes it. Sent: another writer did and
  // its banner has not been handled yet (nothing more to write). None: no limit alarm to end.
  enum class LimitClaim { None, Taken, Sent };
  LimitClaim claim_limit_reset() {
    return limit_.with([](LimitAlarm& l) {
      if (l.state == LimitReset::None) return LimitClaim::None;
      if (l.state == LimitReset::Sent) return LimitClaim::Sent;
      l.state = LimitReset::Sent;
      return LimitClaim::Taken;
    });
  }
  // A banner (the controller restarted) or a new link ends it.
  void end_limit_alarm() {
    limit_.with([](LimitAlarm& l) { l.state = LimitReset::None; });
  }

  // How the controller takes a line: GRBL 1.1's rule and line buffer until the banner or the
  // build info says grblHAL, then grblHAL's. A limit set here replaces the firmware's own
  // (0 gives it back).
  command_text::LineRule line_rule() const {
    command_text::LineRule rule = command_text::line_rule(firmware_kind());
    if (const std::size_t limit = line_limit_.load(); limit != 0) rule.limit = limit;
    return rule;
  }
  std::size_t line_limit() const { return line_rule().limit; }
  void set_line_limit(std::size_t limit) { line_limit_.store(limit); }

 private:
  Locked<types::DeviceState> state_;
  Locked<types::DeviceStatus> last_status_{types::DeviceStatus::Unknown};
  Locked<ReportSeen> report_;
  runtime::Notifier report_arrived_;
  std::atomic<std::uint64_t> responses_{0};
  std::atomic<bool> hold_{false};
  std::atomic<bool> report_in_inches_{false};
  std::atomic<std::uint64_t> size_reports_{0};
  Locked<std::optional<types::FirmwareInfo>> firmware_;
  std::atomic<bool> hal_banner_{false};
  std::atomic<bool> error_lockout_{false};
  runtime::AsyncEvent status_seen_;
  runtime::AsyncEvent restarted_;
  enum class Restart { None, Expected, WrittenAhead, InDoubt };
  Locked<Restart> restart_{Restart::None};
  Locked<std::optional<types::DeviceError>> alarm_;
  struct LimitAlarm {
    LimitReset state = LimitReset::None;
    runtime::Clock::time_point since{};
  };
  Locked<LimitAlarm> limit_;
  runtime::AsyncEvent limit_ready_;
  std::atomic<std::size_t> line_limit_{0};
};

}  // namespace emberlink::grbl::session
