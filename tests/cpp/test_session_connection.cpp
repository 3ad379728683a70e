// The connection lifecycle over the in-memory transport, with a scripted controller.
#include "grbl/session/core.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>

#include "eventually.hpp"
#include "poll_witness.hpp"
#include "runtime/time.hpp"
#include "session_fixture.hpp"
#include "session_test_view.hpp"

namespace {

using namespace emberlink::testing;
namespace rt = emberlink::runtime;
using Kind = RecordingEvents::Kind;

// A handshake that waits long for each report: a second query would only go out if the first
// report did not complete the handshake, never because an answer was slow to come.
session::SessionConfig patient_handshake() {
  auto config = fast_config();
  config.handshake_poll_interval = 5.0;
  config.handshake_timeout = 10.0;
  return config;
}

TEST(SessionConnection, HandshakeOnTheFirstReportThenBuildInfoThenConnected) {
  SessionRig rig(patient_handshake());
  auto mark = LogCapture::instance().mark();
  rig.connect_and_wait();

  auto writes = rig.controller.writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], "?");
  EXPECT_EQ(writes[1], "$I\n");
  EXPECT_EQ(rig.events->connection_statuses().front(), TransportStatus::Connected);
  EXPECT_EQ(rig.core->rx_buffer_size(), 128u);  // from [OPT:V,15,128]
  auto& log = LogCapture::instance();
  EXPECT_TRUE(log.contains(mark, "Connection established successfully."));
  EXPECT_TRUE(log.contains(mark, "Connected to GRBL version 1.1h"));
  EXPECT_FALSE(log.contains(mark, "Device did not report RX buffer size via $I. Using default 127 bytes."));

  // Then the background poll keeps going.
  EXPECT_TRUE(rig.controller.wait_for_write("?", 4));
}

TEST(SessionConnection, SilentDeviceTimesOutSleepsAndTriesAgain) {
  auto config = fast_config();
  config.reconnect_delay = 1.0;  // what is seen right after SLEEPING is the first attempt alone
  SessionRig rig(config);
  rig.controller.set_silent(true);
  auto mark = LogCapture::instance().mark();
  const auto start = std::chrono::steady_clock::now();
  rig.connect();

  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Sleeping));
  const auto first_sleep = std::chrono::steady_clock::now();
  EXPECT_GE(first_sleep - start, 250ms);  // handshake_timeout 0.3 s
  auto ev = rig.events->of(Kind::Connection);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].status, TransportStatus::Error);
  EXPECT_EQ(ev[0].message, "No response from device");
  EXPECT_EQ(ev[1].status, TransportStatus::Sleeping);
  EXPECT_TRUE(LogCapture::instance().contains(
      mark, "No response from device. Port may be a phantom COM port without a connected device."));
  // One query per poll interval (0.3 s / 0.05 s), never a flood; a loaded machine may fit fewer.
  const std::size_t queries = rig.controller.count("?");
  EXPECT_GE(queries, 2u);
  EXPECT_LE(queries, 8u);

  // A second attempt follows the reconnect delay, and a device that wakes up is connected.
  ASSERT_TRUE(rig.controller.wait_for_write("?", queries + 1));
  rig.controller.set_silent(false);
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected));
  EXPECT_TRUE(LogCapture::instance().contains(mark, "Connection lost. Reconnecting."));
}

TEST(SessionConnection, WelcomeBannerCompletesTheHandshake) {
  SessionRig rig(patient_handshake());
  // A controller that was reset by the port opening greets instead of answering the query.
  rig.controller.respond([](const std::string& chunk) -> std::optional<std::string> {
    if (chunk == "?") return std::string(MockController::kBanner);
    return std::nullopt;
  });
  rig.connect_and_wait();
  EXPECT_EQ(rig.controller.writes()[1], "$I\n");
}

TEST(SessionConnection, BannerPushedRightAfterOpenCompletesTheHandshake) {
  auto config = fast_config();
  config.handshake_timeout = 10.0;  // the banner comes when this thread gets to push it
  SessionRig rig(config);
  // A controller that ignores status queries and only greets once the port is open.
  rig.controller.respond([](const std::string& chunk) -> std::optional<std::string> {
    if (chunk == "?") return std::string();
    return std::nullopt;
  });
  rig.connect();
  ASSERT_TRUE(eventually([&] { return rig.controller.inner()->is_open(); }));
  rig.controller.push(MockController::kBanner);
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected));
  EXPECT_EQ(rig.events->connection_statuses().front(), TransportStatus::Connected);
  EXPECT_EQ(rig.controller.lines().front(), "$I\n");
}

