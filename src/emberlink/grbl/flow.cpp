#include "grbl/flow.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/quote.hpp"
#include "log/targets.hpp"
#include "runtime/time.hpp"
#include "text/utf8.hpp"

namespace emberlink::grbl::flow {
namespace {

using log::targets::flow;

constexpr std::string_view kHardwareFault =
    "HARDWARE FAULT DETECTED: A corrupted 'ok' acknowledgement with NULL bytes was received. This "
    "indicates a critical problem with the USB cable, electrical noise (EMI), or power supply. The "
    "hardware connection MUST be fixed for reliable operation.";

constexpr std::string_view kErrorTag = "error:";

// Device lines are decoded and trimmed by the system's one strict UTF-8 decoder.
using ::emberlink::text::trim;
using ::emberlink::text::valid_utf8;

// --- debug forms of the ack log -------------------------------------------------------------------

std::string debug_optional(const std::optional<std::int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max() : a + b;
}

// now + timeout, clamped so that a practically infinite time-out does not wrap into the past.
runtime::Clock::time_point deadline_after(runtime::Clock::duration timeout) {
  auto now = runtime::Clock::now();
  if (timeout <= runtime::Clock::duration::zero()) return now;
  if (timeout > runtime::Clock::time_point::max() - now) return runtime::Clock::time_point::max();
  return now + timeout;
}

}  // namespace

// --- framing ----------------------------------------------------------------------------------------
//
// GRBL prints each response as one whole line, from its main loop, and never splices one line
// into another; so a response is a line, and only a line that is nothing but an answer is one.
// Matching "ok" or "error:" inside other text would take a startup line's echo (">G54:ok") or a
// message that quotes an error code for the answer to a pending command, and leave the rest of
// that line to run into the next one.
//
// Each line's trimmed text is classified: "ok" (or "o", NULs, "k": an acknowledgement damaged on
// the wire) releases the oldest pending command, as does a line that begins with "error:"; any
// other line (status reports, banners, bracketed messages, settings, startup-line reports) is
// handed on as it is. Responses come out in stream order.
class FlowControl::Framer {
 public:
  Framer(FlowInner& inner, std::vector<GrblResponse>& out) : inner_(inner), out_(out) {}

  void run() {
    std::string& b = inner_.raw;
    const char* d = b.data();
    const std::size_t n = b.size();
    std::size_t r = 0;
    while (const void* hit = std::memchr(d + r, '\n', n - r)) {
      const std::size_t e = static_cast<std::size_t>(static_cast<const char*>(hit) - d);
      frame_line(std::string_view(d + r, e + 1 - r));
      r = e + 1;
    }
    if (r == n) {
      b.clear();  // the usual case: a chunk that ends with a line
    } else if (r != 0) {
      b.erase(0, r);
    }
    assign_owners();
  }

 private:
  void frame_line(std::string_view line) {
    if (!valid_utf8(line)) {
      LOG_WARN(flow, "Dropped invalid UTF-8 bytes");
      return;
    }
    const std::string_view text = trim(line);
    if (text.empty()) return;
    if (text == "ok") {
      emit_ok();
    } else if (is_corrupted_ack(text)) {
      LOG_ERROR(flow, "{}", kHardwareFault);
      emit_ok();
    } else if (text.starts_with(kErrorTag)) {
      emit_error(text);
    } else {
      out_.push_back(GrblResponse{GrblResponseKind::Line, std::string(text), std::nullopt});
    }
  }

  // "o", one or more NULs, "k".
  static bool is_corrupted_ack(std::string_view text) {
    return text.size() >= 3 && text.front() == 'o' && text.back() == 'k' &&
           text.find_first_not_of('\0', 1) == text.size() - 1;
  }

  // Releases the oldest pending command, if any, and notes who must be woken at the next flush.
  // The flags are set even when nothing was pending.
  std::optional<PendingCommand> release() {
    std::optional<PendingCommand> released = ack_ok_locked(inner_);
    inner_.space_freed = true;
    if (inner_.pending.empty()) inner_.pending_emptied = true;
    return released;
  }
  static std::optional<std::uint64_t> ticket_of(const std::optional<PendingCommand>& entry) {
    return entry ? std::optional(entry->ticket) : std::nullopt;
  }
  static std::optional<std::uint64_t> job_line_of(const std::optional<PendingCommand>& entry) {
    return entry ? entry->job_line : std::nullopt;
  }
  void emit_ok() {
    std::optional<PendingCommand> released = release();
    const auto owner = ticket_of(released);
    const auto job_line = job_line_of(released);
    out_.push_back(GrblResponse{GrblResponseKind::Ok, std::string("ok", 2), std::move(released), owner, job_line});
  }
  // An error answer releases a command too; the entry is not handed on.
  void emit_error(std::string_view text) {
    const std::optional<PendingCommand> released = release();
    out_.push_back(
        GrblResponse{GrblResponseKind::Error, std::string(text), std::nullopt, ticket_of(released), job_line_of(released)});
  }

