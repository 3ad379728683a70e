// The receive path, driven directly with device bytes (no connection needed).
#include "grbl/session/core.hpp"

#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "eventually.hpp"
#include "session_fixture.hpp"
#include "session_test_view.hpp"

namespace {

using namespace emberlink::testing;
using Kind = RecordingEvents::Kind;
using types::DeviceStatus;

// The rig creates a core around a mock transport and never opens it, so nothing happens until a
// test calls rx(). The core and the test share the recorder, and what arrives can be checked as
// soon as rx() returns, because handle_rx() applies the bytes before it comes back.
struct ReceiveRig {
  explicit ReceiveRig(session::SessionConfig config = fast_config()) {
    LogCapture::instance();
    events = std::make_shared<RecordingEvents>();
    core = session::SessionCore::create(std::move(config), {}, events, std::make_shared<transport::MockInner>());
  }
  void rx(std::string_view bytes) {
    // The view carries its own length, so a chunk needs no closing NUL and may stop in the middle
    // of a line. The cast only reinterprets the characters as unsigned bytes; nothing is copied
    // here.
    core->handle_rx(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Puts a request straight into the queued slot without writing its command to a device. The test
  // keeps the returned pointer, because the lines and the done flag that the receive path sets on
  // the request are what it checks.
  std::shared_ptr<session::RequestShared> queue_request(std::string command) {
    auto r = std::make_shared<session::RequestShared>(std::move(command));
    internals(core).set_queued_request(r);
    return r;
  }
  std::shared_ptr<RecordingEvents> events;
  std::shared_ptr<session::SessionCore> core;
};

TEST(SessionReceive, StatusReportInTheSameChunkIsAppliedBeforeTheAnswerCompletes) {
  ReceiveRig rig;
  auto request = rig.queue_request("G0 X1");
  // Even behind the answer in the stream, the report of the same chunk is applied first.
  rig.rx("ok\r\n<Idle|MPos:1.000,2.000,3.000|FS:0,0>\r\n");

  auto ev = rig.events->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, Kind::State);
  EXPECT_EQ(ev[0].state.status, DeviceStatus::Idle);
  EXPECT_EQ(ev[1].kind, Kind::Command);
  EXPECT_EQ(ev[1].status, TransportStatus::Idle);
  EXPECT_TRUE(request->done.is_set());
  EXPECT_EQ(request->lines(), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(internals(rig.core).response_count(), 2u);
  EXPECT_TRUE(internals(rig.core).status_event_set());
  EXPECT_EQ(rig.core->state().machine_pos[0], 1.0);
}

TEST(SessionReceive, IdenticalReportsFireOnce) {
  ReceiveRig rig;
  rig.rx("<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n");
  rig.rx("<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n");
  // The second report changes nothing in the state, so it fires no State event, yet it still
  // counts as a response below. Suppressing the event must not suppress the count.
  EXPECT_EQ(rig.events->of(Kind::State).size(), 1u);
  EXPECT_EQ(internals(rig.core).response_count(), 2u);
}

// The rows fix a precedence: Alarm is stored as it is, otherwise a hold gives Hold, otherwise a
// running job turns Idle into Run. Row three has both flags set on an Idle report, and hold wins.
// last_status() keeps what the device itself said, so Idle stays visible there while state() shows
// Run or Hold.
TEST(SessionReceive, JobAndHoldAdjustTheReportedStatusButNotLastStatus) {
  struct Row {
    const char* report;
    bool job;
    bool hold;
    DeviceStatus stored;
    DeviceStatus last;
  };
  const Row rows[] = {
      {"<Idle|MPos:0,0,0>", false, false, DeviceStatus::Idle, DeviceStatus::Idle},
      {"<Idle|MPos:0,0,0>", true, false, DeviceStatus::Run, DeviceStatus::Idle},
      {"<Idle|MPos:0,0,0>", true, true, DeviceStatus::Hold, DeviceStatus::Idle},
      {"<Run|MPos:0,0,0>", false, true, DeviceStatus::Hold, DeviceStatus::Run},
      {"<Idle|MPos:0,0,0>", false, true, DeviceStatus::Hold, DeviceStatus::Idle},
      {"<Alarm|MPos:0,0,0>", false, true, DeviceStatus::Alarm, DeviceStatus::Alarm},
      {"<Alarm|MPos:0,0,0>", true, true, DeviceStatus::Alarm, DeviceStatus::Alarm},
  };
  for (const Row& r : rows) {
    ReceiveRig rig;
    // Both flags have to be in place before the report arrives, since the stored status is worked
    // out while the report is handled.
    internals(rig.core).set_job_running(r.job);
    internals(rig.core).set_hold(r.hold);
    rig.rx(std::string(r.report) + "\r\n");
    EXPECT_EQ(rig.core->state().status, r.stored) << r.report << " job=" << r.job << " hold=" << r.hold;
    EXPECT_EQ(internals(rig.core).last_status(), r.last) << r.report;
  }
}

TEST(SessionReceive, IdleBufferReportTeachesTheRxSizeOnce) {
  ReceiveRig rig;
  // With Bf:15,1024 the second number is the count of free bytes. On an idle device it equals the
  // whole buffer, so 1024 is learned from the first report. The repeated report brings no new size
  // and therefore no second Config event.
  rig.rx("<Idle|MPos:0,0,0|Bf:15,1024>\r\n");
  rig.rx("<Idle|MPos:0,0,0|Bf:15,1024>\r\n");
  EXPECT_EQ(rig.core->rx_buffer_size(), 1024u);
  auto config = rig.events->of(Kind::Config);
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0].key, "rx_buffer_size");
  EXPECT_EQ(config[0].value, 1024);

