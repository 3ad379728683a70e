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

constexpr char kErrorTag[] = "error:";
constexpr std::size_t kErrorTagLen = 6;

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
// The four passes run over the raw buffer in place. Passes 1 to 3 compact the buffer with a write
// cursor `w` behind a read cursor `r`: d[0, w) is what survived so far, d[r, n) what is still to be
// looked at, and the buffer as the passes see it is the two joined. Every match of "ok\r*\n" and
// "o\0+k\r*\n" ends at its only line feed, so the leftmost match is also the one whose line feed
// comes first, and a removal can only create a new match that ends at a later line feed. Testing at
// each line feed whether the kept text ends with the pattern therefore finds exactly the matches
// that a restarted leftmost search would, in the same order, in linear time. The same framing
// written literally (search, erase, search again) is kept beside the fuzz harness and the tests,
// which compare the two on random input.
//
// Beside the framing, the passes note where each response ended in the stream: the line feeds in
// the buffer are numbered in order (compaction never reorders them), each pass hands the numbers
// of the line feeds it keeps to the next, and each response records the number of the line feed
// that ended it. From those places `assign_owners` ties each response to the pending entry it
// belongs to in stream order.
class FlowControl::Framer {
 public:
  Framer(FlowInner& inner, Scratch& scratch, std::vector<GrblResponse>& out)
      : inner_(inner), lf_(scratch.line_feeds), kept_(scratch.kept), at_(scratch.at), released_(scratch.released),
        out_(out) {
    lf_.clear();
    at_.clear();
    released_.clear();
  }

  void run(std::size_t line_feeds) {
    for (std::size_t i = 0; i < line_feeds; ++i) lf_.push_back(static_cast<std::uint32_t>(i));
    pass_acks();
    pass_corrupted_acks();
    pass_interleaved_errors();
    pass_lines();
    assign_owners();
  }

 private:
  // Releases the oldest pending command, if any, and notes who must be woken at the next flush.
  // The flags are set even when nothing was pending.
  std::optional<PendingCommand> release() {
    std::optional<PendingCommand> released = ack_ok_locked(inner_);
    if (released) released_.push_back(released->ticket);
    inner_.space_freed = true;
    if (inner_.pending.empty()) inner_.pending_emptied = true;
    return released;
  }
  void emit_ok(std::uint32_t at) {
    std::optional<PendingCommand> released = release();
    out_.push_back(GrblResponse{GrblResponseKind::Ok, std::string("ok", 2), std::move(released)});
    at_.push_back(at);
  }
  // An error answer releases a command too; the entry is not handed on.
  void emit_error(std::string_view text, std::uint32_t at) {
    (void)release();
    out_.push_back(GrblResponse{GrblResponseKind::Error, std::string(text), std::nullopt});
    at_.push_back(at);
  }
  void emit_line(std::string_view text, std::uint32_t at) {
    out_.push_back(GrblResponse{GrblResponseKind::Line, std::string(text), std::nullopt});
    at_.push_back(at);
  }

  // The k-th answer in stream order answers the k-th entry released (releases pop the oldest
  // entry first); answers beyond the released entries found nothing pending. A line belongs to the
  // entry of the first answer after it, or, when no answer of this chunk follows it, to the entry
  // that is still the oldest pending one.
  void assign_owners() {
    if (out_.empty()) return;
    std::optional<std::uint64_t> still_pending;
    if (!inner_.pending.empty()) still_pending = inner_.pending.front().ticket;
    kept_.clear();  // the answers' places, sorted
    for (std::size_t k = 0; k < out_.size(); ++k)
      if (out_[k].kind != GrblResponseKind::Line) kept_.push_back(at_[k]);
    std::sort(kept_.begin(), kept_.end());
    for (std::size_t k = 0; k < out_.size(); ++k) {
      const auto rank = static_cast<std::size_t>(std::lower_bound(kept_.begin(), kept_.end(), at_[k]) - kept_.begin());
      if (rank < released_.size()) out_[k].owner = released_[rank];
      else if (out_[k].kind == GrblResponseKind::Line) out_[k].owner = still_pending;
    }
  }

