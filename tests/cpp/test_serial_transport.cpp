#include "grbl/transport/serial.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "eventually.hpp"
#include "flow_log_capture.hpp"
#include "link_probe.hpp"
#include "log/targets.hpp"
#include "pty_pair.hpp"
#include "runtime/task.hpp"
#include "scripted_controller.hpp"

namespace {

using namespace emberlink::testing;
using emberlink::grbl::TransportStatus;
using emberlink::grbl::transport::SerialTransport;
using emberlink::grbl::transport::TransportError;
namespace runtime = emberlink::runtime;
using namespace std::chrono_literals;

constexpr std::uint32_t kBaud = 115200;

bool is_not_connected(const TransportResult& r) {
  return !r && r.error().kind == TransportError::Kind::NotConnected && r.error().display() == "not connected";
}
bool is_connection_error(const TransportResult& r) {
  return !r && r.error().kind == TransportError::Kind::Connection;
}

// An open transport over a fresh pty, the test playing the controller on the master side.
struct SerialFixture : ::testing::Test {
  PtyPair pty;
  SerialTransport transport{pty.slave_path(), kBaud};
  ChunkReceiver rx;

  void open() { open_into(transport, rx); }
  void TearDown() override { close(transport); }
};

TEST(SerialTransport, IdentityAndWritesBeforeOpen) {
  SerialTransport t("/dev/cu.usbmodem1101", 115200);
  EXPECT_EQ(t.resource_uri(), "serial:///dev/cu.usbmodem1101");
  EXPECT_EQ(t.status_on_error(), TransportStatus::Error);
  EXPECT_FALSE(t.is_open());
  EXPECT_TRUE(is_not_connected(write_text(t, "?")));
  close(t);  // closing what was never opened is harmless
  EXPECT_FALSE(t.is_open());
}

TEST(SerialTransport, OpenFailuresReportTheReasonAndCloseTheChannel) {
  struct Case {
    const char* name;
    std::string port;
    std::uint32_t baud;
    std::string message;
  };
  const Case cases[] = {
      {"missing device", "/dev/emberlink-no-such-port", kBaud, "No such file or directory"},
      {"not a tty", "/dev/null", kBaud, "Inappropriate ioctl for device"},
      {"embedded NUL", std::string("/dev/null\0/x", 12), kBaud, "serial port path contains a NUL byte"},
      {"baud 0 would hang up", "/dev/null", 0, "invalid baud rate 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialTransport t(c.port, c.baud);
    auto [tx, rx] = runtime::make_channel<Bytes>();
    auto result = open_with(t, std::move(tx));
    ASSERT_TRUE(is_connection_error(result));
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(t.is_open());
    EXPECT_TRUE(channel_ends(rx, 1s));
  }
}

TEST_F(SerialFixture, BytesPassBothWaysUnchanged) {
  open();
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  ASSERT_TRUE(pty.write_master(all));
  auto got = receive(rx, all.size());
  EXPECT_EQ(got.bytes, all);

  ASSERT_TRUE(write_bytes(transport, bytes_of(all)));
  EXPECT_EQ(pty.read_master(all.size()), all);
}

TEST_F(SerialFixture, PendingBytesArriveInOrderInChunksOfAtMost1024) {
  open();
  std::string pending;
  for (int i = 0; i < 1500; ++i) pending.push_back(static_cast<char>('A' + i % 26));
  ASSERT_TRUE(pty.write_master(pending));
  auto got = receive(rx, pending.size());
  EXPECT_EQ(got.bytes, pending);
  EXPECT_GE(got.chunk_sizes.size(), 2u);
  for (auto size : got.chunk_sizes) EXPECT_LE(size, 1024u);
}

TEST_F(SerialFixture, SecondOpenerIsRefusedWithThePortNamedUntilTheFirstCloses) {
  open();
  SerialTransport second(pty.slave_path(), kBaud);
  auto [tx, rx2] = runtime::make_channel<Bytes>();
  auto refused = open_with(second, std::move(tx));
  ASSERT_TRUE(is_connection_error(refused));
  EXPECT_NE(refused.error().message.find(pty.slave_path()), std::string::npos) << refused.error().message;
  EXPECT_NE(refused.error().message.find("busy"), std::string::npos) << refused.error().message;
  EXPECT_FALSE(second.is_open());
  EXPECT_TRUE(channel_ends(rx2, 1s));
  // The first transport is untouched by the refused attempt.
  ASSERT_TRUE(write_text(transport, "G0\n"));
  EXPECT_EQ(pty.read_master(3), "G0\n");

  close(transport);
  auto [tx3, rx3] = runtime::make_channel<Bytes>();
  auto reopened = open_with(second, std::move(tx3));
  EXPECT_TRUE(reopened) << reopened.error().display();
  close(second);
}

TEST_F(SerialFixture, CloseEndsThePendingReadAndLaterWritesFail) {
  open();
  // A byte through shows the reader running; with nothing more to read it parks in a read.
  ASSERT_TRUE(pty.write_master("."));
  ASSERT_EQ(receive(rx, 1).bytes, ".");
  close(transport);
  EXPECT_FALSE(transport.is_open());
  EXPECT_TRUE(channel_ends(rx, 2s));
  EXPECT_TRUE(is_not_connected(write_text(transport, "?")));
  // What the controller sends while the port is closed reaches nobody: not the old channel,
  // and not the next open either, where a stale "ok" would be counted against a new line.
  ASSERT_TRUE(pty.write_master("ok\r\n"));
  auto late = next_chunk(rx, 100ms);
  EXPECT_TRUE(!late || !*late);

  open();
  ASSERT_TRUE(pty.write_master("fresh\n"));
  EXPECT_EQ(receive(rx, 6).bytes, "fresh\n");
  EXPECT_FALSE(next_chunk(rx, 100ms)) << "nothing else arrives";
}

TEST_F(SerialFixture, OpenWhileOpenReplacesTheLink) {
  open();
  ChunkReceiver first = std::move(rx);
  open();  // would fail on our own exclusive lock if the first link were still held
  EXPECT_TRUE(channel_ends(first, 2s));
  ASSERT_TRUE(pty.write_master("ok\r\n"));
  EXPECT_EQ(receive(rx, 4).bytes, "ok\r\n");
}

TEST_F(SerialFixture, DestroyingAnOpenTransportReleasesThePort) {
  {
    SerialTransport doomed(pty.slave_path(), kBaud);
    auto [tx, r] = runtime::make_channel<Bytes>();
    ASSERT_TRUE(open_with(doomed, std::move(tx)));
    rx = std::move(r);
  }
  EXPECT_TRUE(channel_ends(rx, 2s));
  // The release runs on the I/O threads: retry until it has happened.
  bool opened = eventually([&] {
    auto [tx, r] = runtime::make_channel<Bytes>();
    return open_with(transport, std::move(tx)).has_value();
  });
  EXPECT_TRUE(opened);
}

TEST_F(SerialFixture, PeerHangUpEndsTheChannelAndTheNextWriteFails) {
  auto& log = flow_test::CaptureSink::instance();
  log.capture(emberlink::log::targets::serial);
  open();
  pty.close_master();
  EXPECT_TRUE(channel_ends(rx, 2s));
  // A hung-up tty reads as end of stream, which is no read error; but the kernel may report the
  // closed master as EIO before its hang-up work has run, and that one is logged.
  for (const auto& m : log.messages(emberlink::log::Level::Debug)) {
    if (m.starts_with("Serial read error")) {
      EXPECT_EQ(m, "Serial read error: Input/output error");
    }
  }
  // The reader never changes the open flag; the failing write does.
  EXPECT_TRUE(transport.is_open());
  auto result = write_text(transport, "?");
  EXPECT_TRUE(is_connection_error(result));
  EXPECT_FALSE(result.error().message.empty());
  EXPECT_FALSE(transport.is_open());
}

// A read that fails (here: a descriptor that cannot be read) ends the reader after one debug
// record worded for the transport, and closes the session's channel.
TEST(StreamReader, AReadErrorIsLoggedAtDebugAndEndsTheChannel) {
  namespace detail = emberlink::grbl::transport::detail;
  using Descriptor = asio::posix::stream_descriptor;
  struct Case {
    detail::LinkNames names;
    std::string want;
  };
  const Case cases[] = {
      {{emberlink::log::targets::serial, true}, "Serial read error: Is a directory"},
      {{emberlink::log::targets::telnet, false}, "Telnet read error: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto& log = flow_test::CaptureSink::instance();
    log.capture(c.names.target);
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Descriptor stream(runtime::global_runtime().context());
    stream.assign(fd);
    auto link = std::make_shared<detail::StreamLink<Descriptor>>(std::move(stream));
    auto [tx, rx] = runtime::make_channel<Bytes>();
    auto reader = runtime::spawn(detail::reader_loop<Descriptor>(link, std::move(tx), c.names));
    EXPECT_TRUE(channel_ends(rx, 2s));
    runtime::block_on(reader.join(), 5s);
    EXPECT_EQ(log.records(), (std::vector<flow_test::Record>{{emberlink::log::Level::Debug, c.want}}));
  }
}

TEST_F(SerialFixture, ConcurrentWritesNeverInterleave) {
  open();
  // Lines longer than the pty takes in one write, so that every write is split into parts.
  constexpr int kWriters = 8, kLines = 5, kLength = 20000;
  std::atomic<int> failures{0};
  std::vector<runtime::TaskHandle> tasks;
  for (int w = 0; w < kWriters; ++w) {
    tasks.push_back(runtime::spawn([](SerialTransport& t, int w, std::atomic<int>& failures) -> runtime::Task<void> {
      for (int i = 0; i < kLines; ++i) {
        Bytes line(kLength - 1, static_cast<std::uint8_t>('a' + w));
        line.push_back('\n');
        if (!co_await t.write(line)) ++failures;
      }
    }(transport, w, failures)));
  }
  std::string got = pty.read_master(static_cast<std::size_t>(kWriters * kLines * kLength), 10s);
  for (auto& task : tasks) runtime::block_on(task.join());
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kWriters * kLines * kLength));
  for (std::size_t at = 0; at < got.size(); at += kLength) {
    std::string line = got.substr(at, kLength);
    ASSERT_EQ(line, std::string(kLength - 1, line[0]) + "\n") << "line at byte " << at;
  }
}

// A descriptor of our own on the slave side, opened before the transport takes the port for
// itself: a one-byte write through it that the tty refuses shows that the pty is full. That is the
// only sign from outside that a write of the transport cannot go on: a pty reports neither how
// much it holds beyond its line discipline nor, through poll, that it has no room.
struct SlaveProbe {
  int fd;
  explicit SlaveProbe(const PtyPair& pty) : fd(::open(pty.slave_path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~SlaveProbe() {
    if (fd >= 0) ::close(fd);
  }
  SlaveProbe(const SlaveProbe&) = delete;
  SlaveProbe& operator=(const SlaveProbe&) = delete;
  bool tty_is_full() const { return ::write(fd, "p", 1) < 0 && errno == EAGAIN; }
};

// Waits until the pty is full while `writer` is still at it: its write cannot finish then, as
// nobody reads the master. Returns as soon as the writer finishes instead (the flood fitted).
void wait_until_stuck(const SlaveProbe& probe, const runtime::TaskHandle& writer) {
  ASSERT_GE(probe.fd, 0) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return writer.is_finished() || probe.tty_is_full(); }));
}

