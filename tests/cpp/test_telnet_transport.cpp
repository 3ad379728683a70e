/*
 * Runs a TCP transport against real sockets on the loopback interface, covering failed opens,
 * address fallback, raw byte transfer, and both ways a connection can end. An open hands the
 * transport the sending half of a channel; received bytes come out of the other half, and the end
 * of that channel signals that reading is over. Small socket holders provide ports that refuse or
 * stall a connect. The tests accept a peer socket after opening, then act as the device through
 * it.
 */
#include "grbl/transport/telnet.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "eventually.hpp"
#include "flow_log_capture.hpp"
#include "link_probe.hpp"
#include "log/targets.hpp"
#include "loopback_server.hpp"
#include "runtime/task.hpp"
#include "scripted_controller.hpp"

namespace {

using namespace emberlink::testing;
using emberlink::grbl::TransportStatus;
using emberlink::grbl::transport::TelnetTransport;
using emberlink::grbl::transport::TransportError;
namespace detail = emberlink::grbl::transport::detail;
namespace runtime = emberlink::runtime;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The check for failure has to come first, because a successful result has no error to look at.
bool is_not_connected(const TransportResult& r) {
  return !r && r.error().kind == TransportError::Kind::NotConnected;
}
bool is_connection_error(const TransportResult& r) {
  return !r && r.error().kind == TransportError::Kind::Connection;
}

// A loopback port that refuses connections: bound (so nobody else takes it) but not listening.
struct RefusingPort {
  // The initial values mark a set-up that failed: a port still at 0 tells the test so, and a
  // negative descriptor is not closed.
  int fd = -1;
  std::uint16_t port = 0;
  explicit RefusingPort(int family = AF_INET) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    // On failure the port stays 0, while the destructor still closes a socket that was opened but
    // could not be bound.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // The address was bound with port 0, which lets the kernel choose a free one. getsockname()
    // then fills in the choice, in network byte order.
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~RefusingPort() {
    if (fd >= 0) ::close(fd);
  }
};

// A listener whose accept queue is full, so that a further connect hangs in SYN retries.
struct StalledListener {
  int listener = -1, filler = -1;
  std::uint16_t port = 0;
  StalledListener() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Nothing here ever accepts, and with a backlog of 0 Linux has room for a single finished
    // connection.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 0) != 0) return;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The kernel completes this handshake without an accept, so the blocking connect returns and
    // its connection takes the only place in the queue. It must stay open for as long as the
    // listener is to stall others.
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&a), len);
  }
  ~StalledListener() {
    if (filler >= 0) ::close(filler);
    if (listener >= 0) ::close(listener);
  }
};

struct TelnetFixture : ::testing::Test {
  LoopbackServer server;
  // The server is declared first because its port is needed here; members are initialised in the
  // order of their declaration.
  TelnetTransport transport{"127.0.0.1", server.port()};
  ChunkReceiver rx;

  void open() { open_into(transport, rx); }
  // Some tests have already closed the transport when this runs, so closing twice has to be
  // harmless.
  void TearDown() override { close(transport); }
};

TEST(TelnetTransport, IdentityAndWritesBeforeOpen) {
  TelnetTransport t("192.168.1.50", 23);
  EXPECT_EQ(t.resource_uri(), "tcp://192.168.1.50:23");
  EXPECT_EQ(t.status_on_error(), TransportStatus::Error);
  EXPECT_FALSE(t.is_open());
  EXPECT_TRUE(is_not_connected(write_text(t, "?")));
}

TEST(TelnetTransport, OpenFailuresReportTheReasonAndCloseTheChannel) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  LoopbackServer listening;  // what an empty host must not reach
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::string message;
  };
  const Case cases[] = {
      {"unresolvable name", "emberlink-no-such-host.invalid", 23, "could not resolve to any address"},
      {"embedded NUL", std::string("127.0.0.1\0evil", 14), 23, "could not resolve to any address"},
      // getaddrinfo reads a missing host as the local machine; an empty name names nothing.
      {"empty host", "", listening.port(), "could not resolve to any address"},
      {"refused", "127.0.0.1", refusing.port, "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelnetTransport t(c.host, c.port);
    auto [tx, rx] = runtime::make_channel<Bytes>();
    auto result = open_with(t, std::move(tx));
    ASSERT_TRUE(is_connection_error(result));
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(t.is_open());
    // The failed open must let go of the sender it was given. Otherwise a reader would wait for
    // ever on a connection that never came about.
    EXPECT_TRUE(channel_ends(rx, 1s));
  }
}