  // Not while running (free bytes are not the whole buffer then), never with an override.
  ReceiveRig running;
  running.rx("<Run|MPos:0,0,0|Bf:15,1024>\r\n");
  // 127 is the size the core reports as long as it has learned none, so here it shows that the
  // 1024 was ignored.
  EXPECT_EQ(running.core->rx_buffer_size(), 127u);
  auto cfg = fast_config();
  // The override does not show in rx_buffer_size(), which stays at 127 rather than 256. It does
  // stop the Bf: field from being used at all, so no Config event follows either.
  cfg.rx_buffer_size_override = 256;
  ReceiveRig overridden(cfg);
  overridden.rx("<Idle|MPos:0,0,0|Bf:15,1024>\r\n");
  EXPECT_EQ(overridden.core->rx_buffer_size(), 127u);
  EXPECT_TRUE(overridden.events->of(Kind::Config).empty());
}

TEST(SessionReceive, OptionLineIsCachedButAnOverrideKeepsTheSize) {
  ReceiveRig plain;
  plain.queue_request("$I");
  plain.rx("[OPT:V,15,128]\r\n");
  EXPECT_EQ(plain.core->rx_buffer_size(), 128u);
  EXPECT_EQ(plain.events->of(Kind::Config).size(), 1u);

  auto cfg = fast_config();
  cfg.rx_buffer_size_override = 256;
  ReceiveRig overridden(cfg);
  overridden.queue_request("$I");
  overridden.rx("[OPT:V,15,128]\r\n");
  EXPECT_EQ(overridden.core->rx_buffer_size(), 127u);
  auto config = overridden.events->of(Kind::Config);
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0].value, 128);

  // A zero size is no size: nothing is cached.
  ReceiveRig zero;
  zero.queue_request("$I");
  zero.rx("[OPT:V,15,0]\r\n");
  EXPECT_TRUE(zero.events->of(Kind::Config).empty());
}