  // An answer belongs to the entry it released, as set when it was framed (none when nothing was
  // pending). A line belongs to the entry of the first answer after it, or, when no answer of
  // this chunk follows it, to the entry that is still the oldest pending one.
  void assign_owners() {
    std::optional<std::uint64_t> next;
    if (!inner_.pending.empty()) next = inner_.pending.front().ticket;
    for (std::size_t k = out_.size(); k-- > 0;) {
      if (out_[k].kind != GrblResponseKind::Line) next = out_[k].owner;
      else out_[k].owner = next;
    }
  }

  FlowInner& inner_;
  std::vector<GrblResponse>& out_;
};

// --- accounting ---------------------------------------------------------------------------------------

std::size_t FlowControl::rx_buffer_size() const {
  std::lock_guard lock(mutex_);
  return inner_.rx_buffer_size.value_or(kDefaultRxBufferSize);
}

void FlowControl::set_rx_buffer_size(std::size_t n) {
  if (n == 0) return;
  LOG_INFO(flow, "GRBL RX buffer size set to {} bytes", n);
  std::lock_guard lock(mutex_);
  inner_.rx_buffer_size = n;
}

bool FlowControl::needs_space(std::size_t n) const {
  std::lock_guard lock(mutex_);
  const std::size_t size = inner_.rx_buffer_size.value_or(kDefaultRxBufferSize);
  // buffered + n > size, without wrapping for huge n.
  return n > size || inner_.buffered > size - n;
}

std::size_t FlowControl::buffer_count() const {
  std::lock_guard lock(mutex_);
  return inner_.buffered;
}

void FlowControl::track_command(std::size_t bytes, std::optional<std::int64_t> op_index, std::string_view command,
                                std::uint64_t ticket, std::optional<std::uint64_t> job_line) {
  PendingCommand entry{op_index, std::string(command), bytes, ticket, job_line};
  std::lock_guard lock(mutex_);
  inner_.pending.push_back(std::move(entry));
  inner_.buffered = saturating_add(inner_.buffered, bytes);
}

void FlowControl::forget(std::uint64_t ticket) {
  if (ticket == 0) return;
  bool emptied = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(inner_.pending.begin(), inner_.pending.end(),
                           [&](const PendingCommand& p) { return p.ticket == ticket; });
    if (it == inner_.pending.end()) return;
    inner_.buffered = inner_.buffered > it->bytes ? inner_.buffered - it->bytes : 0;
    inner_.pending.erase(it);
    emptied = inner_.pending.empty();
  }
  space_notifier_.notify_waiters_and_store_one();
  if (emptied) empty_notifier_.notify_waiters_and_store_one();
}

std::vector<PendingCommand> FlowControl::pending_queue() const {
  std::lock_guard lock(mutex_);
  return {inner_.pending.begin(), inner_.pending.end()};
}

bool FlowControl::pending_empty() const {
  std::lock_guard lock(mutex_);
  return inner_.pending.empty();
}

std::optional<PendingCommand> FlowControl::ack_ok_locked(FlowInner& inner) {
  if (inner.pending.empty()) return std::nullopt;
  PendingCommand entry = std::move(inner.pending.front());
  inner.pending.pop_front();
  LOG_DEBUG(flow, "Buffer ack: freeing {} bytes for {} (op_index={}, remaining: {})", entry.bytes,
            log::debug_quote(entry.command), debug_optional(entry.op_index), inner.pending.size());
  inner.buffered = inner.buffered > entry.bytes ? inner.buffered - entry.bytes : 0;
  return entry;
}

std::vector<GrblResponse> FlowControl::parse_incoming(std::span<const std::uint8_t> data) {
  std::vector<GrblResponse> out;
  const char* bytes = reinterpret_cast<const char*>(data.data());
  std::size_t size = data.size();
  std::lock_guard lock(mutex_);
  if (inner_.discarding) {
    // The rest of an overlong line goes up to its line feed, which ends the dropping.
    const auto* lf = static_cast<const char*>(std::memchr(bytes, '\n', size));
    if (lf == nullptr) return out;
    inner_.discarding = false;
    size -= static_cast<std::size_t>(lf + 1 - bytes);
    bytes = lf + 1;
  }
  inner_.raw.append(bytes, size);
  // Between calls the buffer holds no line feed (framing consumes through the last one), and
  // every response ends at a line feed: a chunk without one completes nothing.
  const auto line_feeds = static_cast<std::size_t>(std::count(bytes, bytes + size, '\n'));
  if (line_feeds > 0) {
    // Every response is one line; blank lines produce nothing, so the guess is capped rather than
    // trusted for a chunk of many empty lines.
    if (line_feeds > 1) out.reserve(std::min<std::size_t>(line_feeds, 64));
    Framer(inner_, out).run();
  }
  if (inner_.raw.size() > kMaxUnframedInput) {
    LOG_WARN(flow, "Dropped {} bytes of input without a line feed: longer than any controller line.",
             inner_.raw.size());
    std::string().swap(inner_.raw);
    inner_.discarding = true;
  }
  return out;
}

