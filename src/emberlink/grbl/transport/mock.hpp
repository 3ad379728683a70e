// The in-memory transport: a test or a device emulator plays the controller. Bytes pushed in reach
// the session as received chunks; every write the session makes is recorded as one chunk.
//
// Shared (std::shared_ptr) between the Python MockTransport object and every session built over it.
// Any thread or task may call anything at any time. The sent log, the receive sender and the write
// error each have their own lock, and no operation holds two of them at once; the connected flag
// is a lone atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grbl/transport/transport.hpp"

namespace emberlink::grbl::transport {

class MockInner final : public Transport {
 public:
  MockInner() = default;
  MockInner(const MockInner&) = delete;
  MockInner& operator=(const MockInner&) = delete;

  // --- Transport ---
  // Stores rx (dropping, and so closing, any earlier one) and marks the link up. Never fails.
  runtime::Task<TransportResult> open(ChunkSender rx) override;
  // Marks the link down and drops rx, so the session's receiver sees the channel end.
  runtime::Task<void> close() override;
  // NotConnected while down; with a write error set, marks the link down and fails with it (the
  // error stays set); otherwise records a copy of `data` as one chunk.
  runtime::Task<TransportResult> write(std::span<const std::uint8_t> data) override;
  bool is_open() const override { return connected_.load(std::memory_order_acquire); }
  std::optional<std::string> resource_uri() const override { return std::nullopt; }
  TransportStatus status_on_error() const override { return TransportStatus::Error; }

  // --- the controller's side ---
  // Delivers `data` as one chunk to the session that opened the link; dropped silently when no
  // session holds it open (never opened, closed, or its receiving end is gone).
  void push(std::span<const std::uint8_t> data);
  // Every chunk written so far, in write order.
  std::vector<Bytes> sent() const;
  // The chunks written since the previous call (or the last clear_sent), then moves the cursor to
  // the end: each chunk is handed out exactly once.
  std::vector<Bytes> take_new_sent();
  // Empties the log and resets the cursor.
  void clear_sent();
  // Replaces the stored write error; none clears it.
  void set_write_error(std::optional<std::string> message);
  // Only stores the flag: sends nothing and leaves the receive sender alone.
  void set_connected(bool connected) { connected_.store(connected, std::memory_order_release); }

 private:
  struct SentLog {
    std::vector<Bytes> chunks;
    std::size_t cursor = 0;  // chunks[0, cursor) were handed out by take_new_sent
  };

  void record(std::span<const std::uint8_t> data);

  mutable std::mutex sent_mutex_;
  SentLog sent_;
  std::mutex rx_mutex_;
  std::optional<ChunkSender> rx_;
  std::mutex error_mutex_;
  std::optional<std::string> write_error_;
  std::atomic<bool> connected_{false};
};

}  // namespace emberlink::grbl::transport
