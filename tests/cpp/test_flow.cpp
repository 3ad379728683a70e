#include "grbl/flow.hpp"

#include <gtest/gtest.h>

#include "eventually.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <thread>

#include "flow_log_capture.hpp"
#include "log/targets.hpp"
#include "runtime/block_on.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace {

namespace rt = emberlink::runtime;
using emberlink::grbl::flow::FlowControl;
using emberlink::grbl::flow::GrblResponseKind;
using emberlink::grbl::flow::PendingCommand;
using emberlink::log::Level;
using namespace std::chrono_literals;

constexpr int kPending = -1;  // a wait's result while it has not returned

// Runs one wait and publishes its outcome: 0 room / emptied, 1 timed out.
rt::Task<void> space_wait(FlowControl& flow, std::size_t n, rt::Clock::duration timeout, std::atomic<int>& out) {
  out = co_await flow.wait_for_space(n, timeout) ? 1 : 0;
}
rt::Task<void> empty_wait(FlowControl& flow, std::optional<rt::Clock::duration> timeout, std::atomic<int>& out) {
  out = co_await flow.wait_pending_empty(timeout) ? 1 : 0;
}

// Polls (bounded) until `pred` holds.
using emberlink::testing::eventually;

// Joins a task within a bound; a task still running then is aborted (and joined) before the test
// fails, so that no task outlives the FlowControl it waits on.
rt::TaskOutcome join_within(const rt::TaskHandle& task, std::chrono::milliseconds limit = 5s) {
  if (!eventually([&] { return task.is_finished(); }, limit)) {
    task.abort();
    rt::block_on(task.join(), 5s);
    ADD_FAILURE() << "task did not end within " << limit.count() << "ms";
  }
  return rt::block_on(task.join(), 5s);
}

TEST(FlowControl, BufferSizeAndRoom) {
  auto& sink = flow_test::CaptureSink::instance();
  sink.capture(emberlink::log::targets::flow);
  FlowControl flow;
  EXPECT_EQ(flow.rx_buffer_size(), 127u);
  flow.set_rx_buffer_size(0);
  EXPECT_EQ(flow.rx_buffer_size(), 127u);
  flow.set_rx_buffer_size(1024);
  EXPECT_EQ(flow.rx_buffer_size(), 1024u);
  EXPECT_EQ(sink.messages(Level::Info), std::vector<std::string>{"GRBL RX buffer size set to 1024 bytes"});

  FlowControl full;
  full.track_command(120, std::nullopt, "G1 X1");
  EXPECT_FALSE(full.needs_space(7));
  EXPECT_TRUE(full.needs_space(8));
  // A byte count near the top of the range must not wrap around into "fits".
  EXPECT_TRUE(full.needs_space(std::numeric_limits<std::size_t>::max()));
  EXPECT_TRUE(FlowControl().needs_space(128));
  EXPECT_FALSE(FlowControl().needs_space(127));
}

TEST(FlowControl, ReleasesOldestFirstAndNeverUnderflows) {
  FlowControl flow;
  flow.track_command(10, 1, "G1 X1");
  flow.track_command(20, 2, "G1 X2");
  flow.track_command(30, std::nullopt, "$H");
  EXPECT_EQ(flow.buffer_count(), 60u);
  EXPECT_EQ(flow.pending_queue(), (std::vector<PendingCommand>{{1, "G1 X1", 10}, {2, "G1 X2", 20}, {std::nullopt, "$H", 30}}));

  auto first = flow.parse_incoming("ok\r\n");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].command, (PendingCommand{1, "G1 X1", 10}));
  EXPECT_EQ(flow.parse_incoming("error:2\r\n").at(0).kind, GrblResponseKind::Error);
  EXPECT_EQ(flow.pending_queue(), (std::vector<PendingCommand>{{std::nullopt, "$H", 30}}));
  EXPECT_EQ(flow.buffer_count(), 30u);

  flow.parse_incoming("ok\n");
  auto late = flow.parse_incoming("ok\nerror:1\n");
  ASSERT_EQ(late.size(), 2u);
  EXPECT_FALSE(late[0].command.has_value());
  EXPECT_EQ(flow.buffer_count(), 0u);
  EXPECT_TRUE(flow.pending_queue().empty());

  // Saturating accounting: absurd byte counts neither wrap the sum nor drive it below zero.
  flow.track_command(std::numeric_limits<std::size_t>::max(), std::nullopt, "huge");
  flow.track_command(5, std::nullopt, "small");
  EXPECT_EQ(flow.buffer_count(), std::numeric_limits<std::size_t>::max());
  flow.parse_incoming("ok\nok\n");
  EXPECT_EQ(flow.buffer_count(), 0u);
}