void FlowControl::flush_notifications() {
  bool space, empty;
  {
    std::lock_guard lock(mutex_);
    space = std::exchange(inner_.space_freed, false);
    empty = std::exchange(inner_.pending_emptied, false);
  }
  if (space) space_notifier_.notify_waiters_and_store_one();
  if (empty) empty_notifier_.notify_waiters_and_store_one();
}

std::vector<PendingCommand> FlowControl::reset_flow_control() {
  std::vector<PendingCommand> forgotten;
  {
    std::lock_guard lock(mutex_);
    inner_.buffered = 0;
    forgotten.assign(std::make_move_iterator(inner_.pending.begin()), std::make_move_iterator(inner_.pending.end()));
    inner_.pending.clear();
  }
  empty_notifier_.notify_waiters_and_store_one();
  space_notifier_.notify_waiters_and_store_one();
  return forgotten;
}

void FlowControl::reset() {
  (void)reset_flow_control();
  std::lock_guard lock(mutex_);
  std::string().swap(inner_.raw);  // a long partial line must not keep its memory after a reset
  inner_.discarding = false;
}

std::size_t FlowControl::unframed_size() const {
  std::lock_guard lock(mutex_);
  return inner_.raw.size();
}

std::size_t FlowControl::unframed_capacity() const {
  std::lock_guard lock(mutex_);
  return inner_.raw.capacity();
}

// --- waits ------------------------------------------------------------------------------------------

runtime::Task<bool> FlowControl::wait_for_space(std::size_t n, Clock::duration timeout) {
  co_return co_await wait_for_space_unless(n, timeout, {}) == SpaceWait::TimedOut;
}

// The deadline is the waiter's own (no timer race): an answer frees room first in nearly every
// wait, and a race would start two branches and arm and cancel a timer each time.
runtime::Task<SpaceWait> FlowControl::wait_for_space_unless(std::size_t n, Clock::duration timeout,
                                                            std::function<bool()> stop) {
  const auto deadline = deadline_after(timeout);
  const auto stopped = [&stop] { return stop && stop(); };
  for (;;) {
    if (stopped()) co_return SpaceWait::Stopped;
    if (!needs_space(n)) co_return SpaceWait::Room;
    const auto now = Clock::now();
    if (now >= deadline) co_return SpaceWait::TimedOut;
    if (wait_gap_hook_) wait_gap_hook_();
    // Registered before the re-test: an answer flushed after it still wakes this waiter, and one
    // that came before it is seen by the re-test.
    auto waiter = space_notifier_.prepare();
    if (stopped()) co_return SpaceWait::Stopped;
    if (!needs_space(n)) co_return SpaceWait::Room;
    if (deadline == Clock::time_point::max()) {
      co_await waiter.wait();
      continue;
    }
    if (co_await waiter.wait_until(deadline) == runtime::WaitResult::TimedOut) {
      if (stopped()) co_return SpaceWait::Stopped;
      co_return needs_space(n) ? SpaceWait::TimedOut : SpaceWait::Room;
    }
  }
}

runtime::Task<bool> FlowControl::wait_pending_empty(std::optional<Clock::duration> timeout) {
  co_return co_await wait_emptied(timeout, false);
}

runtime::Task<bool> FlowControl::wait_all_answered(std::optional<Clock::duration> timeout) {
  co_return co_await wait_emptied(timeout, true);
}

bool FlowControl::all_answered() const {
  std::lock_guard lock(mutex_);
  return inner_.pending.empty() && !inner_.pending_emptied;
}

runtime::Task<bool> FlowControl::wait_emptied(std::optional<Clock::duration> timeout, bool applied) {
  const auto deadline = timeout ? std::optional(deadline_after(*timeout)) : std::nullopt;
  const auto done = [this, applied] { return applied ? all_answered() : pending_empty(); };
  for (;;) {
    if (done()) co_return false;
    if (wait_gap_hook_) wait_gap_hook_();
    auto waiter = empty_notifier_.prepare();
    if (done()) co_return false;
    if (!deadline) {
      co_await waiter.wait();
      continue;
    }
    if (co_await waiter.wait_until(*deadline) == runtime::WaitResult::TimedOut) co_return !done();
  }
}

}  // namespace emberlink::grbl::flow
