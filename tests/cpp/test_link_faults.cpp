// Faults of the link between host and controller that only show in timing: a job start caught by
// a disconnect, and the controller's restart pause after a reset in motion. Each against the
// emulated GRBL 1.1h controller, through the session's public operations only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emulator/faults.hpp"
#include "emulator_link_rig.hpp"
#include "eventually.hpp"

namespace emberlink::testing {
namespace {

using namespace std::chrono_literals;

std::string tagged_lines(std::size_t n, std::string_view tag) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("G1 X{}.5 Y{} F1000\n", i, tag);
  return out;
}

std::size_t lines_tagged(const EmulatedController& c, std::string_view tag) {
  std::size_t n = 0;
  for (auto& conn : c.connections())
    for (auto& line : conn) n += line.find(tag) != std::string::npos;
  return n;
}

bool saw_job_error(const RecordingEvents& events) {
  for (auto& e : events.of(RecordingEvents::Kind::State))
    if (e.state.error && e.state.error->title == "Job Error") return true;
  return false;
}

void expect_clean_device(EmulatedController& c) {
  const auto s = c.model().summary();
  EXPECT_EQ(s.overflows, 0);
  EXPECT_EQ(s.bytes_lost_in_reset, 0);
  EXPECT_EQ(s.protocol_violations, 0) << (s.violations.empty() ? "" : s.violations.front());
}

// A job whose start waits for the answers of the job it replaced belongs to the link it was
// asked on. A disconnect in that wait forgets those answers, which lets the start go on: it must
// not, or its lines go out onto the link being torn down (into a buffer the host no longer
// counts) or onto the next one, where the restarted board has lost the job's modal state.
TEST(LinkFaults, AJobStartPendingAtADisconnectNeverStreams) {
  EmulatorLinkRig rig;
  const long start = rig.controller.model().lines_received();
  std::string error;
  auto silent = emulator::parse_fault("silent=+3", start, error);
  ASSERT_TRUE(silent) << error;
  rig.controller.model().add_fault(*silent);

  auto first = rig.start_job(tagged_lines(40, "1"));
  ASSERT_TRUE(eventually([&] { return rig.controller.model().lines_received() >= start + 6; }));
  // The second job aborts the first and then waits for its unanswered lines.
  auto second = rig.start_job(tagged_lines(40, "2"));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  const std::size_t finished_before = rig.job_finished();

  const auto from = rig.events->size();
  run(rig.core->disconnect());
  run(rig.core->connect());
  ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected, from));
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);

  EXPECT_EQ(lines_tagged(rig.controller, "Y2"), 0u) << "the pending job streamed";
  EXPECT_FALSE(saw_job_error(*rig.events)) << "the pending job started and failed";
  EXPECT_EQ(rig.job_finished(), finished_before);

  // The session streams the next job on the new link as usual.
  ASSERT_TRUE(rig.run_job(tagged_lines(300, "3")));
  EXPECT_EQ(rig.job_finished(), finished_before + 1);
  EXPECT_EQ(lines_tagged(rig.controller, "Y3"), 300u);
  expect_clean_device(rig.controller);
}

// The connection watchdog during an emergency cancel in motion: GRBL 1.1h raises ALARM:3 and is deaf for its
// restart pause (about half a second) before its banner, which a handshake time-out shorter than
// the pause must not take for a lost device; a board that never comes back still is one.
struct PauseRow {
  const char* name;
  std::chrono::milliseconds reset_pause;
  bool link_given_up;
  bool banner_on_open = true;  // false: a board on the network, which says nothing at connect
};

class RestartPause : public ::testing::TestWithParam<PauseRow> {};