TEST(SessionConnection, LifecycleLogLevels) {
  using emberlink::log::Level;
  auto& log = LogCapture::instance();
  SessionRig rig;
  rig.controller.set_silent(true);
  auto mark = log.mark();
  rig.connect();
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Sleeping));
  rig.controller.set_silent(false);
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected));
  rig.disconnect();
  struct Row {
    const char* message;
    Level level;
  };
  const Row rows[] = {
      {"Entering connection loop.", Level::Debug},
      {"Entering command queue loop.", Level::Debug},
      {"No response from device. Port may be a phantom COM port without a connected device.", Level::Warn},
      {"Connection lost. Reconnecting.", Level::Debug},
      {"Connection established successfully.", Level::Info},
  };
  for (const Row& r : rows) {
    auto levels = log.levels(mark, r.message);
    ASSERT_FALSE(levels.empty()) << r.message;
    for (auto level : levels) EXPECT_EQ(level, r.level) << r.message;
  }
}

// The handshake reports the link's own message; the poll loop logs the transport error as the
// transport displays it. Both attempts end in SLEEPING and a retry.
TEST(SessionConnection, QueryWriteFailuresEndTheAttempt) {
  using emberlink::log::Level;
  auto& log = LogCapture::instance();
  {
    SessionRig rig;
    rig.controller.inner()->set_write_error("boom");
    auto mark = log.mark();
    rig.connect();
    ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Sleeping));
    auto ev = rig.events->of(Kind::Connection);
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].status, TransportStatus::Error);
    EXPECT_EQ(ev[0].message, "boom");
    EXPECT_EQ(ev[1].status, TransportStatus::Sleeping);
    EXPECT_EQ(log.levels(mark, "Connection error: boom").front(), Level::Error);
    EXPECT_TRUE(rig.controller.lines().empty());  // no build-info query
    rig.controller.inner()->set_write_error(std::nullopt);
    EXPECT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected));
  }
  {
    SessionRig rig;
    rig.connect_and_wait();
    const std::size_t from = rig.events->size();
    auto mark = log.mark();
    rig.controller.inner()->set_write_error("boom");
    ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Sleeping, from));
    ASSERT_TRUE(log.wait_for(mark, "Connection lost while sending poll: connection error: boom"));
    EXPECT_EQ(log.levels(mark, "Connection lost while sending poll: connection error: boom").front(), Level::Warn);
    // A report can still change the state in between (overrides come every few reports); the
    // poll failure itself reports nothing but the sleep.
    auto ev = rig.events->events();
    auto first = std::find_if(ev.begin() + static_cast<std::ptrdiff_t>(from), ev.end(),
                              [](const auto& e) { return e.kind == Kind::Connection; });
    ASSERT_NE(first, ev.end());
    EXPECT_EQ(first->status, TransportStatus::Sleeping);
    rig.controller.inner()->set_write_error(std::nullopt);
    EXPECT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected, from));
  }
}

TEST(SessionConnection, NoPollsWhileAJobRunsUnlessConfigured) {
  for (bool poll_while_running : {false, true}) {
    auto config = fast_config();
    config.poll_status_while_running = poll_while_running;
    SessionRig rig(config);
    rig.connect_and_wait();
    internals(rig.core).set_job_running(true);
    // A poll that had passed the job check before the flag was set may still go out: one.
    const std::size_t before = rig.controller.count("?");
    if (poll_while_running) {
      EXPECT_TRUE(rig.controller.wait_for_write("?", before + 3));
    } else {
      // What is checked is that time passing writes nothing: six poll intervals.
      ASSERT_TRUE(PollWitness().intervals_pass(6));
      EXPECT_LE(rig.controller.count("?"), before + 1);
    }
    internals(rig.core).set_job_running(false);
    EXPECT_TRUE(rig.controller.wait_for_write("?", rig.controller.count("?") + 1));
  }
}

