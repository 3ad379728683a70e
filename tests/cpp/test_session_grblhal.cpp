// A session against the emulated controller in its grblHAL mode: what the session learns from the
// build information, and how it deals with grblHAL's refusal of every line after an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "emulator_link_rig.hpp"
#include "eventually.hpp"
#include "grbl/session/ops/ops.hpp"

namespace emberlink::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Firmware;
using Kind = RecordingEvents::Kind;
namespace types = grbl::types;

emulator::ControllerConfig device(Firmware firmware) {
  emulator::ControllerConfig c = EmulatorLinkRig::instant_device();
  c.firmware = firmware;
  return c;
}

std::string last(const session::Result<session::Lines>& r) { return r && !r->empty() ? r->back() : "(failed)"; }

TEST(SessionGrblHal, BuildInfoDescribesTheController) {
  EmulatorLinkRig hal(device(Firmware::GrblHal));
  auto info = hal.core->firmware();
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (types::FirmwareInfo{types::FirmwareKind::GrblHal, "1.1f", 100, 1024, "XYZ"}));
  // Its buffer holds one byte less than it says, as its idle report shows.
  EXPECT_EQ(hal.core->rx_buffer_size(), 1023u);

  EmulatorLinkRig grbl(device(Firmware::Grbl));
  info = grbl.core->firmware();
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (types::FirmwareInfo{types::FirmwareKind::Grbl, "1.1h", 15, 128, "XYZ"}));
  EXPECT_EQ(grbl.core->rx_buffer_size(), 128u);
}

// A paused controller answers no line until its cycle start, one in motion refuses "$I": a
// session reconnecting to such a board does not wait out the query, and reads the build info
// once the machine is idle.
TEST(SessionGrblHal, BuildInfoOfAControllerPausedOrMovingAtConnect) {
  for (Firmware firmware : {Firmware::GrblHal, Firmware::Grbl}) {
    for (const bool paused : {true, false}) {
      SCOPED_TRACE(std::string(paused ? "paused" : "moving") + (firmware == Firmware::GrblHal ? " on grblHAL" : " on GRBL"));
      emulator::ControllerConfig device;  // on the clock: the move takes its time
      device.firmware = firmware;
      session::SessionConfig config = emulated_job_config();
      config.command_timeout = 30.0;
      EmulatorLinkRig rig(device, config, [](EmulatedController& c) { c.set_restart_on_open(false); });
      EXPECT_EQ(last(run(rig.core->execute_command("G1X20F1200"))), "ok");
      if (paused) ASSERT_TRUE(run(grbl::session::ops::set_hold(rig.core, true)));

      const std::size_t from = rig.events->size();
      rig.controller.inner()->set_connected(false);
      ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Sleeping, from));
      rig.controller.inner()->set_connected(true);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(rig.events->wait_for_connection(TransportStatus::Connected, from, 20s));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // the query's time-out was not waited out
      EXPECT_FALSE(rig.core->firmware());
      if (paused) ASSERT_TRUE(run(grbl::session::ops::set_hold(rig.core, false)));
      EXPECT_TRUE(eventually([&] { return rig.core->firmware().has_value(); }, 20s));
      EXPECT_EQ(last(run(rig.core->execute_command("G0X0"))), "ok");
    }
  }
}

TEST(SessionGrblHal, ACommandAfterARefusedOneIsNotRefusedWithIt) {
  struct Case {
    const char* refused;
    const char* answer;
  };
  const Case cases[] = {
      {"G1X-1", "error:22"},   // no feed rate
      {"$H", "error:5"},       // homing disabled
      {"$999=1", "error:53"},  // a code of grblHAL's own
  };
  for (Firmware firmware : {Firmware::GrblHal, Firmware::Grbl}) {
    for (const Case& c : cases) {
      if (firmware == Firmware::Grbl && std::string_view(c.answer) == "error:53") continue;
      SCOPED_TRACE(std::string(c.refused) + (firmware == Firmware::GrblHal ? " on grblHAL" : " on GRBL"));
      EmulatorLinkRig rig(device(firmware));
      EXPECT_EQ(last(run(rig.core->execute_command(c.refused))), c.answer);
      EXPECT_EQ(last(run(rig.core->execute_command("G0X-1"))), "ok");
      EXPECT_EQ(last(run(rig.core->execute_interactive_command("G0X-2"))), "ok");
      EXPECT_EQ(rig.core->buffer_count(), 0u);
      // The empty line goes only where an error came before it.
      const auto lines = rig.controller.received_lines();
      const auto blanks = std::count(lines.begin(), lines.end(), std::string());
      EXPECT_EQ(blanks, firmware == Firmware::GrblHal ? 1 : 0);
    }
  }
}

