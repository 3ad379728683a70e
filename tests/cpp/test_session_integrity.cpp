// Command integrity against a GRBL-like scripted controller (one answer per line, in order):
// every command gets its own answer or a clear error, promptly.
#include "grbl/session/core.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "eventually.hpp"
#include "session_fixture.hpp"
#include "session_test_view.hpp"

namespace {

using namespace emberlink::testing;
namespace rt = emberlink::runtime;
using Kind = RecordingEvents::Kind;
using session::Lines;
using session::Result;
using session::SessionError;
using types::DeviceStatus;

std::optional<std::string> gc_answer(const std::string& chunk) {
  if (chunk == "$G\n") return std::string("[GC:G0 G54 G17]\r\nok\r\n");
  return std::nullopt;
}

const Lines kParserState{"[GC:G0 G54 G17]", "ok"};

// --- answers belong to their command -------------------------------------------------------

// The receive path alone, with the accounting as the write paths leave it: a request in its
// slot and its line tracked behind lines whose callers gave up.
struct ReceiveRig {
  ReceiveRig() {
    LogCapture::instance();
    events = std::make_shared<RecordingEvents>();
    core = session::SessionCore::create(fast_config(), {}, events, std::make_shared<transport::MockInner>());
  }
  void rx(std::string_view bytes) {
    core->handle_rx(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  std::shared_ptr<RecordingEvents> events;
  std::shared_ptr<session::SessionCore> core;
};

TEST(SessionIntegrity, EachAnswerAndItsLinesGoToTheLineTheyAnswer) {
  struct Row {
    const char* name;
    std::vector<std::string> stale;   // lines written earlier whose callers gave up
    std::vector<std::string> chunks;  // what the controller sends, in order
    Lines want;                       // the request's result; empty: still unanswered
  };
  const Row rows[] = {
      {"late ok then the answer, one chunk", {"G4 P3"}, {"ok\r\n[GC:G0 G54 G17]\r\nok\r\n"}, kParserState},
      {"late ok then the answer, cut anywhere", {"G4 P3"}, {"ok\r\n[GC:G0 G5", "4 G17]\r\no", "k\r\n"}, kParserState},
      {"a slow report's lines and answer first", {"$$"}, {"$0=10\r\n$1=25\r\nok\r\n[GC:G0 G54 G17]\r\nok\r\n"}, kParserState},
      {"a late error answer", {"G1 X"}, {"error:20\r\n[GC:G0 G54 G17]\r\nok\r\n"}, kParserState},
      {"two late answers", {"G4 P3", "G4 P2"}, {"ok\r\nok\r\n", "[GC:G0 G54 G17]\r\nok\r\n"}, kParserState},
      {"only the late answer came", {"G4 P3"}, {"ok\r\n"}, {}},
      {"a probe's late report and answer", {"G38.2 Z-10 F50"}, {"[PRB:0.000,0.000,-1.000:1]\r\nok\r\n"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReceiveRig rig;
    for (const auto& line : row.stale) {
      session::RequestShared abandoned(line);  // its caller is gone: no slot holds it
      internals(rig.core).track_command(line.size() + 1, std::nullopt, line, abandoned.ticket);
    }
    auto request = std::make_shared<session::RequestShared>("$G");
    internals(rig.core).set_interactive_request(request);
    internals(rig.core).track_command(3, std::nullopt, "$G", request->ticket);
    for (const auto& chunk : row.chunks) rig.rx(chunk);
    EXPECT_EQ(request->lines(), row.want);
    EXPECT_EQ(request->done.is_set(), !row.want.empty());
    EXPECT_EQ(rig.core->pending_commands().size(), row.want.empty() ? 1u : 0u);
  }
}

TEST(SessionIntegrity, LateAnswersAreConsumedAndLoggedNotHandedOn) {
  ReceiveRig rig;
  session::RequestShared abandoned("G4 P3");
  internals(rig.core).track_command(6, std::nullopt, "G4 P3", abandoned.ticket);
  auto request = std::make_shared<session::RequestShared>("G0 X1");
  internals(rig.core).set_queued_request(request);
  internals(rig.core).track_command(6, std::nullopt, "G0 X1", request->ticket);
  const auto mark = LogCapture::instance().mark();
  rig.rx("ok\r\n");
  EXPECT_FALSE(request->done.is_set());
  EXPECT_TRUE(request->lines().empty());
  EXPECT_TRUE(rig.events->of(Kind::Command).empty());  // nobody's command completed
  EXPECT_EQ(LogCapture::instance().levels(mark, "Discarding late answer \"ok\" to \"G4 P3\": its caller stopped waiting."),
            (std::vector<emberlink::log::Level>{emberlink::log::Level::Debug}));
  rig.rx("ok\r\n");
  EXPECT_EQ(request->lines(), (Lines{"ok"}));
}

// A dwell that outlasts its caller is answered later, in order: the commands after it, queued or
// exclusive, still get their own answers.
TEST(SessionIntegrity, ACommandAfterOneWhoseCallerGaveUpGetsItsOwnAnswer) {
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "queued");
    auto config = fast_config();
    config.command_timeout = 1.0;
    SessionRig rig(config);
    rig.controller.respond(gc_answer);
    rig.connect_and_wait();
    rig.controller.hold_answers_from("G4 P3\n");
    auto dwell = run(rig.core->execute_command("G4 P3"));
    ASSERT_FALSE(dwell);
    EXPECT_EQ(dwell.error(), SessionError::timeout());

    const auto mark = LogCapture::instance().mark();
    Background<Result<Lines>> next(exclusive ? rig.core->execute_interactive_command("$G")
                                             : rig.core->execute_command("$G"));
    if (exclusive) {
      // It waits for the earlier answer before it writes.
      ASSERT_TRUE(eventually([&] { return internals(rig.core).empty_waiter_count() > 0; }));
    } else {
      // The idle device is asked with a dwell of its own, answered only after the long one.
      ASSERT_TRUE(rig.controller.wait_for_write("G4 P0.01\n"));
    }
    EXPECT_EQ(rig.controller.count("$G\n"), 0u);
    rig.controller.release_held();  // the dwell ends: its late answer, then whatever followed
    auto r = next.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, kParserState);
    EXPECT_TRUE(rig.core->pending_commands().empty());
    EXPECT_TRUE(LogCapture::instance().contains(mark, "Discarding late answer \"ok\" to \"G4 P3\": its caller stopped waiting."));
  }
}

// An answer lost on the wire: the device is idle, the dwell's answer is the last to come, and the
// commands after it are in step again.
TEST(SessionIntegrity, ALostAnswerIsFoundOutAndTheNextCommandsAreInStep) {
  SessionRig rig;
  rig.controller.respond([](const std::string& chunk) -> std::optional<std::string> {
    if (chunk == "G0 X9\n") return std::string();  // the answer that never arrives
    return gc_answer(chunk);
  });
  rig.connect_and_wait();
  auto lost = run(rig.core->execute_command("G0 X9"));
  ASSERT_FALSE(lost);
  const auto mark = LogCapture::instance().mark();
  for (int i = 0; i < 3; ++i) {
    auto r = run(i % 2 == 0 ? rig.core->execute_command("$G") : rig.core->execute_interactive_command("$G"));
    if (!r) {
      for (auto& rec : LogCapture::instance().since(mark)) std::cerr << rec.target << ": " << rec.message << "\n";
    }
    ASSERT_TRUE(r) << i << ": " << r.error().display();
    EXPECT_EQ(*r, kParserState);
  }
  EXPECT_EQ(rig.controller.count("G4 P0.01\n"), 1u);
  EXPECT_TRUE(LogCapture::instance().contains(mark, "The answers to 1 command(s) were lost. Resetting the host's accounting."));
  EXPECT_TRUE(rig.core->pending_commands().empty());
}

// --- the controller resets -------------------------------------------------------------------

TEST(SessionIntegrity, AControllerResetFailsWhatWaitsAtOnce) {
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "queued");
    auto config = fast_config();
    config.command_timeout = 60.0;
    SessionRig rig(config);
    rig.controller.respond([](const std::string& chunk) -> std::optional<std::string> {
      if (chunk == "G4 P9\n") return std::string();  // still dwelling when the reset comes
      return std::nullopt;
    });
    rig.connect_and_wait();
    Background<Result<Lines>> waiting(exclusive ? rig.core->execute_interactive_command("G4 P9")
                                                : rig.core->execute_command("G4 P9"));
    ASSERT_TRUE(rig.controller.wait_for_write("G4 P9\n"));
    rig.controller.push(MockController::kBanner);
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SessionError::Kind::Connection);
    EXPECT_NE(r.error().message.find("controller reset"), std::string::npos) << r.error().message;
    EXPECT_TRUE(rig.core->pending_commands().empty());
    // Nothing stale is left to wedge the next exclusive command.
    auto next = run(rig.core->execute_interactive_command("G0 X1"));
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(*next, (Lines{"ok"}));
  }
}

