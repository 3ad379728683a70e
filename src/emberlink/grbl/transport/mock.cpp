#include "grbl/transport/mock.hpp"

#include <utility>

#include "compat/expected.hpp"

namespace emberlink::grbl::transport {

runtime::Task<TransportResult> MockInner::open(ChunkSender rx) {
  std::optional<ChunkSender> previous;
  {
    std::lock_guard lock(rx_mutex_);
    previous = std::exchange(rx_, std::move(rx));
  }
  // `previous` goes out of scope here, outside the lock: closing its channel wakes its receiver.
  connected_.store(true, std::memory_order_release);
  co_return TransportResult{};
}

runtime::Task<void> MockInner::close() {
  connected_.store(false, std::memory_order_release);
  std::optional<ChunkSender> taken;
  {
    std::lock_guard lock(rx_mutex_);
    taken = std::exchange(rx_, std::nullopt);
  }
  co_return;
}

runtime::Task<TransportResult> MockInner::write(std::span<const std::uint8_t> data) {
  if (!connected_.load(std::memory_order_acquire)) co_return emberlink::unexpected(TransportError::not_connected());
  std::optional<std::string> failure;
  {
    std::lock_guard lock(error_mutex_);
    failure = write_error_;
  }
  if (failure) {
    connected_.store(false, std::memory_order_release);
    co_return emberlink::unexpected(TransportError::connection(std::move(*failure)));
  }
  record(data);
  co_return TransportResult{};
}

void MockInner::record(std::span<const std::uint8_t> data) {
  Bytes chunk(data.begin(), data.end());
  std::lock_guard lock(sent_mutex_);
  sent_.chunks.push_back(std::move(chunk));
}

void MockInner::push(std::span<const std::uint8_t> data) {
  Bytes chunk(data.begin(), data.end());
  // Sent under the lock so that a push racing with close() lands either before the close took the
  // sender or not at all. A send only queues the chunk and posts the receiver's wake-up to the
  // receiver's own executor; nothing runs here while the lock is held.
  std::lock_guard lock(rx_mutex_);
  if (rx_ && !rx_->is_closed()) rx_->send(std::move(chunk));
}

std::vector<Bytes> MockInner::sent() const {
  std::lock_guard lock(sent_mutex_);
  return sent_.chunks;
}

std::vector<Bytes> MockInner::take_new_sent() {
  std::lock_guard lock(sent_mutex_);
  std::vector<Bytes> fresh(sent_.chunks.begin() + static_cast<std::ptrdiff_t>(sent_.cursor), sent_.chunks.end());
  sent_.cursor = sent_.chunks.size();
  return fresh;
}

void MockInner::clear_sent() {
  std::vector<Bytes> dropped;
  {
    std::lock_guard lock(sent_mutex_);
    dropped.swap(sent_.chunks);
    sent_.cursor = 0;
  }
}

void MockInner::set_write_error(std::optional<std::string> message) {
  std::lock_guard lock(error_mutex_);
  write_error_ = std::move(message);
}

}  // namespace emberlink::grbl::transport
