// Feed hold and resume, overrides and jog cancel: realtime bytes, the hold flag and the status.
#include "grbl/session/ops/ops.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <array>
#include <deque>

#include "ops_rig.hpp"
#include "session_test_view.hpp"

namespace {

using namespace emberlink::testing;
using Strings = std::vector<std::string>;

TEST(OpsHold, BytesStatusAndEventsWithoutAJob) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  ASSERT_EQ(rig.core->state().status, types::DeviceStatus::Idle);
  struct Step {
    bool hold;
    const char* byte;
    types::DeviceStatus status;
    bool reported;
  };
  const Step steps[] = {
      {true, "!", types::DeviceStatus::Hold, true},
      {true, "!", types::DeviceStatus::Hold, false},  // written again, but nothing changed
      {false, "~", types::DeviceStatus::Idle, true},
      {false, "~", types::DeviceStatus::Idle, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.byte);
    rig.mark();
    const std::size_t states = rig.events->states().size();
    auto result = run(ops::set_hold(rig.core, s.hold));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(rig.written(), Strings{s.byte});  // one byte, no line terminator
    EXPECT_EQ(internals(rig.core).hold(), s.hold);
    EXPECT_EQ(rig.core->state().status, s.status);
    auto after = rig.events->states();
    if (!s.reported) {
      ASSERT_EQ(after.size(), states);
      continue;
    }
    // The hold shows at once, then again once the report says the machine stopped (Hold:0).
    ASSERT_GT(after.size(), states);
    EXPECT_EQ(after.back().status, s.status);
  }
  EXPECT_TRUE(rig.core->pending_commands().empty());
}

TEST(OpsHold, ResumeDuringAJobShowsRunAndKeepsItsCancelMark) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  internals(rig.core).set_job_running(true);
  internals(rig.core).set_cancelled(true);
  ASSERT_TRUE(run(ops::set_hold(rig.core, true)));
  EXPECT_EQ(rig.core->state().status, types::DeviceStatus::Hold);
  ASSERT_TRUE(run(ops::set_hold(rig.core, false)));
  EXPECT_EQ(rig.core->state().status, types::DeviceStatus::Run);
  EXPECT_TRUE(internals(rig.core).cancelled());  // the job still runs: its cancel stands
  EXPECT_EQ(rig.events->states().back().status, types::DeviceStatus::Run);

  // Without a job (and without a job task) the mark of an ended job is cleared.
  internals(rig.core).set_job_running(false);
  ASSERT_TRUE(run(ops::set_hold(rig.core, false)));
  EXPECT_FALSE(internals(rig.core).cancelled());
  EXPECT_EQ(rig.core->state().status, types::DeviceStatus::Idle);
  EXPECT_EQ(rig.written(), (Strings{"!", "~", "~"}));
}

TEST(OpsHold, AFailedWriteKeepsTheFlagAndTheStatus) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  // The first poll after CONNECTED must have been answered and applied: a report that lands
  // after the flag is stored shows HOLD by itself, which is not what this test is about.
  ASSERT_TRUE(eventually([&] {
    const std::size_t queries = rig.controller.count("?");
    return queries >= 2 && internals(rig.core).response_count() >= queries + 1;  // + the answer to $I
  }));
  rig.controller.fail_next_line("link dropped");
  auto result = run(ops::set_hold(rig.core, true));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), session::SessionError::connection("link dropped"));
  EXPECT_TRUE(internals(rig.core).hold());  // stored before the write
  EXPECT_EQ(rig.core->state().status, types::DeviceStatus::Idle);
}

// --- overrides -----------------------------------------------------------------------------------

