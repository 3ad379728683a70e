// What the serial and the TCP transport share: one open byte stream, its reader loop, and the
// open / write / close rules of the transport contract.
//
// Threading. Asio I/O objects are not thread-safe, yet a link is used by the reader task, by
// every writing task and by close() at the same time, each on its own strand. So a link owns a
// strand of its own and every operation on the stream (reads, writes, cancellation, close) is
// started there; only the completion travels back to the awaiting task's strand.
//
// Cancel safety. Aborting a task that waits in read_some/write_some cancels exactly that one
// operation: the task's cancellation is forwarded to the link's strand and emitted there on a
// per-operation signal, tagged with the operation's sequence number so that a late forward can
// never cancel a later operation (of this or of another task). A link that is shut down
// completes every pending and later operation at once with an error, and `closed()` tells such a
// local close apart from a failing link.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "grbl/transport/transport.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/deadline_service.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace emberlink::grbl::transport::detail {

// The reader's buffer: one read never returns more than this.
inline constexpr std::size_t kReadChunk = 1024;

using IoResult = std::tuple<std::error_code, std::size_t>;

// A read or write completion marked as the continuation of the task that started it. A write
// that the socket takes at once completes inside its own initiation, and Asio would otherwise
// queue that completion for any worker and wake the other one to run it: a hand-over between
// threads for every batch a streamer writes. As a continuation it runs on the starting thread
// once the current handler returns, still on the task's own executor.
template <class Handler>
struct ContinuationHandler {
  Handler handler;

  using executor_type = asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
  using allocator_type = asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }
  using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept { return asio::get_associated_cancellation_slot(handler); }

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }
};

// One open stream. `Stream` is an Asio stream (posix::stream_descriptor, ip::tcp::socket);
// `on_close` runs on the strand just before the stream is closed (the serial port drops its
// exclusive mode there).
template <class Stream>
class StreamLink : public std::enable_shared_from_this<StreamLink<Stream>> {
 public:
  using CloseHook = void (*)(Stream&);

  explicit StreamLink(Stream stream, CloseHook on_close = nullptr)
      : strand_(asio::make_strand(stream.get_executor())), stream_(std::move(stream)), on_close_(on_close) {}
  StreamLink(const StreamLink&) = delete;
  StreamLink& operator=(const StreamLink&) = delete;
  // The last owner is gone, so nothing else can touch the stream.
  ~StreamLink() { close_stream(); }

  // Reads what is there (at least one byte) into `buffer`. End of stream is asio::error::eof.
  runtime::Task<IoResult> read_some(std::span<std::uint8_t> buffer) {
    return start(Op::Read, asio::buffer(buffer.data(), buffer.size()));
  }
  // Writes some of `data` (at least one byte unless an error is returned).
  runtime::Task<IoResult> write_some(std::span<const std::uint8_t> data) {
    return start(Op::Write, asio::buffer(data.data(), data.size()));
  }

  // Closes the stream on its strand; pending and later operations complete with an error.
  // Starts at once, so the close happens even if the caller is aborted before it awaits.
  void begin_shutdown() {
    if (closed_.exchange(true)) return;
    asio::post(strand_, [self = this->shared_from_this()] { self->close_stream(); });
  }