TEST(TelnetTransport, AddressesAreTriedInOrderUntilOneAccepts) {
  RefusingPort refusing;
  LoopbackServer server;
  auto loopback = asio::ip::make_address("127.0.0.1");
  // The order matters: the refusing port comes first, so reaching the server proves that one
  // refusal does not end the attempt.
  std::vector<tcp::endpoint> endpoints = {{loopback, refusing.port}, {loopback, server.port()}};
  auto socket = runtime::block_on(detail::connect_in_order(endpoints));
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(socket->remote_endpoint().port(), server.port());
  int peer = server.accept(1s);
  EXPECT_GE(peer, 0);
  if (peer >= 0) ::close(peer);

  // An empty address list gives the same message as a name that does not resolve, while a list in
  // which all refuse reports the reason for the refusal.
  auto none = runtime::block_on(detail::connect_in_order({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "could not resolve to any address");
  auto all_refused = runtime::block_on(detail::connect_in_order({{loopback, refusing.port}, {loopback, refusing.port}}));
  ASSERT_FALSE(all_refused);
  EXPECT_EQ(all_refused.error(), "Connection refused");
}

// The same through the resolver: "localhost" on a dual-stack machine yields both loopbacks.
TEST(TelnetTransport, RefusedFirstResolvedAddressThenAcceptedSecond) {
  // Only the addresses are used from this lookup; the port passed along has no part in the test.
  auto resolved = runtime::block_on(detail::resolve_host("localhost", 1));
  if (resolved.size() < 2 || resolved[0].address() == resolved[1].address())
    GTEST_SKIP() << "localhost resolves to " << resolved.size()
                 << " address(es) here; this case needs both an IPv6 and an IPv4 loopback";
  // Listen on the second address only, on a port that the first one refuses.
  std::unique_ptr<LoopbackServer> server;
  // The refusing socket comes first because it picks the port. The server can then bind the same
  // number, as its address is a different one.
  RefusingPort first_side(resolved[0].address().is_v6() ? AF_INET6 : AF_INET);
  server = std::make_unique<LoopbackServer>(resolved[1].address().to_string(), first_side.port);
  TelnetTransport t("localhost", server->port());
  auto [tx, rx] = runtime::make_channel<Bytes>();
  auto result = open_with(t, std::move(tx));
  // The streamed part is evaluated only if the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(result) << result.error().display();
  close(t);
}

// True while the kernel lists an IPv4 connect to loopback `port` as sent and unanswered.
bool connect_in_progress_to(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    // The remote field is address and port in hexadecimal: in "0100007F:1F90" the part after the
    // colon is port 8080. The base 16 in the conversion below is therefore essential.
    fields >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "02")
      return true;  // SYN-SENT
  }
  return false;
}

// How many connection requests the kernel has dropped for full listen queues so far.
std::uint64_t listen_overflows() {
  std::ifstream netstat("/proc/net/netstat");
  std::string names, values;
  // The file comes in pairs of lines, names first and values second, both opening with the same
  // prefix. Reading one word from each at a time keeps every name next to its own value.
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "ListenOverflows") return std::stoull(value);
  }
  return 0;
}

TEST(TelnetTransport, AbortingAnOpenThatIsStillConnectingEndsIt) {
  StalledListener stalled;
  ASSERT_NE(stalled.port, 0);
  TelnetTransport t("127.0.0.1", stalled.port);
  auto [tx, rx] = runtime::make_channel<Bytes>();
  // The counter covers the whole system and does not start at 0, so the value before the open is
  // needed to see an increase.
  const std::uint64_t overflows = listen_overflows();
  // The transport is taken by reference and has to outlive the task. The sender is moved in, so
  // the channel can end once the aborted open drops it.
  auto opener = runtime::spawn([](TelnetTransport& t, emberlink::grbl::transport::ChunkSender tx) -> runtime::Task<void> {
    co_await t.open(std::move(tx));
  }(t, std::move(tx)));
  // The connect is stalled once it is under way and the full listener has dropped its request; a
  // system that does not stall it ends the open instead.
  ASSERT_TRUE(eventually([&] {
    // Both conditions are needed: the state shows that the connect has been sent, the counter that
    // a full queue dropped it. Aborting earlier could hit an open that had not begun to connect.
    return opener.is_finished() || (connect_in_progress_to(stalled.port) && listen_overflows() > overflows);
  }));
  if (opener.is_finished()) GTEST_SKIP() << "this system does not stall a connect on a full accept queue";
  opener.abort();
  runtime::block_on(opener.join(), 5s);  // ends promptly, not after the system's connect time-out
  EXPECT_FALSE(t.is_open());
  EXPECT_TRUE(channel_ends(rx, 1s));
}