TEST(SessionIntegrity, AResetDuringAJobEndsItUnlessItIsTheSessionsOwnCancel) {
  for (const bool own_cancel : {false, true}) {
    SCOPED_TRACE(own_cancel ? "cancel" : "unasked");
    ReceiveRig rig;
    internals(rig.core).set_job_running(true);
    internals(rig.core).set_cancelled(own_cancel);
    internals(rig.core).track_command(10, 3, "G1 X10 F100");
    rig.rx("ALARM:3\r\n");
    internals(rig.core).set_job_error(std::nullopt);  // the alarm's own job error is another rule
    rig.rx("\r\nGrbl 1.1h ['$' for help]\r\n");
    EXPECT_TRUE(rig.core->pending_commands().empty());
    auto error = internals(rig.core).job_error();
    if (own_cancel) {
      EXPECT_FALSE(error);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind, SessionError::Kind::Connection);
    }
  }
}

// An answer that came before the banner in the same chunk was still answered.
TEST(SessionIntegrity, AnAnswerBeforeTheBannerStillCounts) {
  ReceiveRig rig;
  auto request = std::make_shared<session::RequestShared>("G0 X1");
  internals(rig.core).set_queued_request(request);
  internals(rig.core).track_command(6, std::nullopt, "G0 X1", request->ticket);
  rig.rx("ok\r\n\r\nGrbl 1.1h ['$' for help]\r\n");
  EXPECT_EQ(request->lines(), (Lines{"ok"}));
  EXPECT_FALSE(request->failure());
}