  // begin_shutdown(), then completes once the stream is closed (a serial port's lock is
  // released when this returns).
  runtime::Task<void> shutdown() {
    begin_shutdown();
    auto self = this->shared_from_this();
    // The strand runs its handlers in order: this one comes after the close.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [self](auto handler) {
          asio::post(self->strand_, [handler = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
  }

  // True once shutdown() was called: errors seen after that are our own doing.
  bool closed() const noexcept { return closed_.load(); }

 private:
  enum class Op { Read = 0, Write = 1 };

  // Lives in the waiting task's cancellation slot; runs on the task's strand.
  struct ForwardCancel {
    std::weak_ptr<StreamLink> link;
    Op op;
    std::uint64_t seq;
    void operator()(asio::cancellation_type type) const {
      auto self = link.lock();
      if (!self) return;
      asio::post(self->strand_, [self, op = op, seq = seq, type] {
        auto& pending = self->pending_[static_cast<int>(op)];
        if (pending.seq == seq) pending.signal.emit(type);
      });
    }
  };

  // Per operation kind; touched only on the strand. At most one read (the reader task) and one
  // write (the writer lock) are in flight at a time.
  struct Pending {
    asio::cancellation_signal signal;
    std::uint64_t seq = 0;
  };

  template <class Buffer>
  runtime::Task<IoResult> start(Op op, Buffer buffer) {
    auto self = this->shared_from_this();
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(std::error_code, std::size_t)>(
        [self, op, buffer](auto handler) {
          std::uint64_t seq = self->next_seq_.fetch_add(1) + 1;
          // Runs on the task's strand, where its cancellation is emitted too.
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.template emplace<ForwardCancel>(ForwardCancel{self, op, seq});
          asio::dispatch(self->strand_, [self, op, seq, buffer, handler = std::move(handler)]() mutable {
            auto& pending = self->pending_[static_cast<int>(op)];
            pending.seq = seq;
            auto bound = ContinuationHandler<decltype(asio::bind_cancellation_slot(pending.signal.slot(), std::move(handler)))>{
                asio::bind_cancellation_slot(pending.signal.slot(), std::move(handler))};
            if constexpr (std::is_same_v<Buffer, asio::mutable_buffer>) self->stream_.async_read_some(buffer, std::move(bound));
            else self->stream_.async_write_some(buffer, std::move(bound));
          });
        },
        token);
  }

  void close_stream() {
    if (!stream_.is_open()) return;
    if (on_close_ != nullptr) on_close_(stream_);
    std::error_code ignored;
    stream_.close(ignored);
  }

  asio::strand<asio::any_io_executor> strand_;
  Stream stream_;  // strand only
  CloseHook on_close_;
  Pending pending_[2];  // strand only
  std::atomic<std::uint64_t> next_seq_{0};
  std::atomic<bool> closed_{false};
};

// How a transport's records are worded.
struct LinkNames {
  std::string_view target;  // log target
  bool serial;              // "Serial read error" or "Telnet read error"
};

// Moves every chunk read from `link` into `rx` until the stream ends, fails or is closed, then
// drops `rx` (the session sees its channel end). Never changes the transport's open flag: a link
// that died while idle is noticed by the next write.
template <class Stream>
runtime::Task<void> reader_loop(std::shared_ptr<StreamLink<Stream>> link, ChunkSender rx, LinkNames names) {
  std::array<std::uint8_t, kReadChunk> buffer;
  try {
    for (;;) {
      auto [ec, n] = co_await link->read_some(buffer);
      if (ec) {
        // End of stream, our own close and an abort are not errors worth a record.
        if (ec != asio::error::eof && ec != asio::error::operation_aborted && !link->closed()) {
          if (names.serial) LOG_DEBUG(names.target, "Serial read error: {}", ec.message());
          else LOG_DEBUG(names.target, "Telnet read error: {}", ec.message());
        }
        break;
      }
      if (n == 0) break;
      if (!rx.send(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)))) break;
    }
  } catch (const std::exception&) {
    // Aborted: the reader simply ends.
  }
}

// The transport state both links share. Every operation may be called from any task at once.
//
// Rules:
//  - `writer_` is held for one whole write, so bytes of two writes never interleave. close()
//    never takes it: a write stuck on a full tty would otherwise hold close() forever. It shuts
//    the link down instead, which ends the stuck write at once.
//  - `state_` guards the installed link and reader handle; it is never held across a wait.
//  - An open that completes after a close is simply the later of the two: the transport is open.
template <class Stream>
class StreamTransport {
 public:
  using Link = StreamLink<Stream>;

  explicit StreamTransport(LinkNames names) : names_(names) {}
  StreamTransport(const StreamTransport&) = delete;
  StreamTransport& operator=(const StreamTransport&) = delete;
  ~StreamTransport() {
    // Nobody can call us any more: stop the reader and release the device now.
    std::lock_guard lock(state_);
    if (reader_) reader_->abort();
    if (link_) link_->begin_shutdown();
  }