// What GRBL 1.1 does with the override bytes, to check the sequences against: relative steps
// clamped to 10..200 % (feed, spindle), absolute values (rapid).
struct Overrides {
  int feed = 100, rapid = 100, spindle = 100;
  void apply(unsigned char b) {
    auto step = [](int& v, int d) { v = std::clamp(v + d, 10, 200); };
    switch (b) {
      case 0x90: feed = 100; break;
      case 0x91: step(feed, 10); break;
      case 0x92: step(feed, -10); break;
      case 0x93: step(feed, 1); break;
      case 0x94: step(feed, -1); break;
      case 0x95: rapid = 100; break;
      case 0x96: rapid = 50; break;
      case 0x97: rapid = 25; break;
      case 0x99: spindle = 100; break;
      case 0x9A: step(spindle, 10); break;
      case 0x9B: step(spindle, -10); break;
      case 0x9C: step(spindle, 1); break;
      case 0x9D: step(spindle, -1); break;
      default: ADD_FAILURE() << "not an override byte: " << int(b);
    }
  }
};

// The fewest relative steps GRBL needs from 100 % to each value, found by a breadth-first search
// over its clamped steps.
std::array<int, 201> fewest_steps() {
  std::array<int, 201> dist;
  dist.fill(-1);
  std::deque<int> queue{100};
  dist[100] = 0;
  while (!queue.empty()) {
    int v = queue.front();
    queue.pop_front();
    for (int d : {10, -10, 1, -1}) {
      int n = std::clamp(v + d, 10, 200);
      if (dist[n] < 0) {
        dist[n] = dist[v] + 1;
        queue.push_back(n);
      }
    }
  }
  return dist;
}

TEST(OpsOverrides, EveryReachableValueInTheFewestBytes) {
  const auto fewest = fewest_steps();
  for (int target = 10; target <= 200; ++target) {
    SCOPED_TRACE(target);
    for (bool spindle : {false, true}) {
      ops::OverrideTargets t;
      (spindle ? t.spindle : t.feed) = target;
      auto bytes = ops::override_bytes(t);
      ASSERT_TRUE(bytes);
      // Start from somewhere else: the reset byte must come first and make it not matter.
      Overrides o{37, 100, 163};
      for (char b : *bytes) o.apply(static_cast<unsigned char>(b));
      EXPECT_EQ(spindle ? o.spindle : o.feed, target);
      EXPECT_EQ(spindle ? o.feed : o.spindle, spindle ? 37 : 163);  // the other one is left alone
      EXPECT_EQ(static_cast<int>(bytes->size()), 1 + fewest[target]);
      EXPECT_EQ(static_cast<unsigned char>(bytes->front()), spindle ? 0x99 : 0x90);
    }
  }
}

TEST(OpsOverrides, SequencesAndRefusals) {
  struct Row {
    ops::OverrideTargets targets;
    std::string want;
  };
  const Row rows[] = {
      {{}, ""},
      {{100, std::nullopt, std::nullopt}, "\x90"},
      {{109, std::nullopt, std::nullopt}, "\x90\x91\x94"},
      {{std::nullopt, 25, std::nullopt}, "\x97"},
      {{std::nullopt, 50, std::nullopt}, "\x96"},
      {{std::nullopt, 100, std::nullopt}, "\x95"},
      {{std::nullopt, std::nullopt, 85}, "\x99\x9B\x9D\x9D\x9D\x9D\x9D"},
      {{120, 50, 99}, "\x90\x91\x91\x96\x99\x9D"},
  };
  for (const Row& r : rows) {
    auto got = ops::override_bytes(r.targets);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, r.want);
  }
  struct Bad {
    ops::OverrideTargets targets;
    const char* name;
    const char* reason;
  };
  const Bad bad[] = {
      {{9, std::nullopt, std::nullopt}, "feed", "9 % cannot be set: GRBL takes feed overrides from 10 to 200 %"},
      {{201, std::nullopt, std::nullopt}, "feed", "201 % cannot be set: GRBL takes feed overrides from 10 to 200 %"},
      {{std::nullopt, std::nullopt, 0}, "spindle", "0 % cannot be set: GRBL takes spindle overrides from 10 to 200 %"},
      {{std::nullopt, 75, std::nullopt}, "rapid", "75 % cannot be set: GRBL takes rapid overrides of 25, 50 or 100 %"},
      {{std::nullopt, -50, std::nullopt}, "rapid", "-50 % cannot be set: GRBL takes rapid overrides of 25, 50 or 100 %"},
      // A good value does not let a bad one through.
      {{150, std::nullopt, 1000}, "spindle", "1000 % cannot be set: GRBL takes spindle overrides from 10 to 200 %"},
  };
  for (const Bad& b : bad) {
    auto got = ops::override_bytes(b.targets);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().name, b.name);
    EXPECT_EQ(got.error().reason, b.reason);
  }
}