TEST_P(RestartPause, TheWatchdogWaitsForTheBannerOfTheSessionsOwnReset) {
  const PauseRow& row = GetParam();
  auto config = emulated_job_config();
  config.handshake_timeout = 0.2;
  config.status_poll_interval = 0.03;
  emulator::ControllerConfig device;
  device.reset_pause = row.reset_pause;
  EmulatorLinkRig rig(device, config, [&](EmulatedController& c) { c.set_banner_on_open(row.banner_on_open); });

  auto job = rig.start_job("G1 X200 F600\nG1 X0\n");
  ASSERT_TRUE(eventually([&] { return rig.controller.model().state() == emulator::MachineState::Run; }));
  // Well over a second into the move: the poll loop's first second on the link, when
  // it heard the handshake, is long past.
  ASSERT_TRUE(eventually([&] { return rig.controller.model().machine_position()[0] >= 15.0; }, 10s));
  const auto from = rig.events->size();
  ASSERT_TRUE(run(rig.core->cancel(true), 10s).has_value());
  ASSERT_EQ(job.wait_for(10s), std::future_status::ready);

  const auto given_up = [&] {
    auto events = rig.events->events();
    for (std::size_t i = from; i < events.size(); ++i)
      if (events[i].kind == RecordingEvents::Kind::Connection && events[i].status == TransportStatus::Error &&
          events[i].message == "No response from device")
        return true;
    return false;
  };
  if (row.link_given_up) {
    EXPECT_TRUE(eventually(given_up, 10s)) << "a board deaf for good kept its link";
    return;
  }
  // The cancel returned after the restart banner: the pause in which the watchdog could have
  // given the link up is over.
  EXPECT_FALSE(given_up());
  EXPECT_EQ(rig.controller.opens(), 1u);
  const std::string safety = rig.core->dialect().safety_off_commands.at(0);
  const auto first = rig.controller.connections().front();
  EXPECT_NE(std::find(first.begin(), first.end(), safety), first.end()) << "no " << safety << " on the link";
}

const PauseRow kPauseRows[] = {
    {"GrblRestartPause", 500ms, false},
    {"BoardThatNeverComesBack", 60s, true},
    {"NetworkBoardSilentAtConnect", 500ms, false, false},
};

INSTANTIATE_TEST_SUITE_P(CancelInMotion, RestartPause, ::testing::ValuesIn(kPauseRows),
                         [](const ::testing::TestParamInfo<PauseRow>& info) { return std::string(info.param.name); });

// An "ok" that answers nothing cannot be told from the answer it precedes: the host credits it to
// the oldest line in flight and counts one line too few from then on, until the last line's own
// answer arrives with nothing left to release. What the session guarantees regardless, on a
// machine that answers at once and on one that runs its moves: every line reaches the board
// once and in order, nothing overflows, the job ends once and without error, and its progress
// names every operation once, in order, ending at the last.
struct StrayOkRow {
  const char* name;
  bool instant;
};

class StrayOk : public ::testing::TestWithParam<StrayOkRow> {};

TEST_P(StrayOk, ProgressNamesEveryOperationOnceAndTheJobEndsOnce) {
  emulator::ControllerConfig device;
  device.instant = GetParam().instant;
  device.speed = 20;
  EmulatorLinkRig rig(device);
  const long start = rig.controller.model().lines_received();
  std::string error;
  auto stray = emulator::parse_fault("stray-ok=+20", start, error);
  ASSERT_TRUE(stray) << error;
  rig.controller.model().add_fault(*stray);

  constexpr std::size_t kLines = 200;
  std::vector<std::string> lines;
  std::string job;
  session::SessionCore::OpLineMap ops;
  for (std::size_t i = 0; i < kLines; ++i) {
    lines.push_back(fmt::format("G1 X{}.{:02d} F{} Y4", i / 50, i % 50 * 2, 1200 + i % 3 * 300));
    job += lines.back() + "\n";
    ops.emplace_back(i, static_cast<std::int64_t>(i));
  }
  const std::size_t finished_before = rig.job_finished();
  run(rig.core->run(std::move(job), std::move(ops), {}), 60s);

  EXPECT_EQ(rig.controller.model().summary().faults_fired, 1);
  EXPECT_EQ(rig.job_finished(), finished_before + 1);
  EXPECT_FALSE(rig.core->state().error) << rig.core->state().error->description;
  std::vector<std::string> received;
  const auto conns = rig.controller.connections();
  for (auto& line : conns.back())
    if (line.ends_with(" Y4")) received.push_back(line);
  EXPECT_EQ(received, lines);
  const auto done = rig.events->done_ops();
  ASSERT_EQ(done.size(), kLines);
  for (std::size_t i = 0; i < done.size(); ++i) ASSERT_EQ(done[i], static_cast<std::int64_t>(i)) << "progress " << i;
  const auto s = rig.controller.model().summary();
  EXPECT_EQ(s.overflows, 0);
  EXPECT_EQ(s.bytes_lost_in_reset, 0);
  // The point of the moving machine: the host kept the receive buffer full around the fault.
  if (!GetParam().instant) {
    EXPECT_GT(s.max_bytes_in_flight, 100);
  }
}

const StrayOkRow kStrayOkRows[] = {
    {"MachineThatAnswersAtOnce", true},
    {"MachineThatRunsItsMoves", false},
};

INSTANTIATE_TEST_SUITE_P(WhileStreaming, StrayOk, ::testing::ValuesIn(kStrayOkRows),
                         [](const ::testing::TestParamInfo<StrayOkRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emberlink::testing