TEST(SessionReceive, ErrorDuringJobCompletesTheRequestAndHaltsTheJob) {
  ReceiveRig rig;
  internals(rig.core).set_job_running(true);
  auto request = rig.queue_request("G1 X5");
  rig.rx("error:9\r\n");

  EXPECT_TRUE(request->done.is_set());
  EXPECT_EQ(request->lines(), (std::vector<std::string>{"error:9"}));
  auto job_error = internals(rig.core).job_error();
  ASSERT_TRUE(job_error);
  EXPECT_EQ(*job_error, session::SessionError::device("GRBL error: error:9"));
  auto commands = rig.events->of(Kind::Command);
  ASSERT_EQ(commands.size(), 2u);
  for (auto& e : commands) {
    EXPECT_EQ(e.status, TransportStatus::Error);
    EXPECT_EQ(e.message, "error:9");
  }
  auto state = rig.core->state();
  ASSERT_TRUE(state.error);
  EXPECT_EQ(state.error->code, 9);

  // The answers of the lines behind it (grblHAL repeats the error for each) keep the first
  // device error and the first job error, and report nothing new.
  rig.rx("error:20\r\nerror:20\r\n");
  EXPECT_EQ(rig.core->state().error->code, 9);
  EXPECT_EQ(*internals(rig.core).job_error(), session::SessionError::device("GRBL error: error:9"));
  EXPECT_EQ(rig.events->of(Kind::State).size(), 1u);
  EXPECT_EQ(rig.events->of(Kind::Command).size(), 2u);
}

// An alarm is handled as a line and not as an answer: it is added to the request but leaves it
// open, where error:9 would complete it. Without a running job it sets the device error and fires
// one Command event, but no job error.
TEST(SessionReceive, AlarmIsFedToTheRequestStoredAndHaltsAJob) {
  ReceiveRig rig;
  auto request = rig.queue_request("$H");
  rig.rx("ALARM:1\r\n");
  EXPECT_FALSE(request->done.is_set());  // a line never completes a request
  EXPECT_EQ(request->lines(), (std::vector<std::string>{"ALARM:1"}));
  ASSERT_TRUE(rig.core->state().error);
  EXPECT_EQ(rig.core->state().error->code, 1);
  EXPECT_FALSE(internals(rig.core).job_error());
  auto commands = rig.events->of(Kind::Command);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].status, TransportStatus::Error);

  internals(rig.core).set_job_running(true);
  // The mark limits the search to what is logged from here on, since the capture is shared by the
  // tests and also holds earlier records.
  auto mark = LogCapture::instance().mark();
  rig.rx("ALARM:2\r\n");
  EXPECT_EQ(*internals(rig.core).job_error(), session::SessionError::device("GRBL ALARM: ALARM:2"));
  EXPECT_TRUE(LogCapture::instance().contains(mark, "GRBL ALARM during job: ALARM:2. Halting stream."));
}

// The first error wins, but an alarm outranks an error that is not one: the machine is locked,
// which is what the application must show, not the refused line before it.
TEST(SessionReceive, AnAlarmOutranksAnEarlierError) {
  struct Row {
    const char* name;
    const char* bytes;
    std::int32_t code;
    const char* title;
  };
  const Row rows[] = {
      {"error then alarm", "error:9\r\nALARM:1\r\n", 1, "Hard Limit"},
      {"error then unknown alarm", "error:9\r\nALARM:77\r\n", 77, "Unknown Alarm"},
      {"alarm then alarm", "ALARM:1\r\nALARM:2\r\n", 1, "Hard Limit"},
      {"unknown alarm then alarm", "ALARM:x\r\nALARM:2\r\n", -1, "Unknown Alarm"},
      {"alarm then error", "ALARM:2\r\nerror:9\r\n", 2, "Soft Limit"},
      {"error then error", "error:9\r\nerror:20\r\n", 9, "Commands Locked"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ReceiveRig rig;
    // Each line on its own, in order, as they would arrive.
    std::string_view bytes = r.bytes;
    const std::size_t split = bytes.find('\n') + 1;
    rig.rx(bytes.substr(0, split));
    rig.rx(bytes.substr(split));
    const auto state = rig.core->state();
    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->code, r.code);
    EXPECT_EQ(state.error->title, r.title);
    if (std::string_view(r.bytes).find("ALARM") != std::string_view::npos) {
      EXPECT_EQ(state.status, DeviceStatus::Alarm);
    }
    // The replacing alarm is reported.
    auto states = rig.events->of(Kind::State);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().state.error, state.error);
  }
}

