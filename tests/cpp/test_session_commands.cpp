// Queued and exclusive commands and the two write paths, against a scripted controller.
#include "grbl/session/core.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "eventually.hpp"
#include "poll_witness.hpp"

#include "runtime/time.hpp"
#include "session_fixture.hpp"
#include "session_test_view.hpp"

namespace {

using namespace emberlink::testing;
namespace rt = emberlink::runtime;
using Kind = RecordingEvents::Kind;
using session::Lines;
using session::Result;
using session::SessionError;


using emberlink::testing::eventually;

std::optional<std::string> silent_to(const std::string& chunk, const char* command) {
  if (chunk == command) return std::string();
  return std::nullopt;
}

TEST(SessionCommands, BeforeConnectEverythingFailsAndNothingIsWritten) {
  SessionRig rig;
  for (int i = 0; i < 3; ++i) {
    auto queued = run(rig.core->execute_command("$I"));
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error(), SessionError::connection("command queue unavailable"));
  }
  EXPECT_TRUE(internals(rig.core).open_requests().empty());  // failed sends leave no entries behind

  auto interactive = run(rig.core->execute_interactive_command("$I"));
  ASSERT_FALSE(interactive);
  EXPECT_EQ(interactive.error(), SessionError::connection("Serial transport not connected"));
  auto realtime = run(rig.core->send_realtime("!", false));
  ASSERT_FALSE(realtime);
  EXPECT_EQ(realtime.error(), SessionError::connection("Serial transport not connected"));
  EXPECT_TRUE(rig.controller.writes().empty());
}

TEST(SessionCommands, QueuedAndInteractiveAnswers) {
  SessionRig rig;
  rig.controller.respond([](const std::string& chunk) -> std::optional<std::string> {
    if (chunk == "$G\n") return std::string("[GC:G0 G54 G17]\r\nok\r\n");
    if (chunk == "G1 X\n") return std::string("error:20\r\n");
    return std::nullopt;
  });
  rig.connect_and_wait();

  auto ok = run(rig.core->execute_command("G0 X1"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Lines{"ok"}));
  EXPECT_EQ(rig.controller.count("G0 X1\n"), 1u);
  EXPECT_TRUE(rig.core->pending_commands().empty());

  auto gc = run(rig.core->execute_interactive_command("$G"));
  ASSERT_TRUE(gc);
  EXPECT_EQ(*gc, (Lines{"[GC:G0 G54 G17]", "ok"}));

  const std::size_t from = rig.events->size();
  auto err = run(rig.core->execute_command("G1 X"));
  ASSERT_TRUE(err);  // an error answer is a normal result
  EXPECT_EQ(*err, (Lines{"error:20"}));
  auto ev = rig.events->events();
  bool error_status = false;
  for (std::size_t i = from; i < ev.size(); ++i)
    error_status |= ev[i].kind == Kind::Command && ev[i].status == TransportStatus::Error && ev[i].message == "error:20";
  EXPECT_TRUE(error_status);
}

TEST(SessionCommands, QueuedTimeOutFreesTheQueue) {
  SessionRig rig;
  rig.controller.respond([](const std::string& c) { return silent_to(c, "G0 X1\n"); });
  rig.connect_and_wait();
  const auto start = std::chrono::steady_clock::now();
  auto r = run(rig.core->execute_command("G0 X1"));
  const auto timed_out = std::chrono::steady_clock::now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SessionError::timeout());
  EXPECT_GE(timed_out - start, 400ms);

  auto next = run(rig.core->execute_command("G0 X2"));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (Lines{"ok"}));
  EXPECT_LT(std::chrono::steady_clock::now() - timed_out, 2s);  // the pause, not another wait
}

// A command time-out far beyond what the exchanges and pauses of a test take: in the tests that
// use it, a time-out is never the behaviour under test, and it must not cut a wait short.
session::SessionConfig patient_commands() {
  auto config = fast_config();
  config.command_timeout = 10.0;
  return config;
}

