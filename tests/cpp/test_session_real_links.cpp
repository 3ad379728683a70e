// Whole sessions over the real transports: a pseudo-terminal standing in for a USB-serial
// adapter, and a loopback TCP controller.
#include "grbl/session/core.hpp"

#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "pty_pair.hpp"
#include "scripted_controller.hpp"
#include "session_fixture.hpp"
#include "session_test_view.hpp"

namespace {

using namespace emberlink::testing;
using session::Lines;

std::shared_ptr<session::SessionCore> session_on(session::TransportSpec spec, std::shared_ptr<RecordingEvents> events) {
  return session_over_link(fast_config(), std::move(spec), std::move(events));
}

std::optional<std::string> gc_answer(const std::string& line) {
  if (line == "$G") return std::string("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\nok\r\n");
  return std::nullopt;
}

// Connects, exchanges a queued, an exclusive and a realtime command, and checks what the
// controller saw.
void exchange_commands(session::SessionCore& core, RecordingEvents& events, ScriptedController& controller) {
  // A fatal assertion in here returns from this helper only; the calling test carries on with its
  // next step.
  ASSERT_TRUE(events.wait_for_connection(TransportStatus::Connected));
  ASSERT_TRUE(controller.wait_for_lines(1));
  EXPECT_EQ(controller.lines().front(), "$I");
  // A fresh core starts at 127, so 128 shows that the size was updated while connecting.
  EXPECT_EQ(core.rx_buffer_size(), 128u);

  auto queued = run(core.execute_command("G0 X1"));
  ASSERT_TRUE(queued) << queued.error().display();
  EXPECT_EQ(*queued, (Lines{"ok"}));
  auto exclusive = run(core.execute_interactive_command("$G"));
  ASSERT_TRUE(exclusive) << exclusive.error().display();
  EXPECT_EQ(*exclusive, (Lines{"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", "ok"}));
  ASSERT_TRUE(run(core.send_realtime("!", false)));
  // Searched in the raw bytes, not in the lines: a realtime command has no line end and so never
  // becomes a line of its own.
  EXPECT_TRUE(controller.wait_until([](const ScriptedController::Record& r) { return r.received.find('!') != std::string::npos; }));
  EXPECT_TRUE(core.pending_commands().empty());
  auto lines = controller.lines();
  // The exact list also proves that the session slipped in no extra line, such as a dwell of its
  // own. Status queries are counted separately and do not show up here.
  EXPECT_EQ(lines, (std::vector<std::string>{"$I", "G0 X1", "$G"}));
  EXPECT_TRUE(controller.wait_until([](const ScriptedController::Record& r) { return r.status_queries >= 3; }));
}

TEST(SessionRealLinks, SerialOverAPseudoTerminal) {
  PtyPair pty;
  ScriptedController controller(pty.release_master());
  // The controller exists before the session connects here, so its responder can be in place from
  // the start, unlike over TCP.
  controller.set_responder(gc_answer);
  auto events = std::make_shared<RecordingEvents>();
  auto core = session_on(session::SerialSpec{pty.slave_path(), 115200}, events);
  // The URI carries the path but not the baud rate.
  EXPECT_EQ(core->resource_uri(), "serial://" + pty.slave_path());

  run(core->connect());
  exchange_commands(*core, *events, controller);
  run(core->disconnect());
  EXPECT_EQ(events->connection_statuses().back(), TransportStatus::Disconnected);
  // The transport must already be closed when disconnect() returns, so there is no waiting here.
  EXPECT_FALSE(internals(core).transport()->is_open());
}

TEST(SessionRealLinks, TcpControllerThatHangsUpIsReconnected) {
  LoopbackServer server;
  server.serve();
  auto events = std::make_shared<RecordingEvents>();
  auto core = session_on(session::TelnetSpec{"127.0.0.1", server.port()}, events);
  run(core->connect());
  auto first = server.wait_for_controller(0);
  ASSERT_TRUE(first);
  first->set_responder(gc_answer);
  exchange_commands(*core, *events, *first);

  // The device goes away; the session notices, sleeps, and is back on the next connection.
  const std::size_t from = events->size();
  first->stop();
  ASSERT_TRUE(events->wait_for_connection(TransportStatus::Sleeping, from));
  ASSERT_TRUE(events->wait_for_connection(TransportStatus::Connected, from));
  auto second = server.wait_for_controller(1);
  ASSERT_TRUE(second);
  // The new connection has a controller of its own without gc_answer, so this move relies on its
  // default ok.
  auto again = run(core->execute_command("G0 X2"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, (Lines{"ok"}));

  run(core->disconnect());
  EXPECT_TRUE(second->wait_for_peer_closed());
  EXPECT_EQ(events->connection_statuses().back(), TransportStatus::Disconnected);
}

TEST(SessionRealLinks, UnreachableEndpointsReportErrorsAndRetryUntilDisconnect) {
  // One device path that should not exist and one local port where no listener is expected, so
  // that opening fails on both kinds of link.
  const session::TransportSpec specs[] = {session::SerialSpec{"/dev/emberlink-no-such-port", 115200},
                                          session::TelnetSpec{"127.0.0.1", 1}};
  for (const auto& spec : specs) {
    auto events = std::make_shared<RecordingEvents>();
    auto core = session_on(spec, events);
    run(core->connect());
    ASSERT_TRUE(events->wait_until([](const auto& ev) {
      std::size_t sleeps = 0;
      // Each matching event adds 1. Two sleeps mean that the session failed, slept, tried again
      // and failed again, so a single attempt is not enough to pass.
      for (auto& e : ev) sleeps += e.kind == RecordingEvents::Kind::Connection && e.status == TransportStatus::Sleeping;
      return sleeps >= 2;
    }));
    auto errors = events->of(RecordingEvents::Kind::Connection);
    ASSERT_FALSE(errors.empty());
    // The first connection event must already be the error; nothing is reported ahead of it.
    EXPECT_EQ(errors[0].status, TransportStatus::Error);
    // The message is optional, so it is checked before the next line dereferences it.
    ASSERT_TRUE(errors[0].message);
    EXPECT_TRUE(errors[0].message->starts_with("connection error: ")) << *errors[0].message;
    // Without this the loop would keep retrying; Disconnected must be the last status even when no
    // link was ever opened.
    run(core->disconnect());
    EXPECT_EQ(events->connection_statuses().back(), TransportStatus::Disconnected);
  }
}

}  // namespace