TEST(SessionReceive, ProgressReportsEveryOpUpToTheAcknowledgedOne) {
  ReceiveRig rig;
  internals(rig.core).set_job_running(true);
  // Op 4 is the last one reported and the first line in flight belongs to op 7. Its ok therefore
  // reports 5, 6 and 7, so ops that have no acknowledged line of their own are not skipped.
  internals(rig.core).set_last_done_op(4);
  internals(rig.core).track_command(10, 7, "G1 X1");
  internals(rig.core).track_command(10, std::nullopt, "G1 X2");
  rig.rx("ok\r\n");
  EXPECT_EQ(rig.events->done_ops(), (std::vector<std::int64_t>{5, 6, 7}));
  EXPECT_EQ(internals(rig.core).last_done_op(), 7);
  rig.rx("ok\r\nok\r\n");  // no op index, then nothing pending: no progress
  EXPECT_EQ(rig.events->done_ops().size(), 3u);
}

// The banner is neither an ok nor a status report, so the response count stays at 0. It still sets
// the status event, which means that whoever waits for a first sign of life need not wait for a
// report.
TEST(SessionReceive, BannerSetsTheStatusEventAndReachesTheRequest) {
  ReceiveRig rig;
  auto request = rig.queue_request("$I");
  rig.rx("\r\nGrbl 1.1h ['$' for help]\r\n");
  EXPECT_TRUE(internals(rig.core).status_event_set());
  EXPECT_EQ(request->lines(), (std::vector<std::string>{"Grbl 1.1h ['$' for help]"}));
  EXPECT_EQ(internals(rig.core).response_count(), 0u);
}

TEST(SessionReceive, FragmentsAreDropped) {
  ReceiveRig rig;
  auto request = rig.queue_request("?");
  auto mark = LogCapture::instance().mark();
  // The first line lacks its closing bracket and the second its opening one. Neither may reach the
  // state, the request or the status event, as half a report could otherwise pass for a sound
  // position.
  rig.rx("<Idle|MPos:1.0,2\r\nIdle|MPos:1,2,3|FS:0,0>\r\n");
  EXPECT_TRUE(rig.events->events().empty());
  EXPECT_TRUE(request->lines().empty());
  EXPECT_FALSE(internals(rig.core).status_event_set());
  EXPECT_TRUE(LogCapture::instance().contains(mark, "Ignoring fragmented status report: <Idle|MPos:1.0,2"));
}

// With both slots filled, the answers go to the interactive request until its ok completes it. It
// then stays in its slot, because nothing here clears it, and the later lines find a finished
// request.
TEST(SessionReceive, InteractiveRequestGoesFirstAndDoneRequestsTakeNothing) {
  ReceiveRig rig;
  auto queued = rig.queue_request("G0 X1");
  auto interactive = std::make_shared<session::RequestShared>("$G");
  internals(rig.core).set_interactive_request(interactive);
  rig.rx("[GC:G0 G54 G17]\r\nok\r\n");
  EXPECT_EQ(interactive->lines(), (std::vector<std::string>{"[GC:G0 G54 G17]", "ok"}));
  EXPECT_TRUE(queued->lines().empty());

  // A late answer for a finished request is counted and applied, but not added.
  rig.rx("[MSG:late]\r\nok\r\n");
  EXPECT_EQ(interactive->lines().size(), 2u);
  // The two ok lines are what is counted; the bracketed lines in both chunks add nothing.
  EXPECT_EQ(internals(rig.core).response_count(), 2u);
}