TEST(SessionConnection, CommandWriteFailureSetsErrorAndTheNextAnsweredPollRecovers) {
  SessionRig rig;
  rig.connect_and_wait();
  auto mark = LogCapture::instance().mark();
  const std::size_t from = rig.events->size();
  rig.controller.fail_next_line("cable pulled");
  auto result = run(rig.core->execute_command("G0 X1"));
  ASSERT_FALSE(result);
  // At once, with the transport's reason, not after command_timeout.
  EXPECT_EQ(result.error(), session::SessionError::connection("cable pulled"));
  EXPECT_TRUE(LogCapture::instance().contains(mark, "Connection error during command: cable pulled"));

  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected, from));
  auto ev = rig.events->events();
  std::vector<std::pair<TransportStatus, std::optional<std::string>>> seen;
  for (std::size_t i = from; i < ev.size(); ++i)
    if (ev[i].kind == Kind::Connection) seen.emplace_back(ev[i].status, ev[i].message);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(TransportStatus::Error, std::optional<std::string>("cable pulled")));
  EXPECT_EQ(seen[1].first, TransportStatus::Connected);
  EXPECT_TRUE(LogCapture::instance().contains(mark, "Device responded after connection error; recovering connection status."));
}

TEST(SessionConnection, DisconnectStopsEverythingAndWritesNothingMore) {
  SessionRig rig;
  rig.connect_and_wait();
  rig.disconnect();
  EXPECT_EQ(rig.events->connection_statuses().back(), TransportStatus::Disconnected);
  EXPECT_FALSE(rig.controller.inner()->is_open());
  const std::size_t writes = rig.controller.writes().size();
  ASSERT_TRUE(PollWitness().intervals_pass(6));
  EXPECT_EQ(rig.controller.writes().size(), writes);
  EXPECT_EQ(rig.events->connection_statuses().back(), TransportStatus::Disconnected);
  // The queue is gone with the connection.
  auto r = run(rig.core->execute_command("G0 X1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), session::SessionError::connection("command queue unavailable"));
}

// An error kept from the previous link would hide every error of the new one (first error wins).
TEST(SessionConnection, ConnectClearsTheDeviceErrorOfThePreviousLink) {
  SessionRig rig;
  rig.connect_and_wait();
  rig.controller.push("error:9\r\n");
  auto eventually_error = [&](std::optional<int> code) {
    return emberlink::testing::eventually([&] {
      auto e = rig.core->state().error;
      return (e ? std::optional<int>(e->code) : std::nullopt) == code;
    });
  };
  ASSERT_TRUE(eventually_error(9));
  rig.disconnect();
  auto connects = [&] {
    auto s = rig.events->connection_statuses();
    return std::count(s.begin(), s.end(), TransportStatus::Connected);
  };
  const auto before = connects();
  rig.connect();
  EXPECT_FALSE(rig.core->state().error);
  ASSERT_TRUE(emberlink::testing::eventually([&] { return connects() > before; }));
  rig.controller.push("error:20\r\n");
  EXPECT_TRUE(eventually_error(20));
}

TEST(SessionConnection, DisconnectWhileSleepingBeforeAReconnect) {
  auto config = fast_config();
  config.reconnect_delay = 5.0;
  SessionRig rig(config);
  rig.controller.set_silent(true);
  rig.connect();
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Sleeping));
  const std::size_t writes = rig.controller.writes().size();
  const auto start = std::chrono::steady_clock::now();
  rig.disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not held up by the 5 s delay
  ASSERT_TRUE(PollWitness().intervals_pass(4));
  EXPECT_EQ(rig.controller.writes().size(), writes);
  auto statuses = rig.events->connection_statuses();
  EXPECT_EQ(statuses, (std::vector<TransportStatus>{TransportStatus::Error, TransportStatus::Sleeping,
                                                    TransportStatus::Disconnected}));
}

TEST(SessionConnection, LinkDownReconnects) {
  SessionRig rig;
  rig.connect_and_wait();
  const std::size_t from = rig.events->size();
  rig.controller.inner()->set_connected(false);
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Sleeping, from));
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected, from));
  EXPECT_EQ(rig.controller.count("$I\n"), 2u);
}

