#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include "eventually.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/block_on.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

using namespace emberlink::runtime;
using namespace std::chrono_literals;

namespace {

using emberlink::testing::eventually;

// Finishes only when the channel is closed and emptied, so a sender still alive keeps it waiting.
// It holds a reference, so rx must outlive the task.
Task<std::vector<int>> drain(Receiver<int>& rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

}  // namespace

TEST(RuntimeChannel, DeliversInOrderAndEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> copy = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(copy.send(2));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.size(), 1u);
  tx.reset();
  EXPECT_FALSE(rx.is_closed());  // one sender is left
  EXPECT_TRUE(copy.send(3));
  { Sender<int> gone = std::move(copy); }
  EXPECT_TRUE(rx.is_closed());
  // Queued values still arrive after the close, then the end.
  EXPECT_EQ(block_on(drain(rx), 5s), (std::vector<int>{2, 3}));
  EXPECT_EQ(block_on(rx.recv(), 5s), std::nullopt);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(RuntimeChannel, LastSenderDropWakesAWaitingReceiver) {
  auto [tx, rx] = make_channel<int>();
  // The lambda captures nothing and takes rx as a parameter, because parameters live in the
  // coroutine frame while captures would die with the temporary lambda.
  TaskHandle t = spawn([](Receiver<int>& rx) -> Task<void> { EXPECT_EQ(co_await rx.recv(), std::nullopt); }(rx));
  // Makes sure the receiver is parked first; otherwise it might simply find the channel closed and
  // no wake-up would be tested.
  ASSERT_TRUE(eventually([&] { return rx.waiter_count() == 1; }));
  std::thread([tx = std::move(tx)]() mutable { tx.reset(); }).join();
  EXPECT_TRUE(block_on(t.join(), 5s).ok());
}

TEST(RuntimeChannel, ReceiverDropOrCloseRefusesSends) {
  {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(1);
    EXPECT_TRUE(tx.send(value));
    // One reference is the local variable, the other is the queued copy.
    EXPECT_EQ(value.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(value.use_count(), 1);  // what was queued is discarded with the receiver
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(value));
    EXPECT_EQ(value.use_count(), 1);  // a refused value is dropped, not kept
  }
  {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(tx.send(1));
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(block_on(drain(rx), 5s), std::vector<int>{1});  // close keeps what was queued
  }
  {
    // Default-made ends belong to no channel and behave as closed.
    Sender<int> none;
    Receiver<int> nothing;
    EXPECT_TRUE(none.is_closed());
    EXPECT_FALSE(none.send(1));
    EXPECT_TRUE(nothing.is_closed());
    EXPECT_EQ(block_on(nothing.recv(), 5s), std::nullopt);
  }
}

TEST(RuntimeChannel, ManyProducersOneConsumer) {
  auto [tx, rx] = make_channel<int>();
  constexpr int kThreads = 4, kEach = 5000;
  TaskHandle consumer;
  std::vector<int> got;
  consumer = spawn([](Receiver<int>& rx, std::vector<int>& got) -> Task<void> {
    got = co_await drain(rx);
  }(rx, got));
  std::vector<std::thread> producers;
  for (int p = 0; p < kThreads; ++p)
    producers.emplace_back([tx = tx, p]() {
      // The value encodes its producer: with kEach 5000, 12345 divides to producer 2, and its
      // remainder 2345 is the position in that producer's sequence.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i));
    });
  // The threads hold their own copies. Without this reset the original sender would keep the
  // channel open and the consumer would never end.
  tx.reset();
  for (auto& p : producers) p.join();
  ASSERT_TRUE(block_on(consumer.join(), 30s).ok());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each producer's values arrive in its own order.
  std::vector<int> last(kThreads, -1);
  for (int v : got) {
    int p = v / kEach;
    EXPECT_GT(v, last[p]);
    last[p] = v;
  }
}

TEST(RuntimeChannel, AbortedReceiveEndsPromptlyAndLosesNoValue) {
  auto [tx, rx] = make_channel<std::string>();
  TaskHandle t = spawn([](Receiver<std::string>& rx) -> Task<void> { co_await rx.recv(); }(rx));
  ASSERT_TRUE(eventually([&] { return !t.is_finished(); }));
  ASSERT_TRUE(eventually([&] { return rx.waiter_count() == 1; }));
  t.abort();
  EXPECT_EQ(block_on(t.join(), 5s).kind, TaskOutcome::Kind::Aborted);
  EXPECT_EQ(rx.waiter_count(), 0u);
  // The receiver is no longer registered: a send must not wake the gone task, and the value
  // waits for the next receive.
  EXPECT_TRUE(tx.send("kept"));
  EXPECT_EQ(rx.try_recv(), "kept");

  // Racing aborts and sends: every value is received exactly once.
  int next = 0;
  std::vector<int> got;
  auto [itx, irx] = make_channel<int>();
  for (int round = 0; round < 300; ++round) {
    TaskHandle r = spawn([](Receiver<int>& rx, std::vector<int>& got) -> Task<void> {
      for (;;) {
        auto v = co_await rx.recv();
        if (!v) co_return;
        got.push_back(*v);
      }
    }(irx, got));
    // n is a copy of next, since next is advanced below while this thread may still be reading its
    // start value.
    std::thread sender([&, n = next] {
      for (int i = 0; i < 3; ++i) itx.send(n + i);
    });
    next += 3;
    r.abort();
    sender.join();
    // Joining before the next round keeps a single receiver at work and lets got be used without a
    // lock.
    block_on(r.join(), 5s);
  }
  while (auto v = irx.try_recv()) got.push_back(*v);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(next));
  // The senders ran one after another, so position i must hold i; a lost, repeated or reordered
  // value breaks this.
  for (int i = 0; i < next; ++i) EXPECT_EQ(got[i], i);
}

