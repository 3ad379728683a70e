// The emulated controller's machine: motion timing, holds, jogs, resets in motion, soft limits,
// probing and homing, on a clock the test drives.
#include <gtest/gtest.h>

#include "emulator/controller.hpp"
#include "emulator_rig.hpp"

namespace emberlink::emulator {
namespace {

using testing::count_of;
using testing::EmulatorRig;

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Default machine: 10 mm/s^2. G1 X-10 F600 (10 mm/s) accelerates for 5 mm and brakes for 5 mm:
// a triangle of 2 s.
TEST(EmulatorMotion, StraightMoveTakesItsTrapezoid) {
  EmulatorRig rig;
  EXPECT_EQ(rig.send("G1X-10F600\n"), "ok\r\n");  // answered when queued, not when done
  EXPECT_TRUE(starts(rig.status(), "<Run|"));
  rig.run_for(1.0);
  const std::string halfway = rig.status();
  EXPECT_TRUE(starts(halfway, "<Run|MPos:-")) << halfway;
  const double t = 1.0 + rig.time_until([&] { return rig.controller().state() == MachineState::Idle; }, 5.0);
  EXPECT_GT(t, 1.8);
  EXPECT_LT(t, 2.3);
  EXPECT_TRUE(starts(rig.status(), "<Idle|MPos:-10.000,0.000,0.000|FS:0,0"));
}

TEST(EmulatorMotion, FeedShowsWhileMovingAndRapidsUseMaxRate) {
  EmulatorRig rig;
  rig.send("G1X-50F300\n");
  rig.run_for(1.0);  // 5 mm/s reached after 0.5 s
  EXPECT_NE(rig.status().find("|FS:300,0"), std::string::npos);
  rig.send("\x18");
  rig.run_for(1.0);
  rig.send("$X\nG0X-100\n");
  rig.run_for(2.0);
  EXPECT_NE(rig.status().find("|FS:500,0"), std::string::npos);  // $110 limits a rapid
}

TEST(EmulatorMotion, SpeedFactorRunsTheClockFaster) {
  ControllerConfig config;
  config.speed = 20;
  EmulatorRig rig(config);
  rig.send("G1X-10F600\n");
  const double t = rig.time_until([&] { return rig.controller().state() == MachineState::Idle; }, 5.0);
  EXPECT_GT(t, 0.08);
  EXPECT_LT(t, 0.13);
}

TEST(EmulatorMotion, DwellAnswersWhenDoneAndWaitsForMotion) {
  EmulatorRig rig;
  rig.send("G1X-10F600\n");
  EXPECT_EQ(rig.send("G4P0.5\n"), "");  // waits for the move (2 s), then dwells
  std::string out;
  const double t = rig.time_until([&] { return (out += rig.take()).find("ok") != std::string::npos; }, 5.0);
  EXPECT_EQ(out, "ok\r\n");
  EXPECT_GT(t, 2.3);
  EXPECT_LT(t, 2.8);
}

TEST(EmulatorMotion, HoldSuspendsADwell) {
  EmulatorRig rig;
  EXPECT_EQ(rig.send("G4P0.5\n"), "");
  rig.run_for(0.2);
  rig.send("!");
  EXPECT_TRUE(starts(rig.status(), "<Hold:0|"));
  rig.run_for(1.0);
  EXPECT_EQ(rig.take(), "");
  rig.send("~");
  std::string out;
  const double t = rig.time_until([&] { return (out += rig.take()).find("ok") != std::string::npos; }, 2.0);
  EXPECT_GT(t, 0.2);
  EXPECT_LT(t, 0.45);
}

TEST(EmulatorMotion, ArcsFollowTheCircle) {
  ControllerConfig config;
  config.instant = true;
  EmulatorRig rig(config);
  rig.send("G0X-20Y-20\n");
  // A half circle of radius 5 from (-20,-20) to (-10,-20) around (-15,-20).
  EXPECT_EQ(rig.send("G2X-10Y-20I5J0F300\n"), "ok\r\n");
  EXPECT_TRUE(starts(rig.status(), "<Idle|MPos:-10.000,-20.000,0.000|"));
  // Timed: half the circumference (15.7 mm) at 5 mm/s is more than 3 s.
  EmulatorRig timed;
  timed.send("G0X-20Y-20\n");
  timed.run_until([&] { return timed.controller().state() == MachineState::Idle; }, 10.0);
  timed.send("G2X-10Y-20I5J0F300\n");
  bool went_up = false;
  const double t = timed.time_until(
      [&] {
        // The middle of the arc passes y = -15 (the top of a clockwise half circle).
        if (timed.controller().machine_position()[1] > -15.5) went_up = true;
        return timed.controller().state() == MachineState::Idle;
      },
      10.0);
  EXPECT_TRUE(went_up);
  EXPECT_GT(t, 3.1);
  EXPECT_LT(t, 4.5);
}

TEST(EmulatorMotion, FullPlannerHoldsTheAnswer) {
  EmulatorRig rig;
  rig.send("$10=2\n");
  std::string out;
  for (int i = 1; i <= 15; ++i) out += rig.send("G1X-" + std::to_string(i) + "F600\n");
  EXPECT_EQ(count_of(out, "ok\r\n"), 15u);
  EXPECT_NE(rig.status().find("|Bf:0,128|"), std::string::npos);
  // The sixteenth line is parsed but waits for a free block: no answer yet, and its bytes left
  // the receive buffer.
  EXPECT_EQ(rig.send("G1X-16F600\n"), "");
  EXPECT_NE(rig.status().find("|Bf:0,128|"), std::string::npos);
  EXPECT_EQ(rig.send("G1X-17F600\n"), "");
  EXPECT_NE(rig.status().find("|Bf:0,117|"), std::string::npos);
  std::string later;
  ASSERT_TRUE(rig.run_until([&] { return count_of(later += rig.take(), "ok\r\n") >= 2; }, 10.0));
  EXPECT_EQ(later, "ok\r\nok\r\n");
}

TEST(EmulatorMotion, FeedHoldDeceleratesAndResumes) {
  EmulatorRig rig;
  rig.send("G1X-20F600\n");
  rig.run_for(1.2);
  rig.send("!");
  EXPECT_TRUE(starts(rig.status(), "<Hold:1|"));
  ASSERT_TRUE(rig.run_until([&] { return starts(rig.status(), "<Hold:0|"); }, 3.0));
  const auto stopped = rig.controller().machine_position();
  rig.run_for(1.0);
  EXPECT_EQ(rig.controller().machine_position(), stopped);
  EXPECT_NE(rig.status().find("|FS:0,"), std::string::npos);
  // A held controller answers no line: GRBL sits in its suspend loop until the resume.
  EXPECT_EQ(rig.send("G1X-25F600\n"), "");
  rig.run_for(0.5);
  EXPECT_EQ(rig.take(), "");
  EXPECT_EQ(rig.send("~"), "ok\r\n");
  EXPECT_TRUE(starts(rig.status(), "<Run|"));
  ASSERT_TRUE(rig.run_until([&] { return rig.controller().state() == MachineState::Idle; }, 10.0));
  EXPECT_TRUE(starts(rig.status(), "<Idle|MPos:-25.000,"));
  // Hold in idle is complete at once; resume returns to idle.
  rig.send("!");
  EXPECT_TRUE(starts(rig.status(), "<Hold:0|"));
  rig.send("~");
  EXPECT_TRUE(starts(rig.status(), "<Idle|"));
}

TEST(EmulatorMotion, JogRunsAndCancelStopsShort) {
  EmulatorRig rig;
  EXPECT_EQ(rig.send("$J=G91X-50F600\n"), "ok\r\n");
  EXPECT_TRUE(starts(rig.status(), "<Jog|"));
  EXPECT_EQ(rig.send("G0X-1\n"), "error:9\r\n");  // no G-code while jogging
  rig.run_for(1.0);
  rig.send("\x85");
  ASSERT_TRUE(rig.run_until([&] { return rig.controller().state() == MachineState::Idle; }, 3.0));
  const double x = rig.controller().machine_position()[0];
  EXPECT_LT(x, -4.0);
  EXPECT_GT(x, -15.0);
  // The parser continues from where the jog stopped.
  EXPECT_EQ(rig.send("G91G0X-1\n"), "ok\r\n");
  rig.run_until([&] { return rig.controller().state() == MachineState::Idle; }, 3.0);
  EXPECT_NEAR(rig.controller().machine_position()[0], x - 1.0, 0.01);
}

TEST(EmulatorMotion, ResetInMotionAlarmsAndLosesWhatArrivesWhileRestarting) {
  EmulatorRig rig;
  rig.send("G1X-20F600\nG1X-30\n");
  rig.run_for(0.5);
  EXPECT_EQ(rig.send("\x18"), "ALARM:3\r\n");
  // About half a second deaf: bytes are lost, even realtime ones.
  EXPECT_EQ(rig.send("$I\n?"), "");
  rig.run_for(0.3);
  EXPECT_EQ(rig.send("G0X0\n"), "");
  std::string out;
  ASSERT_TRUE(rig.run_until([&] { return (out += rig.take()).find("unlock") != std::string::npos; }, 2.0));
  EXPECT_EQ(out, "\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
  EXPECT_EQ(rig.send("G0X-1\n"), "error:9\r\n");
  const auto summary = rig.controller().summary();
  EXPECT_EQ(summary.bytes_lost_in_reset, 9);
  EXPECT_GE(summary.protocol_violations, 1);
  // Not moving: a reset is quiet and leaves no alarm.
  EmulatorRig idle;
  EXPECT_EQ(idle.send("\x18"), "\r\nGrbl 1.1h ['$' for help]\r\n");
  EXPECT_EQ(idle.send("G0X-1\n"), "ok\r\n");
}

TEST(EmulatorMotion, AResetAnswersTheLineItCutShort) {
  // GRBL's main loop unwinds from the line it was executing and answers it before the banner;
  // after a reset in motion that comes once the restart's pause is over.
  struct Case {
    const char* name;
    const char* lines;
    bool in_motion;
  };
  const Case cases[] = {
      {"a dwell while idle", "G4P5\n", false},
      {"a line waiting for the planner",
       "G1X-1F60\nG1X-2\nG1X-3\nG1X-4\nG1X-5\nG1X-6\nG1X-7\nG1X-8\nG1X-9\nG1X-10\nG1X-11\nG1X-12\nG1X-13\n"
       "G1X-14\nG1X-15\nG1X-16\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatorRig rig;
    rig.send(c.lines);
    rig.run_for(0.3);
    rig.take();
    const std::string banner = "\r\nGrbl 1.1h ['$' for help]\r\n";
    if (!c.in_motion) {
      EXPECT_EQ(rig.send("\x18"), "ok\r\n" + banner);
      continue;
    }
    EXPECT_EQ(rig.send("\x18"), "ALARM:3\r\n");
    std::string out;
    ASSERT_TRUE(rig.run_until([&] { return (out += rig.take()).find("unlock") != std::string::npos; }, 2.0));
    EXPECT_EQ(out, "ok\r\n" + banner + "[MSG:'$H'|'$X' to unlock]\r\n");
  }
}

TEST(EmulatorMotion, EachRestartWithBytesSentIntoItIsAViolation) {
  EmulatorRig rig;
  for (int round = 1; round <= 2; ++round) {
    rig.send("$X\nG1X-20F600\n");
    rig.run_for(0.3);
    rig.send("\x18");
    rig.send("?");  // into the restart
    rig.run_for(0.7);
    EXPECT_EQ(rig.controller().summary().protocol_violations, round);
  }
}

TEST(EmulatorMotion, ResetInACompletedHoldKeepsThePosition) {
  EmulatorRig rig;
  rig.send("G1X-20F600\n");
  rig.run_for(1.0);
  rig.send("!");
  ASSERT_TRUE(rig.run_until([&] { return starts(rig.status(), "<Hold:0|"); }, 3.0));
  const auto stopped = rig.controller().machine_position();
  EXPECT_EQ(rig.send("\x18"), "\r\nGrbl 1.1h ['$' for help]\r\n");
  EXPECT_TRUE(starts(rig.status(), "<Idle|"));
  EXPECT_EQ(rig.controller().machine_position(), stopped);
  EXPECT_EQ(rig.controller().summary().alarms, 0);
  // While the hold still decelerates, steps are lost: that reset alarms.
  EmulatorRig braking;
  braking.send("G1X-20F600\n");
  braking.run_for(1.0);
  braking.send("!");
  EXPECT_EQ(braking.send("\x18"), "ALARM:3\r\n");
}

TEST(EmulatorMotion, SoftLimitStopsAndLocksUntilReset) {
  ControllerConfig config;
  config.instant = true;
  EmulatorRig rig(config);
  rig.send("$22=1\n$20=1\n$X\n");
  EXPECT_EQ(rig.send("G0X-10\n"), "ok\r\n");
  EXPECT_EQ(rig.send("$J=X5F100\n"), "error:15\r\n");  // a jog past the limit is refused
  EXPECT_EQ(rig.send("G0X5\n"), "ALARM:2\r\n");
  // Half a second later GRBL asks for a reset; one that comes sooner is not heard.
  EXPECT_EQ(rig.send("\x18"), "");
  rig.run_for(0.6);
  EXPECT_EQ(rig.take(), "[MSG:Reset to continue]\r\n");
  // Locked: nothing is answered, not even a status query.
  EXPECT_EQ(rig.send("G0X-1\n$I\n?"), "");
  EXPECT_EQ(rig.controller().state(), MachineState::Alarm);
  EXPECT_EQ(rig.controller().machine_position()[0], -10.0);
  // The reset answers the line that went too far, then the board restarts where it stood.
  EXPECT_EQ(rig.send("\x18"), "ok\r\n\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
  EXPECT_TRUE(starts(rig.status(), "<Alarm|MPos:-10.000,"));
  EXPECT_EQ(rig.send("G0X-1\n"), "error:9\r\n");
}

TEST(EmulatorMotion, ProbeFindsTheSurface) {
  struct Case {
    const char* name;
    std::optional<ProbeSurface> surface;
    const char* start;
    const char* probe;
    const char* output;
  };
  const Case cases[] = {
      {"toward, touches", ProbeSurface{2, -5.0, true}, "G0Z-1", "G38.2Z-10F100",
       "[PRB:0.000,0.000,-5.000:1]\r\nok\r\n"},
      {"toward, no error, touches", ProbeSurface{2, -5.0, true}, "G0Z-1", "G38.3Z-10F100",
       "[PRB:0.000,0.000,-5.000:1]\r\nok\r\n"},
      {"toward, misses", std::nullopt, "G0Z-1", "G38.2Z-10F100", "ALARM:5\r\n[PRB:0.000,0.000,0.000:0]\r\nok\r\n"},
      {"toward, no error, misses", std::nullopt, "G0Z-1", "G38.3Z-10F100", "[PRB:0.000,0.000,-10.000:0]\r\nok\r\n"},
      {"toward, already touching", ProbeSurface{2, -5.0, true}, "G0Z-6", "G38.2Z-10F100", "ALARM:4\r\nok\r\n"},
      {"away, leaves", ProbeSurface{2, -5.0, true}, "G0Z-6", "G38.4Z-1F100", "[PRB:0.000,0.000,-4.996:1]\r\nok\r\n"},
      {"away, not touching", ProbeSurface{2, -5.0, true}, "G0Z-1", "G38.4Z0F100", "ALARM:4\r\nok\r\n"},
      {"toward X, touches", ProbeSurface{0, -30.0, true}, "G0X-1", "G38.2X-40F200",
       "[PRB:-30.000,0.000,0.000:1]\r\nok\r\n"},
  };
  for (bool instant : {true, false}) {
    for (const auto& c : cases) {
      ControllerConfig config;
      config.instant = instant;
      config.probe = c.surface;
      EmulatorRig rig(config);
      rig.send(std::string(c.start) + "\n");
      rig.run_until([&] { return rig.controller().state() == MachineState::Idle; }, 10.0);
      std::string out = rig.send(std::string(c.probe) + "\n");
      rig.run_until([&] { return (out += rig.take()).find("ok\r\n") != std::string::npos; }, 20.0);
      // The trigger point is the first whole step (1/250 mm) on the far side of the surface.
      EXPECT_EQ(out, c.output) << c.name << (instant ? " (instant)" : " (timed)");
    }
  }
}

TEST(EmulatorMotion, ProbeResultIsKeptForDollarHash) {
  ControllerConfig config;
  config.instant = true;
  config.probe = ProbeSurface{2, -2.5, true};
  EmulatorRig rig(config);
  rig.send("G38.2Z-5F100\n");
  EXPECT_NE(rig.send("$#\n").find("[PRB:0.000,0.000,-2.500:1]\r\n"), std::string::npos);
  EXPECT_NE(rig.status().find("|Pn:P"), std::string::npos);  // resting on the surface
}

TEST(EmulatorMotion, HomingRunsWhenEnabled) {
  for (Firmware firmware : {Firmware::Grbl, Firmware::GrblHal}) {
    SCOPED_TRACE(firmware == Firmware::GrblHal ? "grblHAL" : "GRBL");
    ControllerConfig config;
    config.firmware = firmware;
    EmulatorRig rig(config);
    rig.send("$22=1\n$N0=G55\n");
    rig.controller().connect();
    rig.take();
    // grblHAL reports once as the cycle starts; neither answers a status query during the cycle.
    const std::string started = rig.send("$H\n");
    EXPECT_TRUE(firmware == Firmware::GrblHal ? starts(started, "<Home|MPos:0.000,0.000,0.000|") : started.empty())
        << started;
    rig.run_for(0.5);
    EXPECT_EQ(rig.status(), "");
    std::string out;
    ASSERT_TRUE(rig.run_until([&] { return (out += rig.take()).find(":ok\r\nok\r\n") != std::string::npos; }, 30.0));
    // The query is answered as the cycle ends; the startup lines run after homing, inside its answer.
    EXPECT_TRUE(starts(out, "<Home|MPos:-1.000,-1.000,-1.000|")) << out;
    EXPECT_TRUE(out.ends_with(">G55:ok\r\nok\r\n")) << out;
    EXPECT_EQ(count_of(out, "<"), 1u) << out;
    EXPECT_TRUE(starts(rig.status(), "<Idle|MPos:-1.000,-1.000,-1.000|"));
  }
}

TEST(EmulatorMotion, SpindleChangesWaitForMotion) {
  EmulatorRig rig;
  rig.send("G1X-10F600\n");
  EXPECT_EQ(rig.send("M3S1000\n"), "");  // synchronised: answered once the move is done
  EXPECT_NE(rig.status().find("|FS:"), std::string::npos);
  std::string out;
  ASSERT_TRUE(rig.run_until([&] { return (out += rig.take()).find("ok") != std::string::npos; }, 5.0));
  EXPECT_NE(rig.status().find(",1000"), std::string::npos);
  // In laser mode S rides along with the motion and needs no wait.
  rig.send("$32=1\n");
  rig.send("G1X-20F600\n");
  EXPECT_EQ(rig.send("G1X-30S500\n"), "ok\r\n");
}

TEST(EmulatorMotion, SafetyDoorHoldsUntilClosedAndResumed) {
  EmulatorRig rig;
  rig.send("G1X-20F600\n");
  rig.run_for(1.0);
  rig.controller().set_door_open(true);
  EXPECT_EQ(rig.take(), "[MSG:Check Door]\r\n");
  EXPECT_TRUE(starts(rig.status(), "<Door:2|"));
  ASSERT_TRUE(rig.run_until([&] { return starts(rig.status(), "<Door:1|"); }, 3.0));
  EXPECT_NE(rig.status().find("|Pn:D"), std::string::npos);
  rig.send("~");
  EXPECT_TRUE(starts(rig.status(), "<Door:1|"));  // not while open
  rig.controller().set_door_open(false);
  EXPECT_TRUE(starts(rig.status(), "<Door:0|"));
  rig.send("~");
  ASSERT_TRUE(rig.run_until([&] { return rig.controller().state() == MachineState::Idle; }, 10.0));
  EXPECT_TRUE(starts(rig.status(), "<Idle|MPos:-20.000,"));
}

}  // namespace
}  // namespace emberlink::emulator