  // Makes `link` the open link: starts its reader over `rx` and marks the transport open.
  // Callers close() first; a link that a concurrent open installed meanwhile is retired here.
  runtime::Task<void> install(std::shared_ptr<Link> link, ChunkSender rx) {
    runtime::TaskHandle reader = runtime::spawn(reader_loop<Stream>(link, std::move(rx), names_));
    std::shared_ptr<Link> old_link;
    std::optional<runtime::TaskHandle> old_reader;
    {
      std::lock_guard lock(state_);
      old_link = std::exchange(link_, std::move(link));
      old_reader = std::exchange(reader_, std::move(reader));
      link_failure_.reset();  // a new link has not failed yet
      connected_.store(true);
    }
    co_await retire(std::move(old_link), std::move(old_reader));
  }

  // Ends the link: afterwards is_open() is false, the reader has stopped (so no chunk follows)
  // and the device is closed. Always completes; never waits for a write. Not a coroutine: the
  // close starts when close() is called, so it happens even if the calling task is aborted
  // before or while it awaits; only the wait ends early then.
  runtime::Task<void> close() {
    std::shared_ptr<Link> link;
    std::optional<runtime::TaskHandle> reader;
    {
      std::lock_guard lock(state_);
      connected_.store(false);
      link = std::exchange(link_, nullptr);
      reader = std::exchange(reader_, std::nullopt);
    }
    return retire(std::move(link), std::move(reader));
  }

  runtime::Task<TransportResult> write(std::span<const std::uint8_t> data) {
    auto guard = co_await writer_.lock();
    std::shared_ptr<Link> link;
    std::optional<runtime::Clock::duration> timeout;
    {
      std::lock_guard lock(state_);
      link = link_;
      timeout = write_timeout_;
    }
    if (!link) co_return std::unexpected(TransportError::not_connected());
    // The deadline shuts the stuck link down, which ends the write below with an error; whichever
    // way this frame ends, the deadline is withdrawn first.
    WriteDeadline deadline{*this, link, timeout};
    if (timeout) deadline.arm(co_await asio::this_coro::executor);
    std::size_t written = 0;
    // A line cut short would run into the next one and corrupt both, so a write that ends with
    // part of its bytes out takes the link down and the session reconnects. That holds however
    // it ends, also when the abort lands between two parts and unwinds this frame.
    CutLineGuard cut_line{*this, link, written, data.size()};
    while (written < data.size()) {
      auto [ec, n] = co_await link->write_some(data.subspan(written));
      written += n;
      if (!ec && n > 0) continue;
      deadline.disarm();
      if (deadline.fired()) co_return std::unexpected(TransportError::connection(timed_out_message(*timeout)));
      // Closed under us by close() or a new open: the transport, not the link, went away.
      if (link->closed()) co_return std::unexpected(TransportError::not_connected());
      if (ec == asio::error::operation_aborted)
        co_return std::unexpected(TransportError::connection(
            fmt::format("write aborted after {} of {} bytes", written, data.size())));
      mark_down(link);
      co_return std::unexpected(TransportError::connection(ec ? ec.message() : "failed to write whole buffer"));
    }
    // Writes go straight to the kernel; there is no user-space buffer to flush. (tcdrain would
    // wait for the UART to empty, which is not what a write promises and would stall the stream.)
    co_return TransportResult{};
  }

  bool is_open() const noexcept { return connected_.load(); }

  void set_write_timeout(std::optional<runtime::Clock::duration> timeout) {
    // A bound beyond any wait is no bound (and must not overflow the deadline's time point).
    if (timeout && *timeout > std::chrono::hours(24 * 365)) timeout.reset();
    std::lock_guard lock(state_);
    write_timeout_ = timeout;
  }
  std::optional<std::string> take_link_failure() {
    std::lock_guard lock(state_);
    return std::exchange(link_failure_, std::nullopt);
  }

 private:
  static std::string timed_out_message(runtime::Clock::duration timeout) {
    return fmt::format("write timed out after {} s: the device stopped reading",
                       std::chrono::duration<double>(timeout).count());
  }