// --- disconnect ------------------------------------------------------------------------------

TEST(SessionIntegrity, DisconnectEndsEveryCommandThatWaitsOnTheLink) {
  auto config = fast_config();
  config.command_timeout = std::numeric_limits<double>::infinity();
  SessionRig rig(config);
  rig.controller.respond([](const std::string& chunk) -> std::optional<std::string> {
    if (chunk == "G4 P9\n") return std::string();
    return std::nullopt;
  });
  rig.connect_and_wait();
  Background<Result<Lines>> in_flight(rig.core->execute_command("G4 P9"));
  ASSERT_TRUE(rig.controller.wait_for_write("G4 P9\n"));
  Background<Result<Lines>> queued(rig.core->execute_command("G0 X1"));
  Background<Result<Lines>> exclusive(rig.core->execute_interactive_command("$G"));
  ASSERT_TRUE(eventually([&] { return internals(rig.core).command_lock_held() || internals(rig.core).empty_waiter_count() > 0; }));
  rig.disconnect();
  for (auto* waiting : {&in_flight, &queued, &exclusive}) {
    auto r = waiting->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SessionError::Kind::Connection) << r.error().display();
  }
  EXPECT_EQ(rig.controller.count("G0 X1\n"), 0u);
  EXPECT_EQ(rig.controller.count("$G\n"), 0u);
}