TEST(SessionReceive, VersionLineIsLogged) {
  ReceiveRig rig;
  auto mark = LogCapture::instance().mark();
  rig.rx("[VER:1.1h.20190825:]\r\n[MSG:Using machine:Test]\r\n");
  // Of "1.1h.20190825:" only the part before the second dot is logged as the version. Other
  // bracketed lines get the plain informational message.
  EXPECT_TRUE(LogCapture::instance().contains(mark, "Connected to GRBL version 1.1h"));
  EXPECT_TRUE(LogCapture::instance().contains(mark, "Received informational line: [MSG:Using machine:Test]"));
}

}  // namespace

namespace {

// What each kind of device output leaves in the log, with its level: applications filter on both.
TEST(SessionReceive, LogLinesAndLevels) {
  using emberlink::log::Level;
  struct Row {
    const char* name;
    bool job;
    const char* request;  // the command waiting for its answer, if any
    std::optional<std::int64_t> tracked_op;  // a streamed line in flight with this op index
    const char* bytes;
    Level level;
    const char* message;
  };
  const Row rows[] = {
      {"fragment", false, nullptr, {}, "<Idle|MPos:1.0,2\r\n", Level::Debug, "Ignoring fragmented status report: <Idle|MPos:1.0,2"},
      {"state change", false, nullptr, {}, "<Jog|MPos:0,0,0>\r\n", Level::Debug, "Device state changed: Jog"},
      {"bf size", false, nullptr, {}, "<Idle|MPos:0,0,0|Bf:15,1024>\r\n", Level::Info,
       "Detected RX buffer size 1024 from Bf: status field (device idle, available == total)"},
      {"bf cached", false, nullptr, {}, "<Idle|MPos:0,0,0|Bf:15,1024>\r\n", Level::Info, "Caching RX buffer size: 1024 bytes"},
      {"opt cached", false, "$I", {}, "[OPT:V,15,128]\r\n", Level::Info, "Caching RX buffer size: 128 bytes"},
      {"version", false, nullptr, {}, "[VER:1.1h.20190825:]\r\n", Level::Info, "Connected to GRBL version 1.1h"},
      {"banner", false, nullptr, {}, "Grbl 1.1h ['$' for help]\r\n", Level::Debug,
       "Received Grbl welcome message: Grbl 1.1h ['$' for help]"},
      {"hal banner", false, nullptr, {}, "GrblHAL 1.1f ['$' or '$HELP' for help]\r\n", Level::Debug,
       "Received Grbl welcome message: GrblHAL 1.1f ['$' or '$HELP' for help]"},
      {"info line", false, nullptr, {}, "[MSG:Caution: Unlocked]\r\n", Level::Debug,
       "Received informational line: [MSG:Caution: Unlocked]"},
      {"line in job", true, nullptr, {}, "[MSG:Caution: Unlocked]\r\n", Level::Warn,
       "Unexpected device line during job: [MSG:Caution: Unlocked]"},
      {"error in job", true, nullptr, {}, "error:9\r\n", Level::Error, "GRBL error during job: error:9. Halting stream."},
      {"alarm in job", true, nullptr, {}, "ALARM:1\r\n", Level::Error, "GRBL ALARM during job: ALARM:1. Halting stream."},
      {"ok completes", false, "G0 X1", {}, "ok\r\n", Level::Debug, "Command \"G0 X1\" completed with 'ok'"},
      {"progress", true, nullptr, 0, "ok\r\n", Level::Debug, "Firing on_command_done for op_index 0"},
  };
  for (const Row& r : rows) {
    ReceiveRig rig;
    internals(rig.core).set_job_running(r.job);
    if (r.request != nullptr) rig.queue_request(r.request);
    if (r.tracked_op) internals(rig.core).track_command(6, r.tracked_op, "G1 X1");
    auto& log = LogCapture::instance();
    const auto mark = log.mark();
    rig.rx(r.bytes);
    std::vector<Level> levels;
    for (auto& record : log.since(mark))
      if (record.message == r.message) {
        levels.push_back(record.level);
        EXPECT_EQ(record.target, "emberlink::grbl::session") << r.name;
      }
    EXPECT_EQ(levels, std::vector<Level>{r.level}) << r.name;
  }
}

}  // namespace