  // Passes 1 and 2 in one shape: the buffer is compacted in place, line feed by line feed, and
  // `ack_start(d, j)` says where an acknowledgement ends the text d[0, j) before the carriage
  // returns of its terminator (npos: none). A match is cut out with its terminator and the text
  // around it closes up, exactly as repeated leftmost searches would leave it.
  template <class AckStart, class OnAck>
  void remove_acks(AckStart ack_start, OnAck on_ack) {
    std::string& b = inner_.raw;
    char* d = b.data();
    const std::size_t n = b.size();
    std::size_t w = 0, r = 0, i = 0;
    kept_.clear();
    while (const void* hit = std::memchr(d + r, '\n', n - r)) {
      const std::size_t e = static_cast<std::size_t>(static_cast<const char*>(hit) - d);
      if (w != r && e != r) std::memmove(d + w, d + r, e - r);
      w += e - r;
      r = e + 1;
      const std::uint32_t at = lf_[i++];
      std::size_t j = w;
      while (j > 0 && d[j - 1] == '\r') --j;
      const std::size_t start = ack_start(d, j);
      if (start != std::string::npos) {
        w = start;
        on_ack(at);
      } else {
        d[w++] = '\n';
        kept_.push_back(at);
      }
    }
    close_up(w, r);
    lf_.swap(kept_);
  }

  // Pass 1: every "ok\r*\n", wherever it sits.
  void pass_acks() {
    remove_acks(
        [](const char* d, std::size_t j) {
          return j >= 2 && d[j - 2] == 'o' && d[j - 1] == 'k' ? j - 2 : std::string::npos;
        },
        [this](std::uint32_t at) { emit_ok(at); });
  }

  // Pass 2: "o", one or more NULs, "k", "\r*\n": an acknowledgement damaged on the wire.
  void pass_corrupted_acks() {
    std::string& b = inner_.raw;
    if (std::memchr(b.data(), '\0', b.size()) == nullptr) return;
    remove_acks(
        [](const char* d, std::size_t j) {
          if (j < 1 || d[j - 1] != 'k') return std::string::npos;
          std::size_t m = j - 1;
          while (m > 0 && d[m - 1] == '\0') --m;
          return m < j - 1 && m >= 1 && d[m - 1] == 'o' ? m - 1 : std::string::npos;
        },
        [this](std::uint32_t at) {
          LOG_ERROR(flow, "{}", kHardwareFault);
          emit_ok(at);
        });
  }

  // Pass 3: "error:" up to the next line feed, pulled out of whatever surrounds it. `s` is the
  // search start in joined coordinates. After a valid answer s == w, so the next occurrence lies
  // wholly in d[r, n). After a dropped (invalid UTF-8) candidate s stays where it was, and the
  // closing-up may form an occurrence that starts in d[s, w) and runs on into d[r, n); nothing
  // else in d[s, w) can match, because the previous search already passed over it.
  void pass_interleaved_errors() {
    std::string& b = inner_.raw;
    if (find_tag(b.data(), b.size()) == nullptr) return;
    char* d = b.data();
    const std::size_t n = b.size();
    std::size_t w = 0, r = 0, s = 0, i = 0;
    kept_.clear();
    std::string joined;
    for (;;) {
      std::size_t q = w;
      if (s < w) {
        for (std::size_t c = std::max(s, w >= kErrorTagLen - 1 ? w - (kErrorTagLen - 1) : 0); c < w; ++c) {
          const std::size_t head = w - c;
          if (n - r >= kErrorTagLen - head && std::memcmp(d + c, kErrorTag, head) == 0 &&
              std::memcmp(d + r, kErrorTag + head, kErrorTagLen - head) == 0) {
            q = c;
            break;
          }
        }
      }
      if (q < w) {
        // The occurrence straddles the join; its first line feed is the first one in d[r, n).
        const void* hit = std::memchr(d + r, '\n', n - r);
        if (hit == nullptr) break;
        const std::size_t e = static_cast<std::size_t>(static_cast<const char*>(hit) - d);
        joined.assign(d + q, w - q);
        joined.append(d + r, e + 1 - r);
        w = q;
        r = e + 1;
        if (take_error(joined, lf_[i++])) s = w;
        continue;
      }
      const char* p = find_tag(d + r, n - r);
      if (p == nullptr) break;
      const auto after = static_cast<std::size_t>(p - d) + kErrorTagLen;
      const void* hit = std::memchr(d + after, '\n', n - after);
      if (hit == nullptr) break;
      const auto start = static_cast<std::size_t>(p - d);
      const std::size_t e = static_cast<std::size_t>(static_cast<const char*>(hit) - d);
      // The line feeds before the candidate stay; the one that ends it goes with it. Counted
      // before the bytes move: the move may overwrite the source range.
      for (auto c = std::count(d + r, d + start, '\n'); c > 0; --c) kept_.push_back(lf_[i++]);
      if (w != r) std::memmove(d + w, d + r, start - r);
      w += start - r;
      r = e + 1;
      // d[start, e] is untouched: the copy above ended at w <= start.
      if (take_error(std::string_view(d + start, e + 1 - start), lf_[i++])) s = w;
    }
    close_up(w, r);
    kept_.insert(kept_.end(), lf_.begin() + static_cast<std::ptrdiff_t>(i), lf_.end());
    lf_.swap(kept_);
  }

