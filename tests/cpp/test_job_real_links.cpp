// Jobs over the real transports: a pseudo-terminal standing in for a USB-serial adapter, and a
// loopback TCP controller.
#include <future>

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "job_rig.hpp"
#include "loopback_server.hpp"
#include "pty_pair.hpp"
#include "scripted_controller.hpp"
#include "session_test_view.hpp"

namespace emberlink::testing {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<session::SessionCore> job_session_on(session::TransportSpec spec, std::shared_ptr<RecordingEvents> events) {
  auto config = job_config();
  config.stall_timeout_default = 5.0;
  return session_over_link(std::move(config), std::move(spec), std::move(events));
}

std::future<void> start_job(const std::shared_ptr<session::SessionCore>& core, std::string gcode,
                            session::SessionCore::OpLineMap map) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  runtime::spawn([](std::shared_ptr<session::SessionCore> c, std::string g, session::SessionCore::OpLineMap m,
                    std::shared_ptr<std::promise<void>> p) -> runtime::Task<void> {
    co_await c->run(std::move(g), std::move(m), {});
    p->set_value();
  }(core, std::move(gcode), std::move(map), done));
  return future;
}

// Streams 500 lines, then checks what the controller received and what the session reported;
// then a job whose answers stop: the window stays within the buffer, and cancel ends it.
void stream_and_cancel(session::SessionCore& core, RecordingEvents& events, ScriptedController& controller) {
  // The job's moves carry no feed rate: the machine's startup line sets it (job_rig.hpp).
  controller.configure(std::string(kJobMachineSetup) + "F6000\n");
  ASSERT_TRUE(events.wait_for_connection(TransportStatus::Connected));
  ASSERT_TRUE(eventually([&] { return core.rx_buffer_size() == 128u; }));
  auto shared = core.shared_from_this();

  session::SessionCore::OpLineMap map;
  for (std::size_t i = 0; i < 500; ++i) map.emplace_back(i, static_cast<std::int64_t>(i));
  auto job = start_job(shared, numbered_lines(500), map);
  ASSERT_TRUE(finished(job, 30s));
  std::vector<std::string> want{"$I"};
  for (int i = 0; i < 500; ++i) want.push_back("G1 X" + std::to_string(i));
  EXPECT_EQ(controller.lines(), want);
  const auto ops = events.done_ops();
  ASSERT_EQ(ops.size(), 500u);
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(ops[i], static_cast<std::int64_t>(i));
  EXPECT_EQ(events.of(RecordingEvents::Kind::JobFinished).size(), 1u);

  controller.hold_answers_from("G1 X1020");
  auto stalled = start_job(shared, numbered_lines(100, 1000), {});
  // Everything from the first unanswered line on is what the controller's buffer holds.
  auto held_bytes = [&] {
    const std::string received = controller.received();
    const auto from = received.find("G1 X1020\n");
    std::size_t held = 0;
    if (from != std::string::npos)
      for (std::size_t i = from; i < received.size(); ++i) held += received[i] != '?';
    return held;
  };
  // The sender has filled the window and waits; the controller has received all of it.
  ASSERT_TRUE(eventually([&] {
    return internals(core).space_waiter_count() == 1 && core.buffer_count() > 100 && held_bytes() == core.buffer_count();
  }));
  EXPECT_LE(held_bytes(), 128u);
  ASSERT_TRUE(run(core.cancel(false)).has_value());
  ASSERT_TRUE(finished(stalled, 10s));
  EXPECT_EQ(events.of(RecordingEvents::Kind::JobFinished).size(), 2u);
  EXPECT_FALSE(core.is_job_running());
}

TEST(JobRealLinks, SerialOverAPseudoTerminal) {
  PtyPair pty;
  ScriptedController controller(pty.release_master());
  auto events = std::make_shared<RecordingEvents>();
  auto core = job_session_on(session::SerialSpec{pty.slave_path(), 115200}, events);
  run(core->connect());
  stream_and_cancel(*core, *events, controller);
  run(core->disconnect());
}

TEST(JobRealLinks, LoopbackTcp) {
  LoopbackServer server;
  server.serve();
  auto events = std::make_shared<RecordingEvents>();
  auto core = job_session_on(session::TelnetSpec{"127.0.0.1", server.port()}, events);
  run(core->connect());
  auto controller = server.wait_for_controller(0);
  ASSERT_TRUE(controller);
  stream_and_cancel(*core, *events, *controller);
  run(core->disconnect());
}

}  // namespace
}  // namespace emberlink::testing
