/*
 * Exercises an in-memory transport, with most calls driven to completion on the test thread by
 * block_on. Written chunks land in a log that is read back whole with sent() or piece by piece
 * through the cursor of take_new_sent(); pushed chunks travel through the stored sender to the
 * receiver that open() hands back. The connected flag, the write error and the stored sender are
 * separate state, so the tests change one and watch the others. The last test runs both directions
 * at once from several threads.
 */
#include "grbl/transport/mock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/block_on.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace {

namespace rt = emberlink::runtime;
using emberlink::grbl::TransportStatus;
using emberlink::grbl::transport::Bytes;
using emberlink::grbl::transport::ChunkReceiver;
using emberlink::grbl::transport::MockInner;
using emberlink::grbl::transport::TransportError;
using emberlink::grbl::transport::TransportResult;
using namespace std::chrono_literals;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Borrows the characters without copying them, so the text must stay alive until whoever takes the
// span is done with it.
std::span<const std::uint8_t> view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TransportResult write(MockInner& mock, std::string_view s) { return rt::block_on(mock.write(view(s))); }

// Opens the mock with a fresh channel and returns the session's end of it.
ChunkReceiver open(MockInner& mock) {
  // EXPECT is used because ASSERT needs a function returning void. The std::move on return is
  // needed too: a structured binding is not moved implicitly.
  auto [tx, rx] = rt::make_channel<Bytes>();
  EXPECT_TRUE(rt::block_on(mock.open(std::move(tx))).has_value());
  return std::move(rx);
}

TEST(MockTransport, FreshMockIsDownAndRefusesWrites) {
  MockInner mock;
  EXPECT_FALSE(mock.is_open());
  EXPECT_EQ(mock.resource_uri(), std::nullopt);
  EXPECT_EQ(mock.status_on_error(), TransportStatus::Error);
  auto r = write(mock, "?");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportError::Kind::NotConnected);
  EXPECT_EQ(r.error().display(), "not connected");
  EXPECT_TRUE(mock.sent().empty());
}

TEST(MockTransport, EveryWriteIsOneChunkAndTheCursorHandsEachOutOnce) {
  MockInner mock;
  auto rx = open(mock);
  EXPECT_TRUE(mock.is_open());
  ASSERT_TRUE(write(mock, "$I\n").has_value());
  ASSERT_TRUE(write(mock, "?").has_value());
  EXPECT_EQ(mock.sent(), (std::vector<Bytes>{bytes("$I\n"), bytes("?")}));

  // Reading with sent() above did not advance the cursor, so both chunks are still new here.
  EXPECT_EQ(mock.take_new_sent(), (std::vector<Bytes>{bytes("$I\n"), bytes("?")}));
  EXPECT_TRUE(mock.take_new_sent().empty());
  ASSERT_TRUE(write(mock, "G0 X1\n").has_value());
  EXPECT_EQ(mock.take_new_sent(), (std::vector<Bytes>{bytes("G0 X1\n")}));

  // Clearing has to rewind the cursor as well. Three chunks were handed out so far; a cursor left
  // at 3 would skip the "!" that becomes entry 0.
  mock.clear_sent();
  EXPECT_TRUE(mock.sent().empty());
  EXPECT_TRUE(mock.take_new_sent().empty());
  ASSERT_TRUE(write(mock, "!").has_value());
  EXPECT_EQ(mock.take_new_sent(), (std::vector<Bytes>{bytes("!")}));
  EXPECT_EQ(mock.sent(), (std::vector<Bytes>{bytes("!")}));

  // The log survives the link going down.
  rt::block_on(mock.close());
  EXPECT_EQ(mock.sent().size(), 1u);
}

