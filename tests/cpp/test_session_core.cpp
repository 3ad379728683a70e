// Building a session core and its simple accessors.
#include "grbl/session/core.hpp"

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "session_test_view.hpp"

namespace {

using namespace emberlink::testing;
using Kind = RecordingEvents::Kind;

// Takes fast_config() and swaps in only the transport, so a test picks its link by the type of
// spec it passes. Tests that only read accessors leave events null.
std::shared_ptr<session::SessionCore> build(session::TransportSpec spec, std::shared_ptr<RecordingEvents> events = nullptr) {
  auto config = fast_config();
  config.transport = std::move(spec);
  return session::SessionCore::create(std::move(config), {}, std::move(events));
}

TEST(SessionCore, LinkSelectionBuildsTheTransport) {
  EXPECT_EQ(build(session::SerialSpec{"/dev/ttyUSB0", 115200})->resource_uri(), "serial:///dev/ttyUSB0");
  EXPECT_EQ(build(session::TelnetSpec{"192.168.1.5", 23})->resource_uri(), "tcp://192.168.1.5:23");

  // The mock selection shares the caller's MockInner: what the session writes shows there.
  auto inner = std::make_shared<transport::MockInner>();
  auto events = std::make_shared<RecordingEvents>();
  auto core = build(session::MockSpec{inner}, events);
  // Comparing shared pointers compares addresses, so this holds only if the core uses the caller's
  // own object.
  EXPECT_EQ(internals(core).transport(), inner);
  EXPECT_EQ(core->resource_uri(), std::nullopt);
  // connect() is never run in this test; the mock is marked connected by hand so that the realtime
  // byte gets through to it.
  inner->set_connected(true);
  EXPECT_TRUE(run(core->send_realtime("?", false)));
  ASSERT_EQ(inner->sent().size(), 1u);
  EXPECT_EQ(inner->sent()[0], transport::Bytes{'?'});
}

TEST(SessionCore, FreshCoreState) {
  auto core = build(session::MockSpec{});
  EXPECT_EQ(core->state(), types::DeviceState{});
  EXPECT_EQ(internals(core).connection_status(), TransportStatus::Unknown);
  EXPECT_EQ(internals(core).last_done_op(), -1);
  EXPECT_FALSE(core->is_job_running());
  EXPECT_TRUE(core->pending_commands().empty());
  EXPECT_EQ(core->rx_buffer_size(), 127u);
  // No queue before the first connect: sending fails.
  EXPECT_FALSE(internals(core).queue_command(std::make_shared<session::RequestShared>("x")));
}

TEST(SessionCore, ConnectionStatusIsReportedEveryTime) {
  auto events = std::make_shared<RecordingEvents>();
  auto core = build(session::MockSpec{}, events);
  // The same status and message go in twice on purpose: both must come out as events, so repeats
  // are not filtered.
  core->update_connection_status(TransportStatus::Error, "x");
  core->update_connection_status(TransportStatus::Error, "x");
  auto ev = events->of(Kind::Connection);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].message, "x");
  EXPECT_EQ(internals(core).connection_status(), TransportStatus::Error);
}

TEST(SessionCore, DialectIsReplaceable) {
  auto core = build(session::MockSpec{});
  EXPECT_EQ(core->dialect().home_all, "$H");
  // auto makes d a copy, so editing it leaves the core's dialect alone until update_dialect hands
  // it back.
  auto d = core->dialect();
  d.home_all = "$H Z";
  core->update_dialect(d);
  EXPECT_EQ(core->dialect().home_all, "$H Z");
}

TEST(SessionCore, PendingCommandsOldestFirst) {
  auto core = build(session::MockSpec{});
  // The length counts the line end: "G0 X1" is 5 characters plus a newline, so 6, and two such
  // lines make the 12 checked below.
  internals(core).track_command(6, std::nullopt, "G0 X1");
  internals(core).track_command(6, 3, "G0 X2");
  EXPECT_EQ(core->pending_commands(), (std::vector<std::string>{"G0 X1", "G0 X2"}));
  EXPECT_EQ(core->buffer_count(), 12u);
}

}  // namespace