TEST(SessionCommands, QueuedCommandsGoOutInCallOrderWithAPause) {
  SessionRig rig(patient_commands());
  rig.connect_and_wait();
  // Hold the line so the three calls queue up behind each other in a known order.
  auto hold = internals(rig.core).try_command_lock();
  ASSERT_TRUE(hold);
  Background<Result<Lines>> a(rig.core->execute_command("G0 X1"));
  ASSERT_TRUE(eventually([&] { return internals(rig.core).queued_request() != nullptr; }));
  Background<Result<Lines>> b(rig.core->execute_command("G0 X2"));
  ASSERT_TRUE(eventually([&] { return internals(rig.core).open_requests().size() == 1; }));
  Background<Result<Lines>> c(rig.core->execute_command("G0 X3"));
  ASSERT_TRUE(eventually([&] { return internals(rig.core).open_requests().size() == 2; }));
  hold.reset();

  for (auto* bg : {&a, &b, &c}) {
    auto r = bg->get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Lines{"ok"}));
  }
  auto lines = rig.controller.writes();
  auto times = rig.controller.write_times();
  std::vector<std::size_t> at;
  for (const char* cmd : {"G0 X1\n", "G0 X2\n", "G0 X3\n"})
    at.push_back(static_cast<std::size_t>(std::find(lines.begin(), lines.end(), cmd) - lines.begin()));
  ASSERT_LT(at[0], at[1]);
  ASSERT_LT(at[1], at[2]);
  ASSERT_LT(at[2], times.size());
  EXPECT_GE(times[at[1]] - times[at[0]], 100ms);
  EXPECT_GE(times[at[2]] - times[at[1]], 100ms);
}

// The pause runs from the answer, not from the write: a slow answer must not eat into it.
TEST(SessionCommands, NextQueuedCommandWaitsForThePauseAfterTheAnswer) {
  SessionRig rig(patient_commands());
  rig.controller.respond([](const std::string& c) { return silent_to(c, "G0 X1\n"); });
  rig.connect_and_wait();
  Background<Result<Lines>> first(rig.core->execute_command("G0 X1"));
  ASSERT_TRUE(rig.controller.wait_for_write("G0 X1\n"));
  Background<Result<Lines>> second(rig.core->execute_command("G0 X2"));  // queued behind the first
  // Queued and not taken: the loop takes it only once the first is answered.
  ASSERT_TRUE(eventually([&] { return !internals(rig.core).open_requests().empty(); }));
  EXPECT_EQ(rig.controller.count("G0 X2\n"), 0u);
  const auto answered = std::chrono::steady_clock::now();
  rig.controller.push("ok\r\n");
  auto a = first.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Lines{"ok"}));
  auto b = second.get();
  ASSERT_TRUE(b);
  auto lines = rig.controller.writes();
  auto times = rig.controller.write_times();
  const auto at = static_cast<std::size_t>(std::find(lines.begin(), lines.end(), "G0 X2\n") - lines.begin());
  ASSERT_LT(at, times.size());
  EXPECT_GE(times[at] - answered, 100ms);
}