// A send on the receiver's own loop while it waits is consumed there and then; sends from
// elsewhere are queued and reach the same consumer through the receiving task. Either way each
// value meets the consumer once and in order, on the receiver's thread, and never once the
// receiving task has ended.
TEST(RuntimeChannel, InlineConsumerTakesSendsOnTheReceiversLoopInOrder) {
  auto [tx, rx] = make_channel<int>();
  struct Log {
    std::mutex mutex;
    std::vector<std::pair<int, bool>> values;  // value, taken inline; guarded by mutex
    std::vector<std::pair<int, bool>> copy() {
      std::lock_guard g(mutex);
      return values;
    }
  };
  auto consumed = std::make_shared<Log>();
  auto receiving = std::make_shared<std::atomic<bool>>(false);
  const std::size_t loop = 0;
  auto consume = [consumed, receiving](int& v) {
    std::lock_guard g(consumed->mutex);
    consumed->values.emplace_back(v, !receiving->load());
  };
  rx.deliver_inline(loop, consume);
  TaskHandle receiver = spawn_on(global_runtime(), loop,
                                 [](Receiver<int> rx, std::function<void(int&)> consume,
                                    std::shared_ptr<std::atomic<bool>> receiving) -> Task<void> {
                                   while (auto v = co_await rx.recv()) {
                                     receiving->store(true);
                                     consume(*v);
                                     receiving->store(false);
                                   }
                                 }(std::move(rx), consume, receiving));
  ASSERT_TRUE(eventually([&] { return receiver.join_waiter_count() == 0 && !receiver.is_finished(); }));
  // Sent from the receiver's loop: consumed inline once the receiver is parked.
  block_on(spawn_on(global_runtime(), loop, [](Sender<int> tx) -> Task<void> {
             co_await sleep_for(20ms);  // the receiver is parked by now
             tx.send(1);
             tx.send(2);
           }(tx)).join());
  // Sent from this thread: queued for the receiving task.
  tx.send(3);
  ASSERT_TRUE(eventually([&] { return consumed->copy().size() == 3; }));
  EXPECT_EQ(consumed->copy(), (std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {3, false}}));
  receiver.abort();
  block_on(receiver.join());
  block_on(spawn_on(global_runtime(), loop, [](Sender<int> tx) -> Task<void> {
             tx.send(4);  // the receiver is gone: refused, and the consumer is not called
             co_return;
           }(tx)).join());
  EXPECT_EQ(consumed->copy().size(), 3u);
}