TEST(FlowControl, ResetForgetsPendingButKeepsTheSize) {
  FlowControl flow;
  flow.set_rx_buffer_size(200);
  flow.track_command(100, std::nullopt, "G4 P1");
  flow.reset_flow_control();
  EXPECT_EQ(flow.buffer_count(), 0u);
  EXPECT_TRUE(flow.pending_queue().empty());
  EXPECT_EQ(flow.rx_buffer_size(), 200u);
  flow.track_command(100, std::nullopt, "G4 P1");
  flow.reset();
  EXPECT_EQ(flow.buffer_count(), 0u);
  EXPECT_EQ(flow.rx_buffer_size(), 200u);
}

TEST(FlowWaits, ZeroTimeoutAnswersAtOnce) {
  FlowControl flow;
  EXPECT_FALSE(rt::block_on(flow.wait_for_space(10, 0s)));
  EXPECT_FALSE(rt::block_on(flow.wait_pending_empty(0s)));
  EXPECT_FALSE(rt::block_on(flow.wait_pending_empty(std::nullopt)));
  flow.track_command(127, std::nullopt, "G1");
  EXPECT_TRUE(rt::block_on(flow.wait_for_space(1, 0s)));
  EXPECT_TRUE(rt::block_on(flow.wait_for_space(1, -5s)));
  EXPECT_TRUE(rt::block_on(flow.wait_pending_empty(0s)));
  EXPECT_FALSE(rt::block_on(flow.wait_for_space(0, 0s)));
}