TEST(SessionCommands, CommandsAreDroppedWhileClosedOrCancelled) {
  auto config = fast_config();
  config.reconnect_delay = 2.0;  // the link stays down while the dropped command is checked
  SessionRig rig(config);
  rig.connect_and_wait();
  const std::string dropped =
      "Cannot process command: transport not connected or job is cancelled. Dropping command.";

  // Cancelled while the cancelled job's task still exists: answered with nothing, never written.
  Background<Result<void>> job(rig.core->run_streaming_job(rt::sleep_for(1h)));
  ASSERT_TRUE(eventually([&] { return internals(rig.core).stream().has_value(); }));
  internals(rig.core).set_cancelled(true);
  auto mark = LogCapture::instance().mark();
  auto r = run(rig.core->execute_command("G0 X1"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(rig.controller.count("G0 X1\n"), 0u);
  EXPECT_TRUE(LogCapture::instance().contains(mark, dropped));

  // Once the task is gone, the next command clears the mark and is written.
  run(rig.core->abort_stream_task());
  EXPECT_FALSE(job.get());  // an aborted job task is an error of run_streaming_job
  r = run(rig.core->execute_command("G0 X1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Lines{"ok"}));
  EXPECT_FALSE(internals(rig.core).cancelled());

  // Link down when the loop takes the command: dropped too (before the loop reconnects).
  mark = LogCapture::instance().mark();
  rig.controller.inner()->set_connected(false);
  r = run(rig.core->execute_command("G0 X2"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(rig.controller.count("G0 X2\n"), 0u);
  EXPECT_TRUE(LogCapture::instance().contains(mark, dropped));
}

TEST(SessionCommands, AnAbortedCallerDoesNotHoldUpTheQueue) {
  auto config = fast_config();
  config.command_timeout = 60.0;
  // The next command goes out once a status poll found the device idle; on a loaded machine
  // (TSan, two shared cores) that report may take longer than the default second to land.
  config.poll_response_attempts = 40;
  config.poll_response_interval = 0.25;
  SessionRig rig(config);
  rig.controller.respond([](const std::string& c) { return silent_to(c, "G0 X1\n"); });
  rig.connect_and_wait();
  Background<Result<Lines>> caller(rig.core->execute_command("G0 X1"));
  ASSERT_TRUE(rig.controller.wait_for_write("G0 X1\n"));
  caller.task.abort();
  run(caller.task.join());
  auto r = run(rig.core->execute_command("G0 X2"), 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Lines{"ok"}));
}

// A caller that got TimeoutError must be able to trust that its command will not run later.
TEST(SessionCommands, CommandsWhoseCallersGaveUpAreNeverWritten) {
  auto config = fast_config();
  config.command_timeout = 0.3;
  SessionRig rig(config);
  rig.controller.respond([](const std::string& c) { return silent_to(c, "G0 X1\n"); });
  rig.connect_and_wait();
  const auto mark = LogCapture::instance().mark();

  // Behind an unanswered command: the second caller times out while the first command is still
  // in flight. The first one's caller waits only afterwards, so its own time-out cannot end the
  // first command before the second caller has given up, however late the second call starts.
  auto first = rig.core->enqueue_command("G0 X1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(rig.controller.wait_for_write("G0 X1\n"));
  auto second = run(rig.core->execute_command("G0 X2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), SessionError::timeout());
  auto first_answer = run(rig.core->await_command(*first));
  ASSERT_FALSE(first_answer);
  EXPECT_EQ(first_answer.error(), SessionError::timeout());

  // Behind an exclusive command holding the line.
  auto hold = internals(rig.core).try_command_lock();
  ASSERT_TRUE(hold);
  auto third = run(rig.core->execute_command("G0 X3"));
  EXPECT_EQ(third.error(), SessionError::timeout());
  hold.reset();

  auto after = run(rig.core->execute_command("G0 X4"));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (Lines{"ok"}));
  EXPECT_EQ(rig.controller.count("G0 X2\n"), 0u);
  EXPECT_EQ(rig.controller.count("G0 X3\n"), 0u);
  EXPECT_TRUE(LogCapture::instance().contains(mark, "Dropping command \"G0 X2\": its caller stopped waiting for it."));
}

TEST(SessionCommands, InteractiveTimeOutReleasesTheLine) {
  SessionRig rig;
  rig.controller.respond([](const std::string& c) { return silent_to(c, "$G\n"); });
  rig.connect_and_wait();
  const auto start = std::chrono::steady_clock::now();
  auto r = run(rig.core->execute_interactive_command("$G"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SessionError::timeout());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_FALSE(internals(rig.core).command_lock_held());
  EXPECT_EQ(internals(rig.core).interactive_request(), nullptr);
}

TEST(SessionCommands, InteractiveHoldsTheLineForTheWholeExchange) {
  SessionRig rig(patient_commands());
  rig.controller.respond([](const std::string& c) { return silent_to(c, "$G\n"); });
  rig.connect_and_wait();
  Background<Result<Lines>> exclusive(rig.core->execute_interactive_command("$G"));
  ASSERT_TRUE(rig.controller.wait_for_write("$G\n"));
  Background<Result<Lines>> queued(rig.core->execute_command("G0 X1"));
  ASSERT_TRUE(eventually([&] { return internals(rig.core).command_lock_waiters() == 1; }));
  EXPECT_EQ(rig.controller.count("G0 X1\n"), 0u);  // waits for the lock

  rig.controller.push("[GC:G0 G54 G17]\r\nok\r\n");
  auto r = exclusive.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Lines{"[GC:G0 G54 G17]", "ok"}));
  auto q = queued.get();
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (Lines{"ok"}));
}

// One answer that never comes must not wedge the exclusive path outside a job: once the wait
// for it runs out, an idle device is resynchronised and the command goes out; a busy one makes
// the command time out with nothing written.
TEST(SessionCommands, UnansweredCommandBoundsTheExclusiveWaitOutsideAJob) {
  struct Row {
    const char* status;
    bool written;
  };
  const Row rows[] = {
      {"<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n", true},
      {"<Run|MPos:0.000,0.000,0.000|FS:500,0>\r\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    SessionRig rig;
    rig.controller.respond([](const std::string& chunk) -> std::optional<std::string> {
      if (chunk == "$G\n") return std::string("[GC:G0 G54 G17]\r\nok\r\n");
      return std::nullopt;
    });
    rig.connect_and_wait();
    rig.controller.set_status(row.status);
    internals(rig.core).track_command(6, std::nullopt, "G0 X9");  // written earlier, answer lost
    const std::size_t writes = rig.controller.lines().size();
    auto r = run(rig.core->execute_interactive_command("$G"));
    EXPECT_FALSE(internals(rig.core).command_lock_held());
    if (row.written) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, (Lines{"[GC:G0 G54 G17]", "ok"}));
      EXPECT_EQ(rig.controller.count("G4 P0.01\n"), 1u);
      EXPECT_TRUE(rig.core->pending_commands().empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), SessionError::timeout());
      EXPECT_EQ(rig.controller.lines().size(), writes);  // nothing written
    }
    // Later commands are not held up by it.
    rig.controller.set_status(MockController::kIdle);
    auto q = run(rig.core->execute_command("G0 X1"));
    ASSERT_TRUE(q) << q.error().display();
  }
}

// Answers that lag on a slow link (a board on the network) come in order with gaps between
// them: the resynchronisation waits them out rather than calling them lost, which would hand
// the late ones to the next command.
TEST(SessionCommands, LateAnswersWithGapsAreNotTakenForLostOnes) {
  auto config = fast_config();
  config.command_timeout = 3.0;  // room for the late answers in the dwell's wait
  SessionRig rig(config);
  rig.controller.respond([](const std::string& chunk) -> std::optional<std::string> {
    if (chunk == "$G\n") return std::string("[GC:G0 G54 G17]\r\nok\r\n");
    return silent_to(chunk, "G4 P0.01\n");
  });
  rig.connect_and_wait();
  internals(rig.core).track_command(6, std::nullopt, "G0 X9");  // answered late, below
  internals(rig.core).track_command(6, std::nullopt, "G0 X8");
  std::thread late([&] {
    if (!eventually([&] { return rig.controller.count("G4 P0.01\n") == 1; }, 10s)) return;
    for (int i = 0; i < 3; ++i) {  // the two lines' answers, then the dwell's
      std::this_thread::sleep_for(300ms);
      rig.controller.push("ok\r\n");
    }
  });
  const auto mark = LogCapture::instance().mark();
  auto r = run(rig.core->execute_interactive_command("$G"), 20s);
  late.join();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (Lines{"[GC:G0 G54 G17]", "ok"}));
  for (const auto& record : LogCapture::instance().since(mark))
    EXPECT_EQ(record.message.find("Resetting the host's accounting"), std::string::npos) << record.message;
  EXPECT_TRUE(rig.core->pending_commands().empty());
}

TEST(SessionCommands, DuringAJobTheExclusivePathWaitsForEveryAnswer) {
  SessionRig rig;
  // A bare "ok" for "$G" (GRBL prints its parser state first): what is checked is whose answer it is.
  rig.controller.respond([](const std::string& c) -> std::optional<std::string> {
    if (c == "$G\n") return std::string("ok\r\n");
    return std::nullopt;
  });
  rig.connect_and_wait();
  internals(rig.core).set_job_running(true);
  internals(rig.core).track_command(6, std::nullopt, "G1 X9");  // a streamed line in flight
  Background<Result<Lines>> exclusive(rig.core->execute_interactive_command("$G"));
  ASSERT_TRUE(eventually([&] { return internals(rig.core).empty_waiter_count() == 1; }));
  // What is checked is that time passing ends nothing: sixteen poll intervals, longer than
  // command_timeout.
  ASSERT_TRUE(PollWitness().intervals_pass(16));
  EXPECT_FALSE(exclusive.finished());
  EXPECT_EQ(rig.controller.count("$G\n"), 0u);

  rig.controller.push("ok\r\n");  // the streamed line's answer
  auto r = exclusive.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Lines{"ok"}));
  EXPECT_EQ(rig.controller.count("$G\n"), 1u);

  // A reset of the accounting (cancel, deadlock recovery) ends the wait as well.
  internals(rig.core).track_command(6, std::nullopt, "G1 X8");
  Background<Result<Lines>> second(rig.core->execute_interactive_command("$G"));
  ASSERT_TRUE(eventually([&] { return internals(rig.core).empty_waiter_count() == 1; }));
  EXPECT_FALSE(second.finished());
  internals(rig.core).reset_flow_control();
  EXPECT_TRUE(second.get());
  internals(rig.core).set_job_running(false);
}

