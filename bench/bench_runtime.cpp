// The cost of the runtime's primitives: the uncontended paths a streamed line goes through
// (notify/wait, lock/unlock, send/recv inside one task) and the cross-task round trips that
// include a real suspension, a wake-up and a hop between workers.
//
// Each benchmark runs its whole loop inside one task (block_on hands the State over), so the
// figures are per iteration on a worker, without block_on's thread hand-off. Real time is used
// because the measuring thread itself only waits.
#include <benchmark/benchmark.h>

#include <chrono>

#include "runtime/block_on.hpp"
#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notifier.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace {

namespace rt = emberlink::runtime;
using namespace std::chrono_literals;

template <class Loop>
void run_in_task(benchmark::State& state, Loop loop) {
  rt::block_on(loop(state), 120s);
}

// notify + wait on the stored permit: the waiter never suspends.
void BM_NotifierNotifyWait(benchmark::State& state) {
  run_in_task(state, [](benchmark::State& s) -> rt::Task<void> {
    rt::Notifier n;
    for (auto _ : s) {
      n.notify_waiters_and_store_one();
      co_await n.wait();
    }
  });
}
BENCHMARK(BM_NotifierNotifyWait)->UseRealTime();

// The flow controller's pattern with nothing to wait for: prepare, re-test, drop.
void BM_NotifierPrepareRetest(benchmark::State& state) {
  run_in_task(state, [](benchmark::State& s) -> rt::Task<void> {
    rt::Notifier n;
    for (auto _ : s) {
      auto w = n.prepare();
      benchmark::DoNotOptimize(w);
    }
    co_return;
  });
}
BENCHMARK(BM_NotifierPrepareRetest)->UseRealTime();

void BM_MutexLockUnlock(benchmark::State& state) {
  run_in_task(state, [](benchmark::State& s) -> rt::Task<void> {
    rt::AsyncMutex m;
    for (auto _ : s) {
      auto g = co_await m.lock();
      benchmark::DoNotOptimize(g);
    }
  });
}
BENCHMARK(BM_MutexLockUnlock)->UseRealTime();

void BM_ChannelSendRecv(benchmark::State& state) {
  run_in_task(state, [](benchmark::State& s) -> rt::Task<void> {
    auto [tx, rx] = rt::make_channel<int>();
    int i = 0;
    for (auto _ : s) {
      tx.send(i++);
      benchmark::DoNotOptimize(co_await rx.recv());
    }
  });
}
BENCHMARK(BM_ChannelSendRecv)->UseRealTime();

// Two tasks bounce a value through two channels: every iteration is two suspensions, two
// wake-ups posted to the other task's strand.
void BM_ChannelPingPong(benchmark::State& state) {
  auto [to_echo, echo_rx] = rt::make_channel<int>();
  auto [to_main, main_rx] = rt::make_channel<int>();
  rt::TaskHandle echo = rt::spawn([](rt::Receiver<int> rx, rt::Sender<int> tx) -> rt::Task<void> {
    while (auto v = co_await rx.recv()) tx.send(*v);
  }(std::move(echo_rx), std::move(to_main)));
  run_in_task(state, [&](benchmark::State& s) -> rt::Task<void> {
    int i = 0;
    for (auto _ : s) {
      to_echo.send(i++);
      benchmark::DoNotOptimize(co_await main_rx.recv());
    }
  });
  to_echo.reset();
  rt::block_on(echo.join(), 10s);
}
BENCHMARK(BM_ChannelPingPong)->UseRealTime();

// The same round trip through two notifiers with the prepare, re-test, wait pattern.
void BM_NotifierPingPong(benchmark::State& state) {
  struct Shared {
    std::atomic<long> turn{0};
    rt::Notifier changed;
  } sh;
  auto wait_turn = [](Shared& sh, long want) -> rt::Task<bool> {
    for (;;) {
      long t = sh.turn.load();
      if (t < 0) co_return false;
      if (t == want) co_return true;
      auto w = sh.changed.prepare();
      t = sh.turn.load();
      if (t < 0) co_return false;
      if (t == want) co_return true;
      co_await w.wait();
    }
  };
  rt::TaskHandle other = rt::spawn([](Shared& sh, auto wait_turn) -> rt::Task<void> {
    for (long next = 1;; next += 2) {
      if (!co_await wait_turn(sh, next)) co_return;
      sh.turn.store(next + 1);
      sh.changed.notify_waiters_and_store_one();
    }
  }(sh, wait_turn));
  run_in_task(state, [&](benchmark::State& s) -> rt::Task<void> {
    long next = 0;
    for (auto _ : s) {
      co_await wait_turn(sh, next);
      sh.turn.store(next + 1);
      sh.changed.notify_waiters_and_store_one();
      next += 2;
    }
    co_await wait_turn(sh, next);
  });
  sh.turn.store(-1);
  sh.changed.notify_waiters_and_store_one();
  rt::block_on(other.join(), 10s);
}
BENCHMARK(BM_NotifierPingPong)->UseRealTime();

void BM_SpawnJoin(benchmark::State& state) {
  run_in_task(state, [](benchmark::State& s) -> rt::Task<void> {
    for (auto _ : s) {
      auto h = rt::spawn([]() -> rt::Task<void> { co_return; }());
      co_await h.join();
    }
  });
}
BENCHMARK(BM_SpawnJoin)->UseRealTime();

// What a bounded wait costs when the event is already there.
void BM_WithTimeoutReady(benchmark::State& state) {
  run_in_task(state, [](benchmark::State& s) -> rt::Task<void> {
    rt::Notifier n;
    for (auto _ : s) {
      n.notify_one();
      benchmark::DoNotOptimize(co_await rt::with_timeout(n.wait(), 1s));
    }
  });
}
BENCHMARK(BM_WithTimeoutReady)->UseRealTime();

}  // namespace