// A write that cannot finish: nobody reads the master, so the pty fills up.
runtime::TaskHandle start_blocked_write(SerialTransport& t, std::shared_ptr<std::optional<TransportResult>> result) {
  return runtime::spawn([](SerialTransport& t, std::shared_ptr<std::optional<TransportResult>> result) -> runtime::Task<void> {
    Bytes flood(4 << 20, 'x');
    *result = co_await t.write(flood);
  }(t, std::move(result)));
}

TEST_F(SerialFixture, CloseCompletesWhileAWriteIsStuckOnAFullTty) {
  SlaveProbe probe(pty);
  open();
  auto result = std::make_shared<std::optional<TransportResult>>();
  auto writer = start_blocked_write(transport, result);
  ASSERT_TRUE(pty.wait_readable());
  ASSERT_NO_FATAL_FAILURE(wait_until_stuck(probe, writer));
  ASSERT_FALSE(writer.is_finished()) << "the flood did not block; the pty buffer is larger than expected";

  close(transport, 5s);
  runtime::block_on(writer.join(), 5s);
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE(is_not_connected(**result));
  EXPECT_FALSE(transport.is_open());
  EXPECT_TRUE(channel_ends(rx, 2s));
}

TEST_F(SerialFixture, AbortingAStuckWriteEndsItAndTakesTheCutLineDown) {
  SlaveProbe probe(pty);
  open();
  auto result = std::make_shared<std::optional<TransportResult>>();
  auto writer = start_blocked_write(transport, result);
  ASSERT_TRUE(pty.wait_readable());  // the flood has begun, so the abort cuts a line
  ASSERT_NO_FATAL_FAILURE(wait_until_stuck(probe, writer));
  // The abort may find the write waiting in a part or between two parts (the part that filled
  // the pty still on its way back to the writer): both must take the cut line down.
  ASSERT_FALSE(writer.is_finished());

  writer.abort();
  runtime::block_on(writer.join(), 5s);
  // Part of the flood went out: the controller holds a cut line, so the link is reported down.
  EXPECT_FALSE(transport.is_open());
  // Only the write was cancelled: the reader still delivers.
  std::string drained = pty.read_master(8 << 20, 300ms);
  EXPECT_FALSE(drained.empty());
  ASSERT_TRUE(pty.write_master("ok\r\n"));
  EXPECT_EQ(receive(rx, 4).bytes, "ok\r\n");
}