TEST(SessionCommands, RealtimeBytesBypassTheLockAndTheAccounting) {
  SessionRig rig;
  rig.controller.respond([](const std::string& c) { return silent_to(c, "!\n"); });
  rig.connect_and_wait();
  internals(rig.core).track_command(127, std::nullopt, "G1 X1");  // buffer full
  auto hold = internals(rig.core).try_command_lock();
  ASSERT_TRUE(hold);
  auto mark = LogCapture::instance().mark();

  EXPECT_TRUE(run(rig.core->send_realtime("!", false), 2s));
  EXPECT_TRUE(run(rig.core->send_realtime("!", true), 2s));
  EXPECT_EQ(rig.controller.count("!"), 1u);
  EXPECT_EQ(rig.controller.count("!\n"), 1u);
  EXPECT_EQ(rig.core->pending_commands(), (std::vector<std::string>{"G1 X1"}));
  EXPECT_TRUE(LogCapture::instance().contains(mark, "Sending realtime command: !"));
}

// Bytes past the controller's receive buffer are lost there: a command line waits for room, is
// written once room comes, and fails with a time-out (nothing written) when it never comes.
TEST(SessionCommands, CommandBytesWaitForRoomAndAreNeverWrittenWithout) {
  SessionRig rig;  // command_timeout 0.5 s
  rig.controller.respond([](const std::string& c) { return silent_to(c, "G0 X1\r\n"); });
  rig.connect_and_wait();
  internals(rig.core).track_command(127, std::nullopt, "G1 X1");  // full, and never drained
  auto mark = LogCapture::instance().mark();
  auto starved = run(rig.core->send_command_bytes("G0 X1\r\n"), 5s);
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error(), SessionError::timeout());
  EXPECT_EQ(rig.controller.count("G0 X1\r\n"), 0u);
  EXPECT_EQ(rig.core->pending_commands(), (std::vector<std::string>{"G1 X1"}));
  EXPECT_TRUE(LogCapture::instance().contains(
      mark, "No room for 7 bytes in the controller's receive buffer within 0.5 s; command not sent."));

  // Room that comes while it waits lets it go out, charged with its terminator.
  auto patient = fast_config();
  patient.command_timeout = 60.0;
  SessionRig roomy(patient);
  roomy.controller.respond([](const std::string& c) { return silent_to(c, "G0 X1\r\n"); });
  roomy.connect_and_wait();
  internals(roomy.core).track_command(127, std::nullopt, "G1 X1");
  auto sender = emberlink::runtime::spawn([](std::shared_ptr<session::SessionCore> core) -> emberlink::runtime::Task<void> {
    EXPECT_TRUE(co_await core->send_command_bytes("G0 X1\r\n"));
  }(roomy.core));
  ASSERT_TRUE(eventually([&] { return internals(roomy.core).space_waiter_count() == 1; }));
  EXPECT_EQ(roomy.controller.count("G0 X1\r\n"), 0u);
  roomy.controller.push("ok\r\n");
  ASSERT_TRUE(eventually([&] { return roomy.controller.count("G0 X1\r\n") == 1; }));
  run(sender.join());
  auto pending = internals(roomy.core).pending_queue();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].command, "G0 X1");
  EXPECT_EQ(pending[0].bytes, 7u);
  EXPECT_FALSE(pending[0].op_index);

  // A failed write keeps its entry and reports the link's message.
  internals(rig.core).reset_flow_control();
  rig.controller.fail_next_line("unplugged");
  auto failed = run(rig.core->send_command_bytes("G0 X2\n"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SessionError::connection("unplugged"));
  EXPECT_EQ(rig.core->pending_commands(), (std::vector<std::string>{"G0 X2"}));
}

}  // namespace
