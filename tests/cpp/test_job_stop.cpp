// How a job is stopped and when it is not started at all: a stop in motion that keeps the
// machine's position, and the jobs a controller cannot run, refused before their first byte.
#include <gtest/gtest.h>

#include <cmath>

#include "byte_window_controller.hpp"
#include "grbl/session/ops/ops.hpp"
#include "job_rig.hpp"
#include "session_test_view.hpp"

namespace emberlink::testing {
namespace {

using namespace std::chrono_literals;

// Moves long enough that the machine is still running when the stop comes.
std::string long_moves(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) out += "G1 X" + std::to_string(i * 20) + "\n";
  return out;
}

TEST(JobStop, AStopInMotionHoldsFirstAndKeepsThePosition) {
  enum class How { Cancel, ControllerError, BadLine, Emergency };
  struct Case {
    const char* name;
    How how;
    bool alarm;  // the reset came in motion: GRBL raises ALARM:3 and the position is lost
    emulator::Firmware firmware = emulator::Firmware::Grbl;
  };
  const std::vector<Case> cases = {
      {"cancel", How::Cancel, false},
      {"an error answer fails the job", How::ControllerError, false},
      {"an emergency cancel resets at once", How::Emergency, true},
      {"cancel on grblHAL", How::Cancel, false, emulator::Firmware::GrblHal},
      // grblHAL refuses every line after the bad one, so the planner runs dry while the stop
      // holds the machine.
      {"a line grblHAL refuses fails the job", How::BadLine, false, emulator::Firmware::GrblHal},
      {"a line GRBL refuses fails the job", How::BadLine, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emulator::ControllerConfig machine = moving_machine(50, c.firmware == emulator::Firmware::GrblHal ? 0 : 128);
    machine.firmware = c.firmware;
    JobRig rig(job_config(), machine);
    std::vector<double> at_reset;
    std::mutex m;
    rig.controller.set_write_hook([&](std::string_view chunk) {
      if (chunk != "\x18") return;
      std::lock_guard lock(m);
      for (double v : rig.controller.model().machine_position()) at_reset.push_back(v);
    });
    // A line far enough into the job to be read while the machine runs; GRBL goes on with the
    // lines after it.
    if (c.how == How::ControllerError) rig.controller.fault_on("error", 20, "20");
    // The bad line comes once the planner is full, so that it is read with the machine at speed.
    const bool hal = c.firmware == emulator::Firmware::GrblHal;
    const std::size_t bad_line = hal ? 104 : 19;
    std::string program = long_moves(hal ? 130 : 30);
    if (c.how == How::BadLine) {
      const std::string before = "G1 X" + std::to_string((bad_line + 1) * 20) + "\n";
      program.insert(program.find(before), "G1 X1 W5\n");
    }
    auto job = rig.start(program);
    const bool fails = c.how == How::ControllerError || c.how == How::BadLine;
    if (!fails) {
      ASSERT_TRUE(eventually([&] { return rig.controller.model().machine_position()[0] > 5.0; }));
      ASSERT_TRUE(run(rig.core->cancel(c.how == How::Emergency)).has_value());
    }
    ASSERT_TRUE(finished(job));
    EXPECT_EQ(rig.job_finished(), fails ? 0u : 1u);
    if (c.how == How::BadLine) {
      EXPECT_EQ(rig.core->job_failed_line(), bad_line);
    }
    ASSERT_TRUE(eventually([&] { return rig.core->pending_commands().empty(); }));

    const auto summary = rig.controller.model().summary();
    EXPECT_EQ(summary.alarms, c.alarm ? 1 : 0);
    if (c.alarm) continue;
    // The safety command reached a controller that had come back, and was taken (the injected
    // error answer is no error of the controller's own).
    EXPECT_EQ(rig.controller.received_lines().back(), "M5");
    if (c.how != How::BadLine) {
      EXPECT_EQ(summary.errors, 0);
    }
    EXPECT_EQ(summary.bytes_lost_in_reset, 0);
    EXPECT_EQ(summary.protocol_violations, 0) << (summary.violations.empty() ? "" : summary.violations.front());
    EXPECT_NE(rig.controller.model().state(), emulator::MachineState::Alarm);
    // The machine stood where the hold stopped it when the reset came, and stands there still.
    const auto after = rig.controller.model().machine_position();
    {
      std::lock_guard lock(m);
      ASSERT_EQ(at_reset.size(), 3u);
      EXPECT_GT(at_reset[0], 5.0);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(after[i], at_reset[i]) << "axis " << i;
    }
    // And the session reports that position.
    EXPECT_TRUE(eventually([&] {
      const auto pos = rig.core->state().machine_pos;
      return pos[0] && std::fabs(*pos[0] - after[0]) < 0.001;
    }));
  }
}

TEST(JobStop, ACancelEndsTheHoldTheApplicationAskedFor) {
  JobRig rig;
  ASSERT_TRUE(run(grbl::session::ops::set_hold(rig.core, true)).has_value());
  ASSERT_TRUE(eventually([&] { return rig.controller.model().state() == emulator::MachineState::Hold; }));
  ASSERT_TRUE(run(rig.core->cancel(false)).has_value());
  // The controller restarted idle, and the session says so.
  EXPECT_TRUE(eventually([&] { return rig.core->state().status == types::DeviceStatus::Idle; }));
  EXPECT_EQ(rig.controller.model().state(), emulator::MachineState::Idle);
}

TEST(JobStop, AHoldThatDoesNotCompleteInTimeFallsBackToTheResetAtOnce) {
  JobRig rig(job_config(), moving_machine(50));
  auto job = rig.start(long_moves(30));
  ASSERT_TRUE(eventually([&] { return rig.controller.model().machine_position()[0] > 5.0; }));
  rig.controller.set_clock_paused(true);  // the machine never decelerates
  const auto mark = LogCapture::instance().mark();
  ASSERT_TRUE(run(rig.core->cancel(false), 20s).has_value());
  ASSERT_TRUE(finished(job));
  EXPECT_TRUE(LogCapture::instance().contains(
      mark, "The machine did not come to rest within 2 s of the feed hold; resetting at once."));
  EXPECT_EQ(rig.controller.count_writes("!"), 1u);
  EXPECT_EQ(rig.controller.count_writes("\x18"), 1u);
  rig.controller.set_clock_paused(false);
  EXPECT_TRUE(eventually([&] { return rig.controller.model().summary().alarms == 1; }));
}

TEST(JobStop, AJobTheControllerCannotRunIsRefusedBeforeItsFirstByte) {
  struct Case {
    const char* name;
    std::string gcode;
    const char* alarm;  // a fault that puts the controller in alarm first
    std::string refusal;  // empty: the job runs
  };
  // 85 characters of which GRBL keeps 79, and 85 that it keeps all of.
  const std::string spaced = "G1" + std::string(57, ' ') + "X1.000 Y2.000 Z3.000 F1000";
  const std::string dense = "G1X1.000000000000Y2.000000000000Z3.000000000000F1000.00000000000000000000000000000000";
  ASSERT_EQ(spaced.size(), 85u);
  ASSERT_EQ(dense.size(), 85u);
  const std::vector<Case> cases = {
      {"a long line whose spaces GRBL drops", "G0 X0\n" + spaced + "\n", nullptr, ""},
      {"a line the line buffer cannot hold", "G0 X0\n" + dense + "\n", nullptr,
       "Job refused: line 2 has 85 characters but the controller's line buffer holds 79."},
      {"a controller in alarm", "G0 X0\n", "alarm=:4",
       "Job refused: the controller is in alarm (Probe Fail — Initial); unlock it with $X or home it first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig rig;
    if (c.alarm) {
      rig.controller.add_fault(c.alarm);
      ASSERT_TRUE(eventually([&] { return rig.core->state().status == types::DeviceStatus::Alarm; }));
    }
    const auto writes_before = rig.controller.writes().size();
    auto job = rig.start(c.gcode);
    ASSERT_TRUE(finished(job));
    const auto state = rig.core->state();
    if (c.refusal.empty()) {
      EXPECT_EQ(rig.job_finished(), 1u);
      EXPECT_FALSE(state.error) << state.error->description;
      EXPECT_EQ(rig.controller.received_lines().back(), spaced);
      continue;
    }
    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->title, "Job Error");
    EXPECT_EQ(state.error->description, c.refusal);
    EXPECT_EQ(rig.job_finished(), 0u);
    // Status polls may go on; nothing else.
    const auto writes = rig.controller.writes();
    for (std::size_t i = writes_before; i < writes.size(); ++i) EXPECT_EQ(writes[i], "?");
  }
}

TEST(JobStop, TheLineLimitIsTheOneTheSessionHolds) {
  // A controller with a larger line buffer (grblHAL's) takes what GRBL 1.1 would refuse.
  ByteWindowRig rig;
  internals(rig.core).set_line_limit(100);
  const std::string line = "G1X1.000000000000Y2.000000000000Z3.000000000000F1000.00000000000000000000000000000000";
  auto job = rig.start(line + "\n");
  ASSERT_TRUE(finished(job));
  EXPECT_EQ(rig.job_finished(), 1u);
  EXPECT_EQ(rig.lines_written(), std::vector<std::string>{line + "\n"});
}

}  // namespace
}  // namespace emberlink::testing