TEST(MockTransport, WriteErrorMarksTheLinkDownAndStaysSet) {
  MockInner mock;
  auto rx = open(mock);
  ASSERT_TRUE(write(mock, "a").has_value());
  mock.set_write_error("x");
  auto r = write(mock, "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportError::Kind::Connection);
  EXPECT_EQ(r.error().message, "x");
  EXPECT_EQ(r.error().display(), "connection error: x");
  EXPECT_FALSE(mock.is_open());
  EXPECT_EQ(mock.sent(), (std::vector<Bytes>{bytes("a")}));

  // Link up again, error still set: the same failure.
  mock.set_connected(true);
  r = write(mock, "c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "x");
  EXPECT_FALSE(mock.is_open());

  // Removing the error does not raise the link again: the failed write lowered the flag, so the
  // next one is refused as NotConnected until set_connected(true).
  mock.set_write_error(std::nullopt);
  EXPECT_EQ(write(mock, "d").error().kind, TransportError::Kind::NotConnected);
  mock.set_connected(true);
  EXPECT_TRUE(write(mock, "d").has_value());
  EXPECT_EQ(mock.sent(), (std::vector<Bytes>{bytes("a"), bytes("d")}));
}

TEST(MockTransport, PushReachesOnlyAnOpenLink) {
  MockInner mock;
  mock.push(view("ok\r\n"));  // nobody holds the link: lost
  auto rx = open(mock);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  mock.push(view("ok\r\n"));
  EXPECT_EQ(rx.try_recv(), bytes("ok\r\n"));

  // set_connected only flips the flag; the stored sender still delivers.
  mock.set_connected(false);
  mock.push(view("<Idle>\r\n"));
  EXPECT_EQ(rx.try_recv(), bytes("<Idle>\r\n"));

  rt::block_on(mock.close());
  EXPECT_FALSE(mock.is_open());
  mock.push(view("late"));
  // An empty try_recv() would prove little, since an open channel with nothing in it gives nullopt
  // too, as seen above.
  EXPECT_EQ(rt::block_on(rx.recv(), 2s), std::nullopt);  // the channel ended, nothing after close
}

TEST(MockTransport, ReopeningEndsThePreviousChannel) {
  MockInner mock;
  auto first = open(mock);
  auto second = open(mock);
  EXPECT_EQ(rt::block_on(first.recv(), 2s), std::nullopt);
  mock.push(view("x"));
  EXPECT_EQ(second.try_recv(), bytes("x"));

  // A session that dropped its receiving end: pushes vanish without error.
  { ChunkReceiver gone = std::move(second); }
  mock.push(view("y"));
  EXPECT_TRUE(mock.is_open());
}

// The coroutine takes its own reference to the mock, and each line lives in its frame, so the view
// stays valid while the write is suspended. A refused write ends the writer early and shows up
// later as a short count.
rt::Task<void> write_lines(std::shared_ptr<MockInner> mock, int writer, int count) {
  for (int i = 0; i < count; ++i) {
    std::string line = std::to_string(writer) + ":" + std::to_string(i) + "\n";
    auto r = co_await mock->write(view(line));
    if (!r) co_return;
  }
}

// Writers on the runtime, a reader draining with take_new_sent and a pusher, all at once: every
// chunk is recorded whole, exactly once, each writer's chunks in order.
TEST(MockTransport, ConcurrentUseLosesAndRepeatsNothing) {
  auto mock = std::make_shared<MockInner>();
  auto rx = open(*mock);
  constexpr int kWriters = 4, kLines = 500;
  std::vector<rt::TaskHandle> tasks;
  for (int w = 0; w < kWriters; ++w) tasks.push_back(rt::spawn(write_lines(mock, w, kLines)));
  std::vector<Bytes> taken;
  // It captures by reference and must be joined before an ASSERT can leave the test, because
  // destroying a joinable thread ends the process.
  std::thread pusher([&] {
    for (int i = 0; i < 1000; ++i) mock->push(view("ok\n"));
  });
  auto all_done = [&] {
    for (const auto& t : tasks) {
      if (!t.is_finished()) return false;
    }
    return true;
  };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!all_done() && std::chrono::steady_clock::now() < until) {
    for (auto& c : mock->take_new_sent()) taken.push_back(std::move(c));
  }
  pusher.join();
  // Picks up chunks written between the last pass of the loop and the moment the writers finished.
  for (auto& c : mock->take_new_sent()) taken.push_back(std::move(c));
  ASSERT_TRUE(all_done());

  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kWriters * kLines));
  EXPECT_EQ(taken, mock->sent());
  // The index expected next from each writer: after "2:0\n" from writer 2 only "2:1\n" may follow,
  // whatever the others wrote in between.
  std::vector<int> next(kWriters, 0);
  for (const Bytes& c : taken) {
    std::string s(c.begin(), c.end());
    int w = std::stoi(s.substr(0, s.find(':')));
    EXPECT_EQ(s, std::to_string(w) + ":" + std::to_string(next[static_cast<std::size_t>(w)]++) + "\n");
  }
  std::size_t received = 0;
  while (rx.try_recv()) ++received;
  EXPECT_EQ(received, 1000u);
}

}  // namespace
