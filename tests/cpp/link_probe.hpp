// Test helpers around a transport's receive channel and its writes, driven from a test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grbl/transport/transport.hpp"
#include "runtime/block_on.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"

namespace emberlink::testing {

using grbl::transport::Bytes;
using grbl::transport::ChunkReceiver;
using grbl::transport::TransportError;
using grbl::transport::TransportResult;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// One receive with a bound: no value when nothing came in time; an empty optional inside when
// the channel ended.
inline std::optional<std::optional<Bytes>> next_chunk(ChunkReceiver& rx,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return runtime::block_on(runtime::with_timeout(rx.recv(), limit), limit + std::chrono::seconds(5));
}

// Receives until `count` bytes came, the channel ended or `limit` passed.
struct Received {
  std::string bytes;
  std::vector<std::size_t> chunk_sizes;
  bool ended = false;
};
inline Received receive(ChunkReceiver& rx, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  Received out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.bytes.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto chunk = next_chunk(rx, left);
    if (!chunk) break;
    if (!*chunk) {
      out.ended = true;
      break;
    }
    out.chunk_sizes.push_back((*chunk)->size());
    out.bytes += text_of(**chunk);
  }
  return out;
}

// True when the channel ends within `limit` (chunks still queued are skipped).
inline bool channel_ends(ChunkReceiver& rx, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto chunk = next_chunk(rx, left);
    if (!chunk) return false;
    if (!*chunk) return true;
  }
}

template <class T>
TransportResult write_text(T& transport, std::string_view text) {
  Bytes data = bytes_of(text);
  return runtime::block_on(transport.write(std::span<const std::uint8_t>(data)));
}

template <class T>
TransportResult write_bytes(T& transport, const Bytes& data) {
  return runtime::block_on(transport.write(std::span<const std::uint8_t>(data)));
}

template <class T>
TransportResult open_with(T& transport, grbl::transport::ChunkSender tx) {
  return runtime::block_on(transport.open(std::move(tx)));
}

// Opens `transport` over a fresh channel whose receiving end replaces `rx`; fails the test when
// the open fails or leaves the transport closed.
template <class T>
void open_into(T& transport, ChunkReceiver& rx) {
  auto [tx, r] = runtime::make_channel<Bytes>();
  rx = std::move(r);
  auto result = open_with(transport, std::move(tx));
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(transport.is_open());
}

template <class T>
void close(T& transport, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  runtime::block_on(transport.close(), limit);
}

}  // namespace emberlink::testing
