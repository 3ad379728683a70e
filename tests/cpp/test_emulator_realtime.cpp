// Realtime commands as GRBL 1.1h acts on them: its serial interrupt only raises one flag per
// command and its main loop acts on the flags at its next check point, so what arrives in one
// read is acted on together; a hold keeps every line unanswered until the resume.
#include <gtest/gtest.h>

#include <string>

#include "emulator/controller.hpp"
#include "emulator_rig.hpp"

namespace emberlink::emulator {
namespace {

using testing::EmulatorRig;

ControllerConfig instant() {
  ControllerConfig c;
  c.instant = true;
  return c;
}

bool starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string overrides_field(EmulatorRig& rig) {
  // Ov shows in the report after a WCO one; ask until it does.
  for (int i = 0; i < 12; ++i) {
    const std::string r = rig.status();
    const auto at = r.find("|Ov:");
    if (at != std::string::npos) return r.substr(at + 4, r.find_first_of("|>", at + 4) - at - 4);
  }
  return "none";
}

TEST(EmulatorRealtime, OverridesReadTogetherCountOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    const char* feed_rapid_spindle;
  };
  const Case cases[] = {
      {"two in one read", {"\x91\x91"}, "110,100,100"},
      {"two reads", {"\x91", "\x91"}, "120,100,100"},
      {"coarse and fine together", {"\x91\x92\x93"}, "101,100,100"},
      {"spindle too", {"\x9a\x9a\x9c"}, "100,100,111"},
      {"rapid: the lowest wins", {"\x97\x96"}, "100,25,100"},
      // The steps are summed before the clamp: at the top, up and down together change nothing.
      {"clamped once", {"\x91", "\x91", "\x91", "\x91", "\x91", "\x91", "\x91", "\x91", "\x91", "\x91", "\x91\x92"},
       "200,100,100"},
      // The interrupt sees the whole read before the main loop's next check point.
      {"a line between", {"\x91G4P0\n\x91"}, "110,100,100"},
  };
  for (const auto& c : cases) {
    EmulatorRig rig(instant());
    for (const auto& read : c.reads) rig.send(read);
    EXPECT_EQ(overrides_field(rig), c.feed_rapid_spindle) << c.name;
  }
}

TEST(EmulatorRealtime, AStatusQueryReadWithOthersIsActedOnFirst) {
  EmulatorRig rig(instant());
  // One report for two queries, and it comes before the line read with it and before the hold.
  const std::string out = rig.send("$G\n??");
  EXPECT_TRUE(starts(out, "<Idle|")) << out;
  EXPECT_EQ(testing::count_of(out, "<"), 1u) << out;
  EXPECT_NE(out.find(">\r\n[GC:"), std::string::npos) << out;
  EXPECT_TRUE(starts(rig.send("!?"), "<Idle|"));
  EXPECT_TRUE(starts(rig.status(), "<Hold:0|"));
}

TEST(EmulatorRealtime, ACycleStartReadWithAHoldIsDropped) {
  for (bool moving : {false, true}) {
    for (const char* read : {"!~", "~!"}) {
      SCOPED_TRACE(std::string(moving ? "moving, " : "idle, ") + read);
      EmulatorRig rig;
      if (moving) {
        rig.send("G1X-20F600\n");
        rig.run_for(0.5);
      }
      rig.send(read);
      ASSERT_TRUE(rig.run_until([&] { return starts(rig.status(), "<Hold:0|"); }, 3.0));
      const auto held = rig.controller().machine_position();
      rig.run_for(0.3);
      EXPECT_EQ(rig.controller().machine_position(), held);
      // The next cycle start on its own resumes.
      rig.send("~");
      EXPECT_TRUE(starts(rig.status(), moving ? "<Run|" : "<Idle|"));
    }
  }
}

TEST(EmulatorRealtime, AHeldControllerAnswersNoLineUntilTheResume) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // reads that put the controller in the pause
    const char* answered_on_resume;  // before the lines sent while held
  };
  const Case cases[] = {
      {"hold in motion", {"G1X-20F600\n", "!"}, ""},
      {"hold when idle", {"!"}, ""},
      {"program pause", {"M0\n"}, "ok\r\n"},  // M0's own answer waits for the resume too
      {"safety door", {"\x84"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatorRig rig;
    for (const auto& read : c.setup) {
      rig.send(read);
      rig.run_for(0.3);
    }
    ASSERT_TRUE(rig.run_until([&] { return rig.status().find(":0|") != std::string::npos; }, 3.0));
    rig.take();
    EXPECT_EQ(rig.send("$G\nG4P0\n"), "");
    rig.run_for(0.5);
    EXPECT_EQ(rig.take(), "");
    std::string out = rig.send("~");
    const std::size_t oks = 2 + testing::count_of(c.answered_on_resume, "ok");
    ASSERT_TRUE(rig.run_until([&] { return testing::count_of(out += rig.take(), "ok\r\n") >= oks; }, 8.0)) << out;
    EXPECT_TRUE(starts(out, std::string(c.answered_on_resume) + "[GC:")) << out;
  }
}

TEST(EmulatorRealtime, TheSafetyDoorSaysSoUnlessInAlarm) {
  EmulatorRig rig(instant());
  EXPECT_EQ(rig.send("\x84"), "[MSG:Check Door]\r\n");
  EmulatorRig alarmed(instant());
  alarmed.send("$22=1\n");
  alarmed.controller().connect();  // powered up with homing enabled: in alarm until "$H" or "$X"
  alarmed.take();
  EXPECT_EQ(alarmed.send("\x84"), "");
}

TEST(EmulatorRealtime, MistIsNoCommandOfTheDefaultBuild) {
  EmulatorRig rig(instant());
  rig.send("\xa1");
  EXPECT_NE(rig.send("$G\n").find(" M9 "), std::string::npos);
  EXPECT_EQ(rig.controller().summary().protocol_violations, 0);
  rig.send("\xa0");
  EXPECT_NE(rig.send("$G\n").find(" M8 "), std::string::npos);
  EXPECT_EQ(rig.send("M7\n"), "error:20\r\n");
}

}  // namespace
}  // namespace emberlink::emulator