TEST(SessionGrblHal, AJobAfterARefusedCommandRuns) {
  EmulatorLinkRig rig(device(Firmware::GrblHal));
  EXPECT_EQ(last(run(rig.core->execute_command("G1X-1"))), "error:22");
  ASSERT_TRUE(rig.run_job("G0X1\nG0X2\nG0X0\n"));
  EXPECT_FALSE(rig.core->state().error) << rig.core->state().error->title;
  EXPECT_EQ(rig.job_finished(), 1u);
}

TEST(SessionGrblHal, AJobFailsWithItsFirstErrorOnce) {
  for (Firmware firmware : {Firmware::GrblHal, Firmware::Grbl}) {
    SCOPED_TRACE(firmware == Firmware::GrblHal ? "grblHAL" : "GRBL");
    EmulatorLinkRig rig(device(firmware));
    std::string job = "G1X1F100\nG1X-1F0\n";  // a zero feed rate: error:22
    for (int i = 0; i < 30; ++i) job += "G1X" + std::to_string(i % 5) + "Y1\n";
    ASSERT_TRUE(rig.run_job(job));
    auto error = rig.core->state().error;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 22);
    std::size_t job_errors = 0;
    for (auto& e : rig.events->of(Kind::Command)) job_errors += e.status == TransportStatus::Error;
    EXPECT_EQ(job_errors, 1u);  // for the first error only
    // What follows is not refused for it.
    EXPECT_EQ(last(run(rig.core->execute_command("G0X0"))), "ok");
  }
}

TEST(SessionGrblHal, CommandLinesMayUseItsLongerLine) {
  const std::string comment = "(" + std::string(100, 'c') + ")";
  const std::string too_long = "G0X1 (" + std::string(260, 'c') + ")";
  EmulatorLinkRig hal(device(Firmware::GrblHal));
  EXPECT_EQ(last(run(hal.core->execute_command("G0X1 " + comment))), "ok");
  auto refused = run(hal.core->execute_command(too_long));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("a grblHAL line holds"), std::string::npos) << refused.error().display();
  // GRBL 1.1 drops comments and spaces: the same long comment fits its 79 characters.
  EmulatorLinkRig grbl(device(Firmware::Grbl));
  EXPECT_EQ(last(run(grbl.core->execute_command("G0X1 " + comment))), "ok");
  EXPECT_FALSE(run(grbl.core->execute_command("G0X" + std::string(80, '1'))));
}

