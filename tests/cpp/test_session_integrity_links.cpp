// Command integrity over a real link: a loopback TCP controller that answers one line at a time,
// in order, as GRBL does.
#include "grbl/session/core.hpp"

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "loopback_server.hpp"
#include "scripted_controller.hpp"
#include "session_fixture.hpp"
#include "session_test_view.hpp"

namespace {

using namespace emberlink::testing;
namespace rt = emberlink::runtime;
using session::Lines;
using session::Result;
using session::SessionError;

const Lines kParserState{"[GC:G0 G54 G17]", "ok"};

// Gets the line without its newline. An empty string means the controller stays silent for that
// line, while nullopt leaves the reply to the controller's own default.
std::optional<std::string> gc_answer(const std::string& line) {
  if (line == "$G") return std::string("[GC:G0 G54 G17]\r\nok\r\n");
  if (line == "G0 X9" || line == "G4 P9") return std::string();  // lost, or still dwelling
  return std::nullopt;
}

// A session connected over loopback TCP to a scripted controller.
struct TcpRig {
  // The server must be serving before its port goes into the config. connect() returning is not
  // taken as being connected: the constructor also waits for the accepted controller and the
  // Connected event, and throws if either is missing, because gtest's fatal assertions cannot be
  // used in a constructor.
  explicit TcpRig(double command_timeout = 1.0) {
    LogCapture::instance();
    server.serve();
    events = std::make_shared<RecordingEvents>();
    auto config = fast_config();
    config.transport = session::TelnetSpec{"127.0.0.1", server.port()};
    config.handshake_timeout = 2.0;
    config.command_timeout = command_timeout;
    core = session::SessionCore::create(std::move(config), {}, events);
    run(core->connect());
    controller = server.wait_for_controller(0);
    if (!controller || !events->wait_for_connection(TransportStatus::Connected))
      throw std::runtime_error("session did not connect");
    // Set only now because the controller object exists once the link is accepted; the handshake
    // has already run on its default replies.
    controller->set_responder(gc_answer);
  }
  // Disconnects while all members are still alive. They are then destroyed in reverse order, so
  // the server outlives the core.
  ~TcpRig() { run(core->disconnect()); }

  LoopbackServer server;
  std::shared_ptr<RecordingEvents> events;
  std::shared_ptr<session::SessionCore> core;
  std::shared_ptr<ScriptedController> controller;
};

// Matches a whole line at any position, so other traffic before or after it does not matter.
bool saw_line(const ScriptedController& c, const std::string& line) {
  return c.wait_until([&](const ScriptedController::Record& r) {
    return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
  });
}

TEST(SessionIntegrityLinks, LateAnswerOverTcpGoesToItsOwnCommand) {
  TcpRig rig;
  rig.controller->hold_answers_from("G4 P3");
  auto dwell = run(rig.core->execute_command("G4 P3"));
  ASSERT_FALSE(dwell);
  EXPECT_EQ(dwell.error(), SessionError::timeout());
  Background<Result<Lines>> next(rig.core->execute_interactive_command("$G"));
  // Release the held answer only once the exclusive command is waiting for the earlier one;
  // released sooner, the late ok could be gone before the two ever overlap.
  ASSERT_TRUE(eventually([&] { return internals(rig.core).empty_waiter_count() > 0; }));
  rig.controller->release_held();
  auto r = next.get();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, kParserState);
}

TEST(SessionIntegrityLinks, LostAnswerOverTcpIsResynchronised) {
  TcpRig rig;
  auto lost = run(rig.core->execute_command("G0 X9"));
  ASSERT_FALSE(lost);
  auto r = run(rig.core->execute_interactive_command("$G"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, kParserState);
  // The test never sends this short dwell; the session does. Answers come in order, so once the
  // dwell is answered, the missing answer to "G0 X9" can no longer arrive.
  EXPECT_TRUE(saw_line(*rig.controller, "G4 P0.01"));
  // A queued command after the exclusive one: were the accounting still one answer off, it would
  // not get the full report back.
  auto again = run(rig.core->execute_command("$G"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, kParserState);
}

TEST(SessionIntegrityLinks, ControllerResetOverTcpFailsTheWaitingCommand) {
  // With 60 seconds to run, the command cannot fail by time-out first, so the error must come from
  // the reset.
  TcpRig rig(60.0);
  Background<Result<Lines>> waiting(rig.core->execute_interactive_command("G4 P9"));
  ASSERT_TRUE(saw_line(*rig.controller, "G4 P9"));
  rig.controller->push(ScriptedController::kWelcome);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SessionError::Kind::Connection);
  auto next = run(rig.core->execute_interactive_command("$G"));
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(*next, kParserState);
}

TEST(SessionIntegrityLinks, SilentControllerOverTcpIsReportedAndReconnected) {
  TcpRig rig;
  // Marked before muting, so that the Connected event of the first link cannot satisfy the last
  // wait.
  const std::size_t from = rig.events->size();
  rig.controller->set_muted(true);
  ASSERT_TRUE(rig.events->wait_until([&](const auto& ev) {
    for (std::size_t i = from; i < ev.size(); ++i)
      if (ev[i].kind == RecordingEvents::Kind::Connection && ev[i].status == TransportStatus::Error &&
          ev[i].message == "No response from device")
        return true;
    return false;
  }));
  // The link is closed and opened anew; the new connection's controller answers.
  ASSERT_TRUE(rig.controller->wait_for_peer_closed());
  ASSERT_TRUE(rig.server.wait_for_controller(1));
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected, from));
}

}  // namespace