namespace {

// A streamer blocked on a full buffer must see a job's error or alarm at once, not after its
// stall time-out: the answer frees no bytes, so only an explicit wake-up reaches it.
TEST(SessionReceive, ErrorOrAlarmDuringAJobWakesTheSpaceWaiter) {
  struct Row {
    const char* bytes;
  };
  for (const Row& r : {Row{"error:9\r\n"}, Row{"ALARM:1\r\n"}}) {
    ReceiveRig rig;
    // Every pass of the wait's loop calls the hook once: a second pass means it was woken.
    auto passes = std::make_shared<std::atomic<int>>(0);
    internals(rig.core).set_wait_gap_hook([passes] { passes->fetch_add(1); });
    internals(rig.core).set_job_running(true);
    // The core is passed as a parameter and not captured. Parameters are moved into the
    // coroutine's frame, while captures stay in the lambda object, which is gone by the time the
    // task resumes.
    auto waiter = emberlink::runtime::spawn([](std::shared_ptr<session::SessionCore> core) -> emberlink::runtime::Task<void> {
      co_await internals(core).wait_for_space(1000, std::chrono::hours(1));  // never fits in 127 bytes
    }(rig.core));
    // The waiter has to be registered before the bytes arrive. If the error came first, the wait
    // might see it on entry and the test would no longer prove a wake-up.
    ASSERT_TRUE(eventually([&] { return internals(rig.core).space_waiter_count() == 1; })) << r.bytes;
    EXPECT_EQ(passes->load(), 1) << r.bytes;

    rig.rx(r.bytes);
    EXPECT_TRUE(eventually([&] { return passes->load() >= 2; })) << r.bytes;
    // Being woken does not have to end the wait, as 1000 bytes still do not fit. Abort and join
    // make sure the task is over before the next row starts.
    waiter.abort();
    run(waiter.join());
  }
}

}  // namespace