TEST_F(SerialFixture, NonStandardBaudRateOpens) {
  SerialTransport t(pty.slave_path(), 250000);
  auto [tx, r] = runtime::make_channel<Bytes>();
  auto result = open_with(t, std::move(tx));
  EXPECT_TRUE(result) << result.error().display();
  close(t);
}

TEST_F(SerialFixture, AnIdleOpenTransportCostsNoCpu) {
  open();
  timespec before{}, after{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  // The window is wall time on purpose: what is measured is what an idle reader burns in it, and
  // an idle reader does nothing observable.
  std::this_thread::sleep_for(500ms);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  double used = static_cast<double>(after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
  EXPECT_LT(used, 0.1) << "CPU seconds used while idle";
}

TEST_F(SerialFixture, TalksToAScriptedController) {
  ScriptedController controller(pty.release_master(), ScriptedController::Answers::Fixed);
  open();
  ASSERT_TRUE(write_text(transport, "?"));
  std::string status = std::string(ScriptedController::kStatus) + "\r\n";
  EXPECT_EQ(receive(rx, status.size()).bytes, status);
  ASSERT_TRUE(write_text(transport, "$I\n"));
  std::string want = std::string(ScriptedController::kBuildInfo) + "ok\r\n";
  EXPECT_EQ(receive(rx, want.size()).bytes, want);
  ASSERT_TRUE(write_text(transport, "G0 X1\r\n"));
  EXPECT_EQ(receive(rx, 4).bytes, "ok\r\n");
  EXPECT_EQ(controller.lines(), (std::vector<std::string>{"$I", "G0 X1"}));
}

}  // namespace