// GRBL takes identical realtime bytes that arrive together as one: each step is a write of its
// own, sent once a report shows the one before it taken.
TEST(OpsOverrides, SentOneStepPerWrite) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  ASSERT_TRUE(run(ops::set_overrides(rig.core, {110, 25, 90})));
  EXPECT_EQ(rig.written(), (Strings{"\x90", "\x91", "\x97", "\x99", "\x9B"}));
  rig.mark();
  ASSERT_TRUE(run(ops::set_overrides(rig.core, {150, 50, 80})));
  EXPECT_EQ(rig.written(), (Strings{"\x90", "\x91", "\x91", "\x91", "\x91", "\x91", "\x96", "\x99", "\x9B", "\x9B"}));
  // The report that confirmed the last step shows all three.
  EXPECT_EQ(internals(rig.core).last_overrides(), (std::array<std::int64_t, 3>{150, 50, 80}));
  rig.mark();
  ASSERT_TRUE(run(ops::set_overrides(rig.core, {})));
  auto refused = run(ops::set_overrides(rig.core, {300, std::nullopt, std::nullopt}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, session::SessionError::Kind::Other);
  EXPECT_EQ(refused.error().message, "feed: 300 % cannot be set: GRBL takes feed overrides from 10 to 200 %");
  ASSERT_TRUE(run(ops::cancel_jog(rig.core)));
  EXPECT_EQ(rig.written(), (Strings{"\x85"}));
  EXPECT_TRUE(rig.core->pending_commands().empty());
  EXPECT_EQ(rig.core->buffer_count(), 0u);
}

// A controller whose reports never show the step taken: the next identical byte is not sent,
// and the operation gives up after its bound instead of hanging.
TEST(OpsOverrides, AStepNoReportConfirmsIsNotFollowed) {
  OpsRig rig(quiet_config());
  rig.controller.set_status("<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>\r\n");
  rig.connect_and_wait();
  auto result = run(ops::set_overrides(rig.core, {120, std::nullopt, std::nullopt}), 30s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), session::SessionError::timeout());
  // The reset changes nothing at 100 % and goes straight on; the first +10 % waits in vain.
  EXPECT_EQ(rig.written(), (Strings{"\x90", "\x91"}));
}

// A resume right behind a hold reaches the controller only after a report following the hold
// (GRBL drops a cycle start that arrives with a feed hold).
TEST(OpsHold, AResumeWaitsForAReportAfterTheHold) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  std::vector<ops::Task> tasks;
  tasks.push_back(ops::start_set_hold(rig.core, true));
  tasks.push_back(ops::start_set_hold(rig.core, false));
  for (auto& task : tasks) ASSERT_TRUE(run(std::move(task)));
  const auto writes = rig.controller.writes();
  const auto hold = std::find(writes.begin(), writes.end(), "!");
  const auto resume = std::find(writes.begin(), writes.end(), "~");
  ASSERT_NE(hold, writes.end());
  ASSERT_NE(resume, writes.end());
  EXPECT_NE(std::find(hold, resume, "?"), resume) << "no status query between the hold and the resume";
  EXPECT_EQ(rig.core->state().status, types::DeviceStatus::Idle);
}