namespace {

// Only a line that is nothing but an answer answers a command. A startup line's report after a
// reset, or a message that quotes an error code, leaves the command waiting and the status
// report after it intact.
TEST(SessionReceive, OnlyAWholeAnswerLineCompletesACommand) {
  struct Row {
    const char* name;
    const char* bytes;
    std::vector<std::string> request_lines;
    std::optional<int> device_error;
    const char* log;
  };
  const Row rows[] = {
      {"startup line ran", ">G54:ok\r\n<Idle|MPos:1.000,0.000,0.000>\r\n", {}, std::nullopt, "Startup line ran: G54"},
      {"startup line failed", ">G4 P-1:error:20\r\n<Idle|MPos:1.000,0.000,0.000>\r\n", {}, 20,
       "Startup line failed: G4 P-1 (error:20)"},
      {"message quoting an error", "[MSG:Check error:3 here]\r\n<Idle|MPos:1.000,0.000,0.000>\r\n",
       {"[MSG:Check error:3 here]"}, std::nullopt, "Received informational line: [MSG:Check error:3 here]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ReceiveRig rig;
    auto request = rig.queue_request("$G");
    internals(rig.core).track_command(3, std::nullopt, "$G", request->ticket);
    auto mark = LogCapture::instance().mark();
    // Split where a fragment left by a half-matched line would swallow the report.
    std::string_view bytes = r.bytes;
    rig.rx(bytes.substr(0, 5));
    rig.rx(bytes.substr(5));
    EXPECT_FALSE(request->done.is_set());
    EXPECT_EQ(request->lines(), r.request_lines);
    EXPECT_EQ(internals(rig.core).pending_queue().size(), 1u);
    EXPECT_EQ(rig.core->state().machine_pos[0], 1.0);
    auto state = rig.core->state();
    EXPECT_EQ(state.error.has_value(), r.device_error.has_value());
    if (state.error && r.device_error) {
      EXPECT_EQ(state.error->code, *r.device_error);
    }
    EXPECT_TRUE(LogCapture::instance().contains(mark, r.log));

    rig.rx("ok\r\n");
    EXPECT_TRUE(request->done.is_set());
    EXPECT_EQ(request->lines().back(), "ok");
  }
}

// An error answer halts the job only when it answers one of the job's lines. A command written
// between them (GRBL refuses $# with error:8 while the machine moves) gets its own answer, and
// the job goes on.
TEST(SessionReceive, ACommandsErrorDuringAJobIsTheCommandsOnly) {
  ReceiveRig rig;
  internals(rig.core).set_job_running(true);
  auto request = std::make_shared<session::RequestShared>("$#");
  internals(rig.core).set_interactive_request(request);
  internals(rig.core).track_command(3, std::nullopt, "$#", request->ticket);
  internals(rig.core).track_command(10, 7, "G1 X10");
  auto mark = LogCapture::instance().mark();
  rig.rx("error:8\r\n");

  EXPECT_TRUE(request->done.is_set());
  EXPECT_EQ(request->lines(), (std::vector<std::string>{"error:8"}));
  EXPECT_FALSE(internals(rig.core).job_error());
  EXPECT_FALSE(LogCapture::instance().contains(mark, "GRBL error during job: error:8. Halting stream."));
  EXPECT_EQ(rig.events->of(Kind::Command).size(), 1u);

  // The job's own line refused: that is the job's error.
  rig.rx("error:9\r\n");
  EXPECT_EQ(*internals(rig.core).job_error(), session::SessionError::device("GRBL error: error:9"));
  EXPECT_TRUE(LogCapture::instance().contains(mark, "GRBL error during job: error:9. Halting stream."));
}

// The receive-buffer size is learned only from the answer to the session's own build-info query,
// or from an idle report while none of the session's lines is in the buffer, and never beyond
// what a GRBL controller has.
TEST(SessionReceive, ABufferSizeIsBelievedOnlyWithinReason) {
  struct Row {
    const char* name;
    const char* bytes;
    const char* asked;  // the request the line comes in answer to, if any
    bool line_in_flight;
    std::size_t size;
  };
  const Row rows[] = {
      {"answer to $I", "[OPT:V,15,256]\r\n", "$I", false, 256},
      {"unsolicited option line", "[OPT:V,15,256]\r\n", nullptr, false, 127},
      {"option line answering another command", "[OPT:V,15,256]\r\n", "$G", false, 127},
      {"answer to $I beyond any controller", "[OPT:V,15,100000]\r\n", "$I", false, 127},
      {"largest believable", "[OPT:V,15,16384]\r\n", "$I", false, 16384},
      {"idle report with nothing in flight", "<Idle|MPos:0,0,0|Bf:15,1024>\r\n", nullptr, false, 1024},
      {"idle report beyond any controller", "<Idle|MPos:0,0,0|Bf:15,100000>\r\n", nullptr, false, 127},
      {"idle report during a dwell with lines queued", "<Idle|MPos:0,0,0|Bf:100,399>\r\n", nullptr, true, 127},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ReceiveRig rig;
    if (r.asked != nullptr) {
      auto request = std::make_shared<session::RequestShared>(r.asked);
      internals(rig.core).set_interactive_request(request);
      internals(rig.core).track_command(3, std::nullopt, r.asked, request->ticket);
    }
    if (r.line_in_flight) internals(rig.core).track_command(9, std::nullopt, "G4 P5");
    rig.rx(r.bytes);
    EXPECT_EQ(rig.core->rx_buffer_size(), r.size);
    EXPECT_EQ(rig.events->of(Kind::Config).empty(), r.size == 127);
  }
}

}  // namespace