  // The removed candidate: an answer when it is text, else silently gone. True when taken.
  bool take_error(std::string_view removed, std::uint32_t at) {
    if (!valid_utf8(removed)) return false;
    std::string_view text = trim(removed);
    LOG_DEBUG(flow, "Extracted '{}' from raw buffer (interleaved recovery)", text);
    emit_error(text, at);
    return true;
  }

  // Pass 4: complete lines, classified.
  void pass_lines() {
    std::string& b = inner_.raw;
    const char* d = b.data();
    const std::size_t n = b.size();
    std::size_t r = 0, i = 0;
    while (const void* hit = std::memchr(d + r, '\n', n - r)) {
      const std::size_t e = static_cast<std::size_t>(static_cast<const char*>(hit) - d);
      std::string_view line(d + r, e + 1 - r);
      r = e + 1;
      const std::uint32_t at = lf_[i++];
      if (!valid_utf8(line)) {
        LOG_WARN(flow, "Dropped invalid UTF-8 bytes");
        continue;
      }
      std::string_view text = trim(line);
      if (text.empty()) continue;
      if (text == "ok") {
        emit_ok(at);
      } else if (text.starts_with(kErrorTag)) {
        emit_error(text, at);
      } else {
        emit_line(text, at);
      }
    }
    if (r == n) {
      b.clear();  // the usual case: a chunk that ends with a line
    } else if (r != 0) {
      b.erase(0, r);
    }
  }

  // The first "error:" in d[0, n). Lower-case 'e' is rare in controller output (status reports,
  // bracketed lines and settings are mostly upper case and digits), so stepping from 'e' to 'e'
  // beats a general substring search on these short buffers.
  static const char* find_tag(const char* d, std::size_t n) {
    const char* end = d + n;
    while (n >= kErrorTagLen) {
      const auto* e = static_cast<const char*>(std::memchr(d, 'e', n - (kErrorTagLen - 1)));
      if (e == nullptr) return nullptr;
      if (std::memcmp(e + 1, kErrorTag + 1, kErrorTagLen - 1) == 0) return e;
      d = e + 1;
      n = static_cast<std::size_t>(end - d);
    }
    return nullptr;
  }

  // Joins d[0, w) and d[r, n) into the buffer.
  void close_up(std::size_t w, std::size_t r) {
    std::string& b = inner_.raw;
    if (w == r) return;
    const std::size_t rest = b.size() - r;
    std::memmove(b.data() + w, b.data() + r, rest);
    b.resize(w + rest);
  }

  FlowInner& inner_;
  std::vector<std::uint32_t>& lf_;    // places of the line feeds still in the buffer, in order
  std::vector<std::uint32_t>& kept_;  // the next pass's lf_, being built
  std::vector<std::uint32_t>& at_;    // the place of each response in out_
  std::vector<std::uint64_t>& released_;  // tickets of the released entries, in release order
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
                                std::uint64_t ticket) {
  PendingCommand entry{op_index, std::string(command), bytes, ticket};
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
  // Between calls the buffer holds no line feed (the line pass consumes through the last one), and
  // every response ends at a line feed: a chunk without one completes nothing.
  const auto line_feeds = static_cast<std::size_t>(std::count(bytes, bytes + size, '\n'));
  if (line_feeds > 0) {
    // Every response consumes at least one line feed; blank lines produce nothing, so the guess is
    // capped rather than trusted for a chunk of many empty lines.
    if (line_feeds > 1) out.reserve(std::min<std::size_t>(line_feeds, 64));
    Framer(inner_, scratch_, out).run(line_feeds);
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

void FlowControl::reset_flow_control() {
  {
    std::lock_guard lock(mutex_);
    inner_.buffered = 0;
    inner_.pending.clear();
  }
  empty_notifier_.notify_waiters_and_store_one();
  space_notifier_.notify_waiters_and_store_one();
}

void FlowControl::reset() {
  reset_flow_control();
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