  // The time-out of one write. On expiry (on the deadline service's strand) it marks the link
  // down, notes why, and shuts the link down, which completes the stuck write with an error.
  class WriteDeadline {
   public:
    WriteDeadline(StreamTransport& owner, std::shared_ptr<Link> link, std::optional<runtime::Clock::duration> timeout)
        : owner_(owner), link_(std::move(link)), timeout_(timeout) {}
    WriteDeadline(const WriteDeadline&) = delete;
    WriteDeadline& operator=(const WriteDeadline&) = delete;
    ~WriteDeadline() { disarm(); }

    void arm(const asio::any_io_executor& ex) {
      service_ = &runtime::detail::DeadlineService::of(ex);
      entry_ = std::make_shared<runtime::detail::DeadlineEntry>(runtime::Clock::now() + *timeout_, &WriteDeadline::expire, this);
      service_->add(entry_);
    }
    // After this returns the deadline never fires (an expiry under way has finished).
    void disarm() {
      if (service_ != nullptr && entry_) service_->remove(*entry_);
      service_ = nullptr;
    }
    bool fired() const { return fired_.load(); }

   private:
    static void expire(void* target) noexcept {
      auto* self = static_cast<WriteDeadline*>(target);
      self->fired_.store(true);
      self->owner_.fail_link(self->link_, timed_out_message(*self->timeout_));
    }

    StreamTransport& owner_;
    std::shared_ptr<Link> link_;
    std::optional<runtime::Clock::duration> timeout_;
    runtime::detail::DeadlineService* service_ = nullptr;
    std::shared_ptr<runtime::detail::DeadlineEntry> entry_;
    std::atomic<bool> fired_{false};
  };

  // The link went down by itself: marked down (unless replaced meanwhile), the reason kept for
  // the session, and the stream shut, which ends its pending operations and its reader.
  void fail_link(const std::shared_ptr<Link>& link, std::string reason) {
    LOG_WARN(names_.target, "Taking the link down: {}", reason);
    {
      std::lock_guard lock(state_);
      if (link_ == link) {
        connected_.store(false);
        link_failure_ = std::move(reason);
      }
    }
    link->begin_shutdown();
  }

  // A write failed on `link`: the transport is down unless another link replaced it meanwhile.
  void mark_down(const std::shared_ptr<Link>& link) {
    std::lock_guard lock(state_);
    if (link_ == link) connected_.store(false);
  }

  class CutLineGuard {
   public:
    CutLineGuard(StreamTransport& owner, const std::shared_ptr<Link>& link, const std::size_t& written,
                 std::size_t size)
        : owner_(owner), link_(link), written_(written), size_(size) {}
    CutLineGuard(const CutLineGuard&) = delete;
    CutLineGuard& operator=(const CutLineGuard&) = delete;
    ~CutLineGuard() {
      if (written_ > 0 && written_ < size_) owner_.mark_down(link_);
    }

   private:
    StreamTransport& owner_;
    const std::shared_ptr<Link>& link_;
    const std::size_t& written_;
    std::size_t size_;
  };

  // Not a coroutine until the first wait: the abort and the close start before anything can throw.
  static runtime::Task<void> retire(std::shared_ptr<Link> link, std::optional<runtime::TaskHandle> reader) {
    if (reader) reader->abort();
    if (link) link->begin_shutdown();
    return await_retired(std::move(link), std::move(reader));
  }
  static runtime::Task<void> await_retired(std::shared_ptr<Link> link, std::optional<runtime::TaskHandle> reader) {
    if (link) co_await link->shutdown();
    // The reader ends promptly now (its read was cancelled and the stream is closed); waiting for
    // it guarantees that no chunk arrives after close() returned. A reader closing its own
    // transport must not wait for itself.
    if (reader && !reader->is_current()) co_await reader->join();
  }

  LinkNames names_;
  runtime::AsyncMutex writer_;
  mutable std::mutex state_;
  std::shared_ptr<Link> link_;                // state_
  std::optional<runtime::TaskHandle> reader_;  // state_
  std::optional<runtime::Clock::duration> write_timeout_;  // state_
  std::optional<std::string> link_failure_;                 // state_
  std::atomic<bool> connected_{false};
};

}  // namespace emberlink::grbl::transport::detail