// --- a device that falls silent ----------------------------------------------------------------

TEST(SessionIntegrity, ADeviceThatFallsSilentIsReportedAndReconnected) {
  SessionRig rig;
  rig.connect_and_wait();
  const std::size_t from = rig.events->size();
  rig.controller.set_silent(true);
  ASSERT_TRUE(rig.events->wait_until([&](const auto& ev) {
    for (std::size_t i = from; i < ev.size(); ++i)
      if (ev[i].kind == Kind::Connection && ev[i].status == TransportStatus::Error &&
          ev[i].message == "No response from device")
        return true;
    return false;
  }));
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Sleeping, from));
  // It answers again: the usual loop connects anew.
  const std::size_t back = rig.events->size();
  rig.controller.set_silent(false);
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected, back));
}

TEST(SessionIntegrity, AQuietButAnsweringDeviceStaysConnected) {
  SessionRig rig;
  rig.connect_and_wait();
  // Many more polls than the limit and longer than the handshake time-out, every one answered.
  ASSERT_TRUE(rig.controller.wait_for_write("?", 20));
  for (auto status : rig.events->connection_statuses()) EXPECT_NE(status, TransportStatus::Sleeping);
  EXPECT_EQ(internals(rig.core).connection_status(), TransportStatus::Connected);
}

// --- alarms ----------------------------------------------------------------------------------

TEST(SessionIntegrity, AnAlarmShowsAsAlarmWithItsError) {
  ReceiveRig rig;
  rig.rx("<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n");
  const std::size_t from = rig.events->size();
  rig.rx("ALARM:1\r\n");
  auto states = rig.events->of(Kind::State);
  ASSERT_FALSE(states.empty());
  const auto& alarm = states.back();
  EXPECT_EQ(alarm.state.status, DeviceStatus::Alarm);
  ASSERT_TRUE(alarm.state.error);
  EXPECT_EQ(rig.core->state().status, DeviceStatus::Alarm);
  EXPECT_EQ(rig.events->size() - from, 2u);  // one state change, one command status
  // A second alarm while one is shown changes nothing.
  rig.rx("ALARM:1\r\n");
  EXPECT_EQ(rig.events->of(Kind::State).size(), states.size());
}

// --- bounded input ---------------------------------------------------------------------------

TEST(SessionIntegrity, ReceiveBufferSizesNoControllerHasAreIgnored) {
  struct Row {
    const char* line;
    std::size_t want;
  };
  const Row rows[] = {
      {"[OPT:V,15,8]\r\n", 127},
      {"[OPT:V,15,15]\r\n", 127},
      {"<Idle|MPos:0.000,0.000,0.000|Bf:15,1|FS:0,0>\r\n", 127},
      {"[OPT:V,15,16]\r\n", 16},
      {"[OPT:V,15,256]\r\n", 256},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    ReceiveRig rig;
    // The option lines answer the session's own build-info query.
    internals(rig.core).set_interactive_request(std::make_shared<session::RequestShared>("$I"));
    const auto mark = LogCapture::instance().mark();
    rig.rx(row.line);
    EXPECT_EQ(rig.core->rx_buffer_size(), row.want);
    EXPECT_EQ(rig.events->of(Kind::Config).size(), row.want == 127 ? 0u : 1u);
    bool warned = false;
    for (const auto& r : LogCapture::instance().since(mark))
      warned |= r.level == emberlink::log::Level::Warn && r.message.starts_with("Ignoring reported RX buffer size");
    EXPECT_EQ(warned, row.want == 127);
  }
}

}  // namespace