TEST_F(TelnetFixture, EveryByteIncluding0xFFPassesBothWaysUnchanged) {
  open();
  int peer = server.accept();
  ASSERT_GE(peer, 0);
  // IAC WILL ECHO, IAC IAC, NUL, IAC DO SGA: a Telnet peer would interpret all of these.
  const std::string from_controller = std::string("\xFF\xFB\x01ok\xFF\xFF\x00\r\n\xFF\xFD\x03", 14);
  // The explicit length keeps the NUL in the middle, where a plain C string would be cut off. It
  // is one more than the bytes written out, so the literal's closing NUL is sent as well.
  ASSERT_TRUE(write_socket(peer, from_controller));
  EXPECT_EQ(receive(rx, from_controller.size()).bytes, from_controller);

  const Bytes to_controller = {0xFF, 0xFD, 0x03, 0x00, 0xFF, 0xFF, 'G', '0', '\n', 0x85};
  ASSERT_TRUE(write_bytes(transport, to_controller));
  EXPECT_EQ(read_socket(peer, to_controller.size()), text_of(to_controller));
  ::close(peer);
}

TEST_F(TelnetFixture, PeerCloseEndsTheChannelAndThenWritesFail) {
  // The same transport serves both rounds. The second open works because the failed write at the
  // end of the first round left it closed.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "peer resets (read error)" : "peer closes (end of stream)");
    auto& log = flow_test::CaptureSink::instance();
    log.capture(emberlink::log::targets::telnet);
    open();
    int peer = server.accept();
    ASSERT_GE(peer, 0);
    if (reset) {
      // Lingering for zero seconds makes close() send a reset instead of an orderly end of stream,
      // which the reader sees as an error.
      linger abort_on_close{1, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    ::close(peer);
    EXPECT_TRUE(channel_ends(rx, 2s));
    // The end of reading alone does not close the transport. It counts as open until a write
    // fails, so the channel is the earlier sign of a lost peer.
    EXPECT_TRUE(transport.is_open());
    std::vector<std::string> read_errors;
    for (const auto& m : log.messages(emberlink::log::Level::Debug))
      if (m.starts_with("Telnet read error: ")) read_errors.push_back(m);
    // End of stream is not an error; a reset is, and is logged with its reason.
    EXPECT_EQ(read_errors, reset ? std::vector<std::string>{"Telnet read error: Connection reset by peer"}
                                 : std::vector<std::string>{});
    // TCP may accept the first write after the peer's FIN; the reset it provokes fails a later one.
    TransportResult result;
    eventually([&] {
      result = write_text(transport, "?");
      return !result;
    });
    ASSERT_TRUE(is_connection_error(result));
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_FALSE(transport.is_open());
  }
}

TEST_F(TelnetFixture, CloseEndsThePendingReadAndTheConnection) {
  open();
  int peer = server.accept();
  ASSERT_GE(peer, 0);
  close(transport);
  EXPECT_FALSE(transport.is_open());
  // A read was pending when close() was called; the channel ends only if that read is ended too
  // and lets go of its sender.
  EXPECT_TRUE(channel_ends(rx, 2s));
  EXPECT_TRUE(is_not_connected(write_text(transport, "?")));
  // If close() merely marked the transport as closed, the peer would see nothing until the time
  // limit.
  EXPECT_EQ(read_socket(peer, 1, 2s), "");  // end of stream: the socket really closed
  ::close(peer);
}

TEST_F(TelnetFixture, TalksToAScriptedControllerAndReconnects) {
  server.serve(ScriptedController::Answers::Fixed);
  open();
  ASSERT_TRUE(write_text(transport, "$I\n"));
  std::string want = std::string(ScriptedController::kBuildInfo) + "ok\r\n";
  EXPECT_EQ(receive(rx, want.size()).bytes, want);

  close(transport);
  // The server keeps one controller per accepted connection, counted from 0, so the reconnect
  // below is found at index 1.
  auto first = server.wait_for_controller(0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->wait_for_peer_closed());

  open();
  ASSERT_TRUE(write_text(transport, "?"));
  std::string status = std::string(ScriptedController::kStatus) + "\r\n";
  EXPECT_EQ(receive(rx, status.size()).bytes, status);
  auto second = server.wait_for_controller(1);
  ASSERT_TRUE(second);
  // The record belongs to the second connection, whose single status query was the one just sent.
  EXPECT_EQ(second->record().status_queries, 1u);
}

}  // namespace