TEST(FlowWaits, TimeOutsLeaveNoWaiterBehind) {
  FlowControl flow;
  flow.track_command(127, std::nullopt, "G1");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt::block_on(flow.wait_for_space(1, 30ms)));
  EXPECT_TRUE(rt::block_on(flow.wait_pending_empty(30ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(flow.space_waiter_count(), 0u);
  EXPECT_EQ(flow.empty_waiter_count(), 0u);
  EXPECT_EQ(flow.buffer_count(), 127u);
}

// Framing alone wakes nobody: the session applies the responses first, then flushes.
TEST(FlowWaits, SpaceWaiterWakesOnFlushNotOnFraming) {
  FlowControl flow;
  flow.track_command(100, std::nullopt, "G1 X1");
  flow.track_command(27, std::nullopt, "G1 X2");
  std::atomic<int> result{kPending};
  auto task = rt::spawn(space_wait(flow, 50, 1h, result));
  ASSERT_TRUE(eventually([&] { return flow.space_waiter_count() == 1; }));

  flow.parse_incoming("ok\n");
  // A wake-up takes the waiter off the notifier's list at once: still listed, still waiting.
  EXPECT_EQ(flow.space_waiter_count(), 1u);
  EXPECT_EQ(result.load(), kPending);
  flow.flush_notifications();
  EXPECT_TRUE(join_within(task).ok());
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(flow.space_waiter_count(), 0u);
}

// A wake-up that loses the race with the deadline still counts: at the deadline the wait
// re-tests the room instead of reporting a time-out.
TEST(FlowWaits, DeadlineReTestsTheRoom) {
  FlowControl flow;
  flow.track_command(127, std::nullopt, "G1");
  std::atomic<int> result{kPending};
  // The answer must be framed before the deadline; a second leaves this thread ample time.
  auto task = rt::spawn(space_wait(flow, 1, 1s, result));
  ASSERT_TRUE(eventually([&] { return flow.space_waiter_count() == 1; }));
  flow.parse_incoming("ok\n");  // room, but no notification
  EXPECT_TRUE(join_within(task).ok());
  EXPECT_EQ(result.load(), 0);
}

TEST(FlowWaits, PracticallyInfiniteTimeoutsDoNotWrap) {
  FlowControl flow;
  flow.track_command(127, std::nullopt, "G1");
  std::atomic<int> space{kPending}, empty{kPending};
  auto a = rt::spawn(space_wait(flow, 1, rt::Clock::duration::max(), space));
  auto b = rt::spawn(empty_wait(flow, rt::Clock::duration::max(), empty));
  ASSERT_TRUE(eventually([&] { return flow.space_waiter_count() == 1 && flow.empty_waiter_count() == 1; }));
  // A deadline that wrapped into the past would have fired before one 10 ms ahead does.
  std::atomic<int> probe{kPending};
  join_within(rt::spawn(space_wait(flow, 1, 10ms, probe)));
  EXPECT_EQ(probe.load(), 1);
  EXPECT_EQ(space.load(), kPending);
  EXPECT_EQ(empty.load(), kPending);
  flow.parse_incoming("ok\n");
  flow.flush_notifications();
  join_within(a);
  join_within(b);
  EXPECT_EQ(space.load(), 0);
  EXPECT_EQ(empty.load(), 0);
}

TEST(FlowWaits, PendingEmptyWaitsForTheLastAnswer) {
  FlowControl flow;
  flow.track_command(5, std::nullopt, "A");
  flow.track_command(5, std::nullopt, "B");
  std::atomic<int> result{kPending};
  auto task = rt::spawn(empty_wait(flow, std::nullopt, result));
  ASSERT_TRUE(eventually([&] { return flow.empty_waiter_count() == 1; }));
  flow.parse_incoming("ok\n");
  flow.flush_notifications();
  EXPECT_EQ(flow.empty_waiter_count(), 1u);  // not woken: one answer is still due
  EXPECT_EQ(result.load(), kPending);
  flow.parse_incoming("ok\n");
  flow.flush_notifications();
  join_within(task);
  EXPECT_EQ(result.load(), 0);
}

TEST(FlowWaits, ResetEndsBothWaits) {
  FlowControl flow;
  flow.track_command(127, std::nullopt, "G1");
  std::atomic<int> empty{kPending}, space{kPending};
  auto a = rt::spawn(empty_wait(flow, std::nullopt, empty));
  auto b = rt::spawn(space_wait(flow, 10, 1h, space));
  ASSERT_TRUE(eventually([&] { return flow.empty_waiter_count() == 1 && flow.space_waiter_count() == 1; }));
  flow.reset_flow_control();
  join_within(a);
  join_within(b);
  EXPECT_EQ(empty.load(), 0);
  EXPECT_EQ(space.load(), 0);
}

TEST(FlowWaits, AbortEndsTheWaitAndRemovesTheWaiter) {
  FlowControl flow;
  flow.track_command(127, std::nullopt, "G1");
  std::atomic<int> space{kPending}, empty{kPending}, timed{kPending};
  auto a = rt::spawn(space_wait(flow, 1, 1h, space));
  auto b = rt::spawn(empty_wait(flow, std::nullopt, empty));
  auto c = rt::spawn(empty_wait(flow, 1h, timed));
  ASSERT_TRUE(eventually([&] { return flow.space_waiter_count() == 1 && flow.empty_waiter_count() == 2; }));
  a.abort();
  b.abort();
  c.abort();
  for (const auto& t : {a, b, c}) EXPECT_EQ(join_within(t, 2s).kind, rt::TaskOutcome::Kind::Aborted);
  EXPECT_EQ(space.load(), kPending);
  EXPECT_EQ(empty.load(), kPending);
  EXPECT_EQ(flow.space_waiter_count(), 0u);
  EXPECT_EQ(flow.empty_waiter_count(), 0u);

  // The notifiers still serve later waiters.
  auto d = rt::spawn(space_wait(flow, 1, 1h, space));
  ASSERT_TRUE(eventually([&] { return flow.space_waiter_count() == 1; }));
  flow.parse_incoming("ok\n");
  flow.flush_notifications();
  join_within(d);
  EXPECT_EQ(space.load(), 0);
}

// The answer is framed after a waiter's first test and before it registers, and no flush follows
// yet: no wake-up exists, so only the re-test after registering can see the room. Without it the
// waiter would sleep until the next flush.
TEST(FlowWaits, AnswerInTheGapBeforeRegisteringIsSeen) {
  for (bool space_wait_kind : {true, false}) {
    SCOPED_TRACE(space_wait_kind ? "wait_for_space" : "wait_pending_empty");
    FlowControl flow;
    flow.track_command(127, std::nullopt, "G1");
    std::atomic<int> gaps{0};
    flow.set_wait_gap_hook([&] {
      if (gaps++ == 0) flow.parse_incoming("ok\n");
    });
    std::atomic<int> result{kPending};
    auto task = rt::spawn(space_wait_kind ? space_wait(flow, 1, 1h, result) : empty_wait(flow, 1h, result));
    bool ended = eventually([&] { return task.is_finished(); }, 2s);
    flow.flush_notifications();  // lets a waiter that missed the answer go, so the test can end
    join_within(task);
    EXPECT_TRUE(ended) << "the waiter slept through an answer framed before it registered";
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(gaps.load(), 1);
  }
}

// The answer lands at a random moment around the waiters' first tests, prepares and waits. The
// flush stores one wake-up for a waiter that registers after it; with several waiters only one can
// take it, and the others must see the room through their re-test after registering. A wake-up
// lost in that gap leaves a waiter parked until its one-hour deadline.
TEST(FlowWaits, AnswerRacingTheWaitersIsNeverLost) {
  constexpr int kWaiters = 6;
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    FlowControl flow;
    flow.track_command(127, std::nullopt, "G1");
    std::vector<std::atomic<int>> results(2 * kWaiters);
    std::vector<rt::TaskHandle> tasks;
    for (int i = 0; i < kWaiters; ++i) {
      results[2 * i] = kPending;
      results[2 * i + 1] = kPending;
      tasks.push_back(rt::spawn(space_wait(flow, 1, 1h, results[2 * i])));
      tasks.push_back(rt::spawn(empty_wait(flow, i % 2 ? std::optional(1h) : std::nullopt, results[2 * i + 1])));
    }
    for (unsigned spin = rng() % 40000; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    flow.parse_incoming("ok\r\n");
    flow.flush_notifications();
    for (const auto& t : tasks) join_within(t, 2s);
    for (const auto& r : results) ASSERT_EQ(r.load(), 0) << "round " << round;
  }
}

// Writers on the runtime stream lines as the room allows while another thread plays the
// controller; the count never exceeds the buffer and every line is answered.
TEST(FlowWaits, StreamingAgainstAnAnsweringThread) {
  FlowControl flow;
  constexpr int kLines = 2000;
  std::atomic<int> written{0};
  std::atomic<bool> overflow{false};
  auto writer = rt::spawn([](FlowControl& f, std::atomic<int>& count, std::atomic<bool>& over) -> rt::Task<void> {
    for (int i = 0; i < kLines; ++i) {
      std::size_t bytes = 10 + static_cast<std::size_t>(i % 30);
      if (co_await f.wait_for_space(bytes, 10s)) co_return;
      f.track_command(bytes, i, "G1");
      if (f.buffer_count() > f.rx_buffer_size()) over = true;
      ++count;
    }
  }(flow, written, overflow));
  int answered = 0;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (answered < kLines && std::chrono::steady_clock::now() < until) {
    if (flow.pending_queue().empty()) {
      std::this_thread::yield();
      continue;
    }
    for (const auto& r : flow.parse_incoming(answered % 7 == 0 ? "error:1\r\n" : "ok\r\n")) {
      if (r.kind != GrblResponseKind::Line) ++answered;
    }
    flow.flush_notifications();
  }
  join_within(writer);
  EXPECT_EQ(written.load(), kLines);
  EXPECT_EQ(answered, kLines);
  EXPECT_FALSE(overflow.load());
  EXPECT_EQ(flow.buffer_count(), 0u);
}

}  // namespace