TEST(SessionGrblHal, AManualToolChangeHoldsTheJobUntilCycleStart) {
  EmulatorLinkRig rig(device(Firmware::GrblHal));
  auto finished = rig.start_job("G0X1\nM6T2\nG0X2\nG0X0\n");
  bool in_tool = false;
  for (int i = 0; i < 2500 && !in_tool; ++i) {
    in_tool = rig.core->state().status == types::DeviceStatus::Tool;
    if (!in_tool) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(in_tool);
  // Longer than the rig's stall time-outs: the pause is no stall and no error.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(rig.core->is_job_running());
  EXPECT_FALSE(rig.core->state().error);
  EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(run(rig.core->send_realtime("~", false)));
  ASSERT_EQ(finished.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(rig.core->state().error);
  EXPECT_EQ(rig.job_finished(), 1u);
}

// A job line and an operation's line are measured as the controller measures them: grblHAL
// counts spaces too but holds 256 characters, GRBL 1.1 drops them and holds 79.
TEST(SessionGrblHal, JobAndOperationLinesUseTheControllersLine) {
  const std::string dense = "G0X1." + std::string(98, '0');  // 103 characters, no spaces
  const std::string spaced = "G0" + std::string(296, ' ') + "X1";  // 300 characters, 4 without spaces
  struct Row {
    const char* name;
    Firmware firmware;
    std::string gcode;
    std::string refusal;  // empty: the job runs
  };
  const std::vector<Row> jobs = {
      {"a dense line on grblHAL", Firmware::GrblHal, dense, ""},
      {"a dense line on GRBL", Firmware::Grbl, dense,
       "Job refused: line 1 has 103 characters but the controller's line buffer holds 79."},
      {"a spaced line on grblHAL", Firmware::GrblHal, "G0X0\n" + spaced,
       "Job refused: line 2 has 300 characters but the controller's line buffer holds 256."},
  };
  for (const Row& r : jobs) {
    SCOPED_TRACE(r.name);
    EmulatorLinkRig rig(device(r.firmware));
    ASSERT_TRUE(rig.run_job(r.gcode + "\n"));
    const auto error = rig.core->state().error;
    if (r.refusal.empty()) {
      EXPECT_FALSE(error) << error->description;
      EXPECT_EQ(rig.job_finished(), 1u);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->description, r.refusal);
    }
  }
  struct OpRow {
    const char* name;
    Firmware firmware;
    std::size_t value_length;  // of "$N=" and the value
    std::string refusal;       // empty: not refused for its length
  };
  const std::vector<OpRow> ops_rows = {
      {"a setting past GRBL's line on grblHAL", Firmware::GrblHal, 100, ""},
      {"a setting past GRBL's line on GRBL", Firmware::Grbl, 100,
       "argument 'value': the command would keep 103 characters, more than the 79 of a GRBL line"},
      {"a setting past grblHAL's line", Firmware::GrblHal, 254,
       "argument 'value': the command would keep 257 characters, more than the 256 of a grblHAL line"},
  };
  for (const OpRow& r : ops_rows) {
    SCOPED_TRACE(r.name);
    EmulatorLinkRig rig(device(r.firmware));
    auto result = run(session::ops::write_setting(rig.core, "N", std::string(r.value_length, 'x')));
    if (r.refusal.empty()) {
      if (!result) {
        EXPECT_NE(result.error().kind, session::SessionError::Kind::Argument) << result.error().message;
      }
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, r.refusal);
    }
  }
}

// Neither firmware answers a status query during its homing cycle (grblHAL reports once as it
// starts); a cycle longer than the silence that means a lost device keeps the link.
TEST(SessionGrblHal, ALongHomingCycleIsNoLostDevice) {
  for (Firmware firmware : {Firmware::GrblHal, Firmware::Grbl}) {
    SCOPED_TRACE(firmware == Firmware::GrblHal ? "grblHAL" : "GRBL");
    emulator::ControllerConfig machine;
    machine.firmware = firmware;
    machine.speed = 10;  // the cycle from the origin takes about 1.4 s
    session::SessionConfig config = emulated_job_config();
    config.command_timeout = 10.0;  // longer than the cycle: only the link's silence is tested
    EmulatorLinkRig rig(machine, config);
    ASSERT_TRUE(run(rig.core->execute_command("$22=1")).has_value());
    const std::size_t before = rig.events->connection_statuses().size();
    const auto homed = run(grbl::session::ops::home(rig.core, std::nullopt, "G54"), 20s);
    ASSERT_TRUE(homed.has_value()) << homed.error().display();
    const auto statuses = rig.events->connection_statuses();
    EXPECT_EQ(statuses.size(), before) << "the link was given up during the cycle";
    EXPECT_EQ(rig.controller.model().state(), emulator::MachineState::Idle);
  }
}

// An operation's refusal names the code as the controller's own tables do (grblHAL's codes beyond
// GRBL 1.1's included), as the device state does.
TEST(SessionGrblHal, AnOperationsRefusalNamesTheControllersCode) {
  struct Case {
    Firmware firmware;
    const char* message;
    const char* title;  // of the device error
  };
  const Case cases[] = {
      {Firmware::GrblHal, "\"$999=1\" was refused with error:53 (Setting Disabled)", "Setting Disabled"},
      {Firmware::Grbl, "\"$999=1\" was refused with error:3 (Unknown Command)", "Unknown Command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EmulatorLinkRig rig(device(c.firmware));
    const auto written = run(grbl::session::ops::write_setting(rig.core, "999", "1"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, c.message);
    ASSERT_TRUE(rig.core->state().error);
    EXPECT_EQ(rig.core->state().error->title, c.title);
  }
}

}  // namespace
}  // namespace emberlink::testing
