// Character-counting flow control and the framing of the controller's byte stream.
//
// GRBL answers every command line with exactly one "ok" or "error:N", in order. The host keeps the
// controller's serial receive buffer full by sending ahead as many lines as fit, counting the bytes
// in flight, and releasing the oldest line's bytes when an answer arrives. `FlowControl` is that
// counter, and it also cuts the incoming bytes into responses, so that an answer is counted the
// moment it is framed, under the same lock as the accounting.
//
// Rules:
//  - One blocking lock guards all state. It is held only for short sections and never across an
//    asynchronous wait; `parse_incoming` holds it for the whole framing of one chunk, so that the
//    releases of one chunk are seen together.
//  - Framing only records that waiters should wake (two flags). `flush_notifications` wakes them,
//    after the lock is released and after the caller has applied the chunk's responses, so a woken
//    writer never runs ahead of the session state.
//  - Every waiter re-tests its condition after each wake-up, so extra wake-ups (the notifiers keep
//    one stored wake-up) are harmless.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/notifier.hpp"
#include "runtime/task.hpp"

namespace emberlink::grbl::flow {

// The controller's 128-byte receive buffer less one.
inline constexpr std::size_t kDefaultRxBufferSize = 127;

// One line sent to the controller and not answered yet.
struct PendingCommand {
  std::optional<std::int64_t> op_index;  // the job operation of the line; none outside jobs
  std::string command;                   // the line as sent, without its terminator
  std::size_t bytes = 0;                 // what it occupies in the device buffer, terminator included
  // Who waits for this line's answer: a request's ticket, 0 for lines nobody waits for
  // individually (job lines, recovery dwells).
  std::uint64_t ticket = 0;
  // The line of the job text (0-based) this entry sends; none outside jobs.
  std::optional<std::uint64_t> job_line;

  bool operator==(const PendingCommand&) const = default;
};

enum class GrblResponseKind : std::uint8_t { Ok, Error, Line };

// One framed response: one line of the controller's output. `line` is "ok" for Ok, the trimmed
// text otherwise; `command` is the entry an Ok released (none when nothing was pending) and always
// none for Error and Line.
//
// `owner` ties the response to the line it belongs to, by its place in the byte stream (GRBL
// answers every line once and in order, and a line's informational output comes before its
// answer): for an answer, the ticket of the entry it answers; for a Line, the ticket of the entry
// whose answer follows it. None when no entry was pending at that place. Bookkeeping derived from
// the accounting, not part of what was received: equality ignores it.
struct GrblResponse {
  GrblResponseKind kind = GrblResponseKind::Line;
  std::string line;
  std::optional<PendingCommand> command;
  std::optional<std::uint64_t> owner;
  // For an answer, the job line of the entry it released; none when that entry was no job line.
  // Bookkeeping too: equality ignores it.
  std::optional<std::uint64_t> job_line;

  bool operator==(const GrblResponse& o) const { return kind == o.kind && line == o.line && command == o.command; }
};

// Far above any line a GRBL controller sends (its longest is well under 256 bytes): unframed
// input beyond this is not a controller line, and it must not grow without bound.
inline constexpr std::size_t kMaxUnframedInput = 64 * 1024;

// How wait_for_space_unless ended.
enum class SpaceWait { Room, TimedOut, Stopped };

class FlowControl {
 public:
  using Clock = runtime::Clock;

  FlowControl() = default;
  FlowControl(const FlowControl&) = delete;
  FlowControl& operator=(const FlowControl&) = delete;

  // The device's receive-buffer size: the learned value, else 127.
  std::size_t rx_buffer_size() const;
  // Stores n (logged at info level); 0 is ignored, so the size is never 0.
  void set_rx_buffer_size(std::size_t n);
  // True when n more bytes do not fit beside the bytes in flight.
  bool needs_space(std::size_t n) const;
  // The bytes in flight: the sum of the pending commands' byte counts.
  std::size_t buffer_count() const;
  // Records a line about to be written (before the write, so that an early answer finds it).
  // Wakes nobody.
  void track_command(std::size_t bytes, std::optional<std::int64_t> op_index, std::string_view command,
                     std::uint64_t ticket = 0, std::optional<std::uint64_t> job_line = std::nullopt);
  // Drops the pending entry tagged `ticket` (not 0), if it is still pending: a line whose write
  // failed never reaches the controller, and its entry would take another line's answer. Wakes
  // the waiters its bytes concern.
  void forget(std::uint64_t ticket);
  // Snapshot of the pending commands, oldest first.
  std::vector<PendingCommand> pending_queue() const;