// A link whose reader has ended while writes still succeed (a half-closed socket) is dead:
// polling it on would never see another answer.
TEST(SessionConnection, LinkThatStopsDeliveringIsReconnected) {
  SessionRig rig;
  rig.connect_and_wait();
  auto mark = LogCapture::instance().mark();
  const std::size_t from = rig.events->size();
  // Taking the receive side away from the session ends its channel; the mock stays "up".
  auto [other_tx, other_rx] = rt::make_channel<transport::Bytes>();
  EXPECT_TRUE(run(rig.controller.inner()->open(std::move(other_tx))));
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Sleeping, from));
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected, from));
  EXPECT_TRUE(LogCapture::instance().contains(mark, "Connection lost: the link stopped delivering data."));
}

TEST(SessionConnection, ANewLinkStartsWithCleanAccounting) {
  SessionRig rig;
  rig.connect_and_wait();
  // A command the device never answers leaves its pending entry behind...
  rig.controller.respond([](const std::string& chunk) -> std::optional<std::string> {
    if (chunk == "G0 X1\n") return std::string();
    return std::nullopt;
  });
  auto r = run(rig.core->execute_command("G0 X1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(rig.core->pending_commands(), (std::vector<std::string>{"G0 X1"}));

  // ...which the next link must not inherit: its build-info query goes out at once.
  auto mark = LogCapture::instance().mark();
  const std::size_t from = rig.events->size();
  rig.controller.inner()->set_connected(false);
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected, from));
  EXPECT_EQ(rig.controller.count("$I\n"), 2u);
  EXPECT_TRUE(rig.core->pending_commands().empty());
  EXPECT_FALSE(LogCapture::instance().contains(mark, "Failed to retrieve build info: operation timed out"));
}

TEST(SessionConnection, ConcurrentConnectsLeaveOneConnection) {
  SessionRig rig;
  std::vector<rt::TaskHandle> connects;
  for (int i = 0; i < 6; ++i) connects.push_back(rt::spawn(rig.core->connect()));
  rig.connected = true;
  for (auto& c : connects) run(c.join());
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected));
  rig.disconnect();
  // An orphaned connection loop would go on polling.
  const std::size_t writes = rig.controller.writes().size();
  ASSERT_TRUE(PollWitness().intervals_pass(6));
  EXPECT_EQ(rig.controller.writes().size(), writes);
}

TEST(SessionConnection, CachedSizeAndOverride) {
  auto cached = fast_config();
  cached.cached_rx_buffer_size = 256;
  SessionRig with_cache(cached);
  EXPECT_EQ(with_cache.core->rx_buffer_size(), 256u);

  auto overridden = fast_config();
  overridden.rx_buffer_size_override = 300;
  SessionRig with_override(overridden);
  EXPECT_EQ(with_override.core->rx_buffer_size(), 127u);  // applied by connect, not construction
  auto mark = LogCapture::instance().mark();
  with_override.connect_and_wait();
  EXPECT_EQ(with_override.core->rx_buffer_size(), 300u);  // [OPT:] does not override it
  EXPECT_TRUE(LogCapture::instance().contains(mark, "Applying RX buffer size override: 300 bytes"));
}

TEST(SessionConnection, DeviceWithoutBufferSizeIsReported) {
  SessionRig rig;
  rig.controller.respond([](const std::string& chunk) -> std::optional<std::string> {
    if (chunk == "$I\n") return std::string("[VER:1.1h.20190825:]\r\nok\r\n");
    return std::nullopt;
  });
  auto mark = LogCapture::instance().mark();
  rig.connect_and_wait();
  EXPECT_TRUE(LogCapture::instance().contains(mark, "Device did not report RX buffer size via $I. Using default 127 bytes."));
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TEST(SessionConnection, IdleConnectedSessionCostsNoCpu) {
  auto config = fast_config();
  config.status_poll_interval = 0.5;
  SessionRig rig(config);
  rig.connect_and_wait();
  const double before = process_cpu_seconds();
  // The window ends at the third poll from here: two whole intervals, a second or more.
  ASSERT_TRUE(rig.controller.wait_for_write("?", rig.controller.count("?") + 3, 10s));
  // A busy loop anywhere would burn close to a whole second; polling three times costs next to nothing.
  EXPECT_LT(process_cpu_seconds() - before, 0.25);
}

}  // namespace
