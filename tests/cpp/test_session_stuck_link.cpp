// A controller that stops reading, over loopback TCP: the socket fills, and a write that cannot
// finish within command_timeout takes the link down instead of holding every writer for ever.
#include "grbl/session/core.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "loopback_server.hpp"
#include "session_fixture.hpp"
#include "session_test_view.hpp"

namespace {

using namespace emberlink::testing;
using namespace std::chrono_literals;
using Kind = RecordingEvents::Kind;

// Answers the handshake and the build-info query, then reads nothing more, with a receive buffer
// as small as the system allows, while it keeps acknowledging: a session streaming a job runs
// ahead until the socket is full.
class DeafPeer {
 public:
  explicit DeafPeer(LoopbackServer& server) : server_(server) {
    server_.set_receive_buffer(1);  // the kernel's minimum
    thread_ = std::thread([this] { serve(); });
  }
  ~DeafPeer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  void start_acknowledging() { acknowledge_ = true; }

 private:
  void serve() {
    fd_ = server_.accept(10s);
    if (fd_ < 0) return;
    if (read_socket(fd_, 1, 10s) != "?") return;
    write_socket(fd_, "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n");
    std::string query;
    while (!stop_ && query.find("$I\n") == std::string::npos) query += read_socket(fd_, 1, 100ms);
    write_socket(fd_, "[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\nok\r\n");
    const std::string oks = [] {
      std::string s;
      for (int i = 0; i < 256; ++i) s += "ok\r\n";
      return s;
    }();
    while (!stop_) {
      if (acknowledge_ && ::send(fd_, oks.data(), oks.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
        return;  // the session closed its end
      std::this_thread::sleep_for(1ms);
    }
  }

  LoopbackServer& server_;
  std::thread thread_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> acknowledge_{false};
};

// Long lines, so that the bytes a session's socket takes before it is full (several MiB, as
// the kernel grows its send buffer) go out in a moment.
std::string many_lines(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "G1 X100.000000 Y100.000000 Z100.000000 F1000.000000\n";
  return out;
}

// The job's write stuck on the full socket; a command (and with it command_lock's later
// holders) waits behind it, until the write's time-out takes the link down: the command fails,
// the job ends, and the link goes ERROR with the reason, then SLEEPING for the reconnect.
// Cancel while stuck returns too, whether its own writes find room or time out.
TEST(SessionStuckLink, AWriteThatCannotFinishTakesTheLinkDown) {
  enum class Then { Command, Cancel };
  for (Then then : {Then::Command, Then::Cancel}) {
    SCOPED_TRACE(then == Then::Command ? "command" : "cancel");
    LoopbackServer server;
    DeafPeer peer(server);
    LogCapture::instance();
    auto events = std::make_shared<RecordingEvents>();
    auto config = fast_config();
    config.transport = session::TelnetSpec{"127.0.0.1", server.port()};
    config.handshake_timeout = 10.0;
    config.command_timeout = 2.0;
    config.reconnect_delay = 30.0;  // one attempt is all this test looks at
    // Many lines in flight, so that the acknowledgements let the job run far ahead of a peer
    // that reads nothing.
    config.rx_buffer_size_override = 16000;
    auto core = session::SessionCore::create(config, {}, events);
    run(core->connect());
    ASSERT_TRUE(events->wait_for_connection(TransportStatus::Connected, 0, 10s));
    const std::size_t connected_at = events->size();
    const std::size_t connected_log = LogCapture::instance().mark();

    peer.start_acknowledging();
    auto ran = std::make_shared<std::promise<void>>();
    auto job_done = ran->get_future();
    emberlink::runtime::spawn([](std::shared_ptr<session::SessionCore> c, std::shared_ptr<std::promise<void>> p)
                                  -> emberlink::runtime::Task<void> {
      co_await c->run(many_lines(300000), {}, {});
      p->set_value();
    }(core, ran));
    // Once the socket is full the job's progress stands still.
    for (auto [last, since] = std::pair{std::size_t(0), std::chrono::steady_clock::now()};;) {
      std::this_thread::sleep_for(20ms);
      std::size_t now = 0;
      for (auto& r : LogCapture::instance().since(connected_log)) now += r.message.starts_with("Streaming progress");
      if (now != last || now == 0) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > 300ms) {
        break;
      }
      ASSERT_NE(job_done.wait_for(0s), std::future_status::ready) << "the job ended before the socket was full";
    }

    if (then == Then::Command) {
      auto command = std::async(std::launch::async, [&] { return run(core->execute_interactive_command("$G"), 60s); });
      ASSERT_EQ(command.wait_for(20s), std::future_status::ready);
      auto answer = command.get();
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, session::SessionError::Kind::Connection) << answer.error().display();
      EXPECT_EQ(job_done.wait_for(20s), std::future_status::ready);
      ASSERT_TRUE(events->wait_for_connection(TransportStatus::Sleeping, connected_at, 20s));
      std::vector<std::optional<std::string>> errors;
      for (const auto& e : events->of(Kind::Connection))
        if (e.status == TransportStatus::Error) errors.push_back(e.message);
      EXPECT_EQ(errors, (std::vector<std::optional<std::string>>{"write timed out after 2 s: the device stopped reading"}));
    } else {
      auto cancel = std::async(std::launch::async, [&] { return run(core->cancel(false), 60s); });
      EXPECT_EQ(cancel.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(job_done.wait_for(20s), std::future_status::ready);
    }
    run(core->disconnect());
  }
}

}  // namespace