// GRBL ignores a cycle start while a hold is still slowing down ("Hold:1"): a resume issued
// right behind the hold goes out once the controller shows the hold complete.
TEST(OpsHold, AResumeWaitsUntilTheHoldIsComplete) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  rig.controller.set_status("<Hold:1|MPos:1.000,0.000,0.000|FS:500,0>\r\n");
  auto hold = ops::start_set_hold(rig.core, true);
  auto resume = ops::start_set_hold(rig.core, false);
  std::thread caller([&] {
    EXPECT_TRUE(run(std::move(hold), 30s));
    EXPECT_TRUE(run(std::move(resume), 30s));
  });
  ASSERT_TRUE(rig.controller.wait_for_write("!"));
  // Several reports of the hold slowing down come and go; the resume waits.
  EXPECT_FALSE(rig.controller.wait_for_write("~", 1, 400ms));
  rig.controller.set_status("<Hold:0|MPos:2.000,0.000,0.000|FS:0,0>\r\n");
  EXPECT_TRUE(rig.controller.wait_for_write("~"));
  caller.join();
}

TEST(OpsRealtime, BeforeConnectTheTransportIsClosed) {
  OpsRig rig;
  const auto closed = session::SessionError::connection(session::kNotConnected);
  EXPECT_EQ(run(ops::set_hold(rig.core, true)).error(), closed);
  EXPECT_EQ(run(ops::set_overrides(rig.core, {120, std::nullopt, std::nullopt})).error(), closed);
  EXPECT_EQ(run(ops::cancel_jog(rig.core)).error(), closed);
  EXPECT_TRUE(rig.controller.writes().empty());
}

// --- call order ----------------------------------------------------------------------------------

// Runs tasks that were made in call order the way the Python methods run them: each on whichever
// worker is free, in no particular order.
void run_all_concurrently(std::vector<ops::Task> tasks) {
  auto finished = std::make_shared<std::atomic<std::size_t>>(0);
  const std::size_t n = tasks.size();
  for (auto& task : tasks) {
    emberlink::runtime::spawn([](ops::Task t, std::shared_ptr<std::atomic<std::size_t>> count) -> emberlink::runtime::Task<void> {
      auto r = co_await std::move(t);
      EXPECT_TRUE(r) << r.error().display();
      ++*count;
    }(std::move(task), finished));
  }
  ASSERT_TRUE(eventually([&] { return finished->load() == n; }));
}

TEST(OpsRealtimeOrder, BytesLeaveInTheOrderOfTheCalls) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  std::vector<ops::Task> tasks;
  Strings want;
  for (int i = 0; i < 60; ++i) {
    switch (i % 4) {
      case 0: tasks.push_back(ops::start_set_hold(rig.core, true)); want.push_back("!"); break;
      case 1:
        tasks.push_back(ops::start_set_overrides(rig.core, {110, std::nullopt, std::nullopt}));
        want.push_back("\x90");
        want.push_back("\x91");
        break;
      case 2: tasks.push_back(ops::start_cancel_jog(rig.core)); want.push_back("\x85"); break;
      case 3: tasks.push_back(ops::start_set_hold(rig.core, false)); want.push_back("~"); break;
    }
  }
  tasks.push_back(ops::start_set_hold(rig.core, true));
  want.push_back("!");
  run_all_concurrently(std::move(tasks));
  EXPECT_EQ(rig.written(), want);
  // The state follows the last call too: its status is the one left standing.
  EXPECT_TRUE(internals(rig.core).hold());
  EXPECT_EQ(rig.core->state().status, types::DeviceStatus::Hold);
  EXPECT_EQ(rig.events->states().back().status, types::DeviceStatus::Hold);
}

TEST(OpsRealtimeOrder, ATurnThatNeverRunsHoldsNothingUp) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  { auto dropped = ops::start_set_hold(rig.core, true); }  // made, never run
  auto failed = ops::start_set_overrides(rig.core, {5, std::nullopt, std::nullopt});  // refused: takes no turn
  EXPECT_FALSE(run(std::move(failed)));
  ASSERT_TRUE(run(ops::cancel_jog(rig.core), 5s));
  EXPECT_EQ(rig.written(), Strings{"\x85"});
}

}  // namespace
