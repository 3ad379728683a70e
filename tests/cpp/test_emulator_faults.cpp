// Faults the emulated controller commits on request, and how they are described.
#include <gtest/gtest.h>

#include "emulator/controller.hpp"
#include "emulator/faults.hpp"
#include "emulator_rig.hpp"

namespace emberlink::emulator {
namespace {

using testing::EmulatorRig;

// Parses a description the test expects to be valid. A bad one fails the test with the parser's
// own message, but the test runs on with a default Fault, since value_or never throws. `last_line`
// is the base that a "+K" line counts from; plain line numbers ignore it.
Fault fault(const char* text, long last_line = 0) {
  std::string error;
  auto f = parse_fault(text, last_line, error);
  EXPECT_TRUE(f.has_value()) << text << ": " << error;
  return f.value_or(Fault{});
}

// Sets the instant clock, so a test can compare the answers right after send(). Tests that must
// catch a move in progress build their own config and leave the clock running.
ControllerConfig with_faults(std::initializer_list<const char*> texts) {
  ControllerConfig config;
  config.instant = true;
  for (const char* t : texts) config.faults.push_back(fault(t));
  return config;
}

TEST(EmulatorFaults, AnswerFaultsChangeOnlyTheirLine) {
  struct Case {
    const char* fault;
    // A std::string and not a const char*, because the "nul" answer holds a zero byte that would
    // cut a C string short.
    std::string output;  // for three "G0X-1" lines
  };
  const std::string g = std::string(default_garbage());
  const Case cases[] = {
      {"drop-answer=2", "ok\r\nok\r\n"},
      {"nul=2", std::string("ok\r\no\0k\r\nok\r\n", 13)},
      {"error=2:33", "ok\r\nerror:33\r\nok\r\n"},
      {"garbage=2", "ok\r\nok\r\n" + g + "ok\r\n"},
      {"garbage=2:414243", "ok\r\nok\r\nABCok\r\n"},
      {"stray-ok=2", "ok\r\nok\r\nok\r\nok\r\n"},
      {"silent=2", "ok\r\nok\r\n"},
  };
  for (const auto& c : cases) {
    // A new rig for each case restarts the line count at 1, so "=2" always means "G0X-2".
    EmulatorRig rig(with_faults({c.fault}));
    EXPECT_EQ(rig.send("G0X-1\nG0X-2\nG0X-3\n"), c.output) << c.fault;
    // Each fires once: later lines are answered normally (except after silence).
    const std::string later = rig.send("G0X-4\n");
    EXPECT_EQ(later, std::string(c.fault).starts_with("silent") ? "" : "ok\r\n") << c.fault;
  }
}

TEST(EmulatorFaults, SilenceKeepsReadingAndEndsWithAReset) {
  EmulatorRig rig(with_faults({"silent=1"}));
  EXPECT_EQ(rig.send("G0X-1\n"), "ok\r\n");
  EXPECT_EQ(rig.send("G0X-2\n?$I\n"), "");
  // Three lines are "G0X-1", "G0X-2" and "$I"; the "?" is a realtime byte and does not count as a
  // line.
  EXPECT_EQ(rig.controller().lines_received(), 3);  // still reading and executing
  EXPECT_EQ(rig.send("\x18"), "\r\nGrbl 1.1h ['$' for help]\r\n");
  // X at -2 proves that "G0X-2" was carried out although it got no answer, and that the reset kept
  // the position.
  EXPECT_TRUE(rig.status().starts_with("<Idle|MPos:-2.000,"));
  // "clear" ends it too.
  EmulatorRig other(with_faults({"silent=1"}));
  other.send("G0X-1\nG0X-2\n");
  other.controller().clear_faults();
  EXPECT_EQ(other.send("G0X-3\n"), "ok\r\n");
}

TEST(EmulatorFaults, DropLinkAndResetFireAfterTheAnswer) {
  EmulatorRig rig(with_faults({"drop-link=2", "reset=3"}));
  EXPECT_EQ(rig.send("G0X-1\n"), "ok\r\n");
  EXPECT_FALSE(rig.controller().take_link_drop());
  EXPECT_EQ(rig.send("G0X-2\n"), "ok\r\n");
  // Taking the drop also clears it, so the second call returns false.
  EXPECT_TRUE(rig.controller().take_link_drop());
  EXPECT_FALSE(rig.controller().take_link_drop());
  EXPECT_EQ(rig.send("G0X-3\n"), "ok\r\n\r\nGrbl 1.1h ['$' for help]\r\n");
  EXPECT_EQ(rig.controller().summary().faults_fired, 2);
}

TEST(EmulatorFaults, SpontaneousResetInMotionAlarms) {
  ControllerConfig config;
  EmulatorRig rig(config);
  rig.send("G1X-20F600\n");
  // 20 mm at 600 mm/min takes at least 2 s, so after 0.5 s the axis is still moving and the reset
  // raises ALARM:3.
  rig.run_for(0.5);
  rig.controller().add_fault(fault("reset"));
  EXPECT_EQ(rig.take(), "ALARM:3\r\n");
  // Another reset while it restarts changes nothing: one banner, once.
  rig.controller().add_fault(fault("reset"));
  std::string out;
  // take() empties the output, so the predicate must collect each piece in `out`, or text from
  // earlier steps would be lost.
  rig.run_until([&] { return (out += rig.take()).find("unlock") != std::string::npos; }, 2.0);
  // Runs on past the first banner, so that a second one would show up in `out`.
  rig.run_for(0.2);
  out += rig.take();
  EXPECT_EQ(out, "\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
}

TEST(EmulatorFaults, AnAlarmInMotionStopsTheMachineAndLosesWhatWasQueued) {
  struct Case {
    const char* fault;
    bool critical;  // a limit: only a reset is heard until one comes
  };
  for (const Case c : {Case{"alarm=2:1", true}, Case{"alarm=2:2", true}, Case{"alarm=2:9", false}}) {
    SCOPED_TRACE(c.fault);
    ControllerConfig config;
    config.faults.push_back(fault(c.fault));
    EmulatorRig rig(config);
    // Adding 8 skips "alarm=2:" and leaves the alarm's number, so "alarm=2:9" expects "ALARM:9".
    // Both lines get their "ok" before the alarm.
    EXPECT_EQ(rig.send("G1X-20F600\nG1X-40\n"), "ok\r\nok\r\n" + std::string("ALARM:") + (c.fault + 8) + "\r\n");
    EXPECT_EQ(rig.controller().state(), MachineState::Alarm);
    EXPECT_EQ(rig.controller().planner_free(), 15u);
    // GRBL pauses half a second after printing an alarm: what comes meanwhile waits.
    EXPECT_EQ(rig.send("G0X-1\n?"), "");
    rig.run_for(0.6);
    EXPECT_EQ(rig.controller().machine_position()[0], 0.0);  // it never moved
    // A critical alarm then asks for a reset and hears nothing else; the others answer and
    // lock G-code until "$X".
    const std::string after = rig.take();
    if (c.critical) {
      EXPECT_EQ(after, "[MSG:Reset to continue]\r\n");
    } else {
      // The report comes before error:9 although "G0X-1" was sent first: the "?" is answered ahead
      // of the waiting line, which the lock then refuses.
      EXPECT_TRUE(after.starts_with("<Alarm|") && after.ends_with(">\r\nerror:9\r\n")) << after;
    }
    EXPECT_EQ(rig.send("\x18"), "\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
    EXPECT_EQ(rig.send("$X\nG0X-1\n"), "[MSG:Caution: Unlocked]\r\nok\r\nok\r\n");
  }
}

TEST(EmulatorFaults, ALimitAlarmWaitsForAResetThatAnswersTheLineItStopped) {
  EmulatorRig rig;  // real time: the moves are still running when the limit trips
  // Fifteen moves fill the planner; the sixteenth waits for room when the limit trips.
  std::string lines;
  for (int i = 1; i <= 16; ++i) lines += "G1X-" + std::to_string(i) + "F60\n";
  rig.send(lines);
  rig.controller().add_fault(fault("alarm=:1"));
  EXPECT_EQ(rig.take(), "ALARM:1\r\n");
  // No answer to a status query, and a reset within the half second is not heard.
  EXPECT_EQ(rig.send("?\x18"), "");
  rig.run_for(0.6);
  EXPECT_EQ(rig.take(), "[MSG:Reset to continue]\r\n");
  EXPECT_EQ(rig.send("?"), "");
  // The leading "ok" belongs to the sixteenth line, which had waited for planner room; the reset
  // releases it before the banner.
  EXPECT_EQ(rig.send("\x18"), "ok\r\n\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
  EXPECT_EQ(rig.controller().summary().alarms, 1);
}

TEST(EmulatorFaults, AlarmAndSilenceCanStartAtOnce) {
  EmulatorRig rig(with_faults({}));
  rig.controller().add_fault(fault("alarm=:1"));
  EXPECT_EQ(rig.take(), "ALARM:1\r\n");
  rig.run_for(0.6);
  EXPECT_EQ(rig.take(), "[MSG:Reset to continue]\r\n");
  rig.send("\x18$X\n");
  // Built by hand, because parse_fault refuses "silent" without a line.
  rig.controller().add_fault(Fault{.kind = Fault::Kind::Silent});
  EXPECT_EQ(rig.send("G0X-1\n?"), "");
  rig.controller().clear_faults();
  EXPECT_EQ(rig.send("G0X-2\n"), "ok\r\n");
}

TEST(EmulatorFaults, SlowAnswersKeepTheirOrder) {
  ControllerConfig config = with_faults({"slow=200"});
  EmulatorRig rig(config);
  EXPECT_EQ(rig.send("G0X-1\n"), "");
  EXPECT_EQ(rig.send("?"), "");  // the report queues behind the held answer
  rig.run_for(0.1);
  EXPECT_EQ(rig.take(), "");
  std::string out;
  // The answer was still held after 0.1 s and must come within another second, with the report
  // behind it.
  ASSERT_TRUE(rig.run_until([&] { return !(out += rig.take()).empty(); }, 1.0));
  EXPECT_TRUE(out.starts_with("ok\r\n<Idle|")) << out;
  rig.controller().add_fault(fault("slow=0"));
  EXPECT_EQ(rig.send("G0X-2\n"), "ok\r\n");
}

TEST(EmulatorFaults, ImmediateFaultsFromTheControlSide) {
  EmulatorRig rig(with_faults({}));
  rig.controller().add_fault(fault("stray-ok"));
  EXPECT_EQ(rig.take(), "ok\r\n");
  rig.controller().add_fault(fault("garbage=:4142"));
  EXPECT_EQ(rig.take(), "AB");
  rig.controller().add_fault(fault("drop-link"));
  EXPECT_TRUE(rig.controller().take_link_drop());
  // "+K" counts from the last received line.
  rig.send("G0X-1\nG0X-2\n");
  rig.controller().add_fault(fault("error=+1:20", rig.controller().lines_received()));
  EXPECT_EQ(rig.send("G0X-3\n"), "error:20\r\n");
}

TEST(EmulatorFaults, DescriptionsAreChecked) {
  struct Case {
    const char* text;
    bool valid;
    Fault::Kind kind;
    long line;
  };
  // Faults that can fire at once may leave out the line. An error code of 0, an odd count of hex
  // digits, a negative delay and an argument to "nul" are refused, while spaces around the text
  // are accepted.
  const Case cases[] = {
      {"drop-answer=5", true, Fault::Kind::DropAnswer, 5},
      {"drop-answer=+3", true, Fault::Kind::DropAnswer, 13},
      {"nul=1", true, Fault::Kind::NulOk, 1},
      {"error=7:9", true, Fault::Kind::ErrorAnswer, 7},
      {"garbage", true, Fault::Kind::Garbage, 0},
      {"garbage=4:00ff", true, Fault::Kind::Garbage, 4},
      {"stray-ok", true, Fault::Kind::StrayOk, 0},
      {"silent=2", true, Fault::Kind::Silent, 2},
      {"drop-link=9", true, Fault::Kind::DropLink, 9},
      {"reset", true, Fault::Kind::Reset, 0},
      {" slow=50 ", true, Fault::Kind::Slow, 0},
      {"alarm=4:1", true, Fault::Kind::Alarm, 4},
      {"alarm=:2", true, Fault::Kind::Alarm, 0},
      {"drop-answer", false, {}, 0},
      {"drop-answer=0", false, {}, 0},
      {"drop-answer=x", false, {}, 0},
      {"error=3", false, {}, 0},
      {"error=3:0", false, {}, 0},
      {"garbage=1:abc", false, {}, 0},
      {"garbage=1:zz", false, {}, 0},
      {"silent", false, {}, 0},
      {"slow", false, {}, 0},
      {"alarm=4", false, {}, 0},
      {"alarm", false, {}, 0},
      {"slow=-1", false, {}, 0},
      {"nul=2:1", false, {}, 0},
      {"explode=1", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const auto& c : cases) {
    std::string error;
    // With 10 as the last line, "+3" becomes 13.
    auto f = parse_fault(c.text, 10, error);
    EXPECT_EQ(f.has_value(), c.valid) << c.text;
    // Checks `f` as well, so that a wrongly refused text fails above and the empty optional is not
    // read.
    if (f && c.valid) {
      EXPECT_EQ(f->kind, c.kind) << c.text;
      EXPECT_EQ(f->line, c.line) << c.text;
    }
    if (!c.valid) {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

}  // namespace
}  // namespace emberlink::emulator