  // Appends one received chunk and returns every line it completes, in stream order, releasing one
  // pending command per answer: a line that is "ok" or begins with "error:" once trimmed (an "ok"
  // or "error:" inside other text is no answer). Incomplete data stays buffered for the next call, up to
  // kMaxUnframedInput bytes: a longer partial line is dropped (one warning) together with the
  // rest of it up to its line feed. The caller applies the responses and then calls
  // flush_notifications().
  std::vector<GrblResponse> parse_incoming(std::span<const std::uint8_t> data);
  std::vector<GrblResponse> parse_incoming(std::string_view data) {
    return parse_incoming(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }

  // Wakes the waiters that the answers framed since the previous call concern.
  void flush_notifications();
  // Wakes every task in wait_for_space (plus one stored wake-up) without changing the accounting,
  // so that a streamer blocked on a full buffer looks at the job's error or cancel flag at once.
  // The wait itself re-tests for room: the woken task is expected to race it against that flag.
  void notify_space_waiters() { space_notifier_.notify_waiters_and_store_one(); }
  // Forgets every pending command and wakes all waiters. The rx size and raw input stay. Gives
  // the forgotten entries, oldest first.
  std::vector<PendingCommand> reset_flow_control();
  // reset_flow_control(), then drops any partial input and gives its memory back.
  void reset();
  // Bytes of unframed input held right now, and what is allocated for them (diagnostics, tests).
  std::size_t unframed_size() const;
  std::size_t unframed_capacity() const;

  // Waits until n bytes fit. Returns false when there is room, true when it gave up at the
  // deadline. Cancel safety: aborting the waiting task ends it at once and leaves no waiter behind;
  // the flow state is never changed by the wait.
  [[nodiscard]] runtime::Task<bool> wait_for_space(std::size_t n, Clock::duration timeout);
  // The same wait, also ended when `stop()` answers true. `stop` is tested before the room,
  // at the start and after every wake-up of the space waiters, so whoever makes it true and
  // then calls notify_space_waiters() ends the wait at once, without a second wait to race
  // against. An empty `stop` never stops. Cancel safety as for wait_for_space.
  [[nodiscard]] runtime::Task<SpaceWait> wait_for_space_unless(std::size_t n, Clock::duration timeout,
                                                                std::function<bool()> stop);
  // Waits until no command is pending (or a reset emptied the queue). Returns false once empty,
  // true when it gave up with commands still pending. No timeout waits indefinitely. Cancel safety
  // as for wait_for_space.
  [[nodiscard]] runtime::Task<bool> wait_pending_empty(std::optional<Clock::duration> timeout);
  // True when no command is pending and the answers that emptied the queue have been flushed,
  // that is, the receiver has applied them (their progress reported) before it woke anybody. A
  // job that ends on an empty queue alone could announce its end ahead of its last progress.
  bool all_answered() const;
  // wait_pending_empty until all_answered(). Same results and cancel safety.
  [[nodiscard]] runtime::Task<bool> wait_all_answered(std::optional<Clock::duration> timeout);

  // Diagnostics and tests: the tasks parked in each wait right now.
  std::size_t space_waiter_count() const { return space_notifier_.waiter_count(); }
  std::size_t empty_waiter_count() const { return empty_notifier_.waiter_count(); }
  // Tests only: runs inside both waits between the first test of the condition and the waiter's
  // registration, the gap that the re-test after registering closes. Set before any wait starts.
  void set_wait_gap_hook(std::function<void()> hook) { wait_gap_hook_ = std::move(hook); }

 private:
  struct FlowInner {
    std::optional<std::size_t> rx_buffer_size;  // never 0; none means 127
    std::string raw;                             // unframed input; never holds a line feed between calls
    std::deque<PendingCommand> pending;          // oldest first
    std::size_t buffered = 0;                    // sum of pending[i].bytes
    bool space_freed = false;                    // an answer released bytes since the last flush
    bool pending_emptied = false;                // an answer left `pending` empty since the last flush
    bool discarding = false;                     // dropping the rest of an overlong line up to its line feed
  };
  class Framer;

  // Pops and returns the oldest pending command (none when nothing is pending). Only while
  // `mutex_` is held; touches neither flag.
  static std::optional<PendingCommand> ack_ok_locked(FlowInner& inner);
  bool pending_empty() const;
  // The wait behind wait_pending_empty (applied: false) and wait_all_answered (applied: true).
  runtime::Task<bool> wait_emptied(std::optional<Clock::duration> timeout, bool applied);

  mutable std::mutex mutex_;
  FlowInner inner_;
  runtime::Notifier space_notifier_;  // wakes wait_for_space
  runtime::Notifier empty_notifier_;  // wakes wait_pending_empty
  std::function<void()> wait_gap_hook_;
};

}  // namespace emberlink::grbl::flow
