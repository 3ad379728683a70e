// The emulated controller as grblHAL: what its firmware answers where GRBL 1.1h answers otherwise
// (banner, build info, report fields, buffer sizes, line reading, the error lock-out, mist
// coolant and the manual tool change), compared with grblHAL's desktop simulator.
#include <gtest/gtest.h>

#include <string>

#include "emulator/controller.hpp"
#include "emulator_rig.hpp"

namespace emberlink::emulator {
namespace {

using testing::count_of;
using testing::EmulatorRig;

ControllerConfig hal(bool instant = true) {
  ControllerConfig c;
  c.firmware = Firmware::GrblHal;
  c.instant = instant;
  return c;
}

bool starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(EmulatorGrblHal, BannerAndBuildInfo) {
  std::string out;
  Controller c(hal(), [&](std::string_view s) { out.append(s); });
  c.connect();
  EXPECT_EQ(out, "\r\nGrblHAL 1.1f ['$' or '$HELP' for help]\r\n");
  out.clear();
  c.feed("$I\n");
  EXPECT_EQ(out,
            "[VER:1.1f.20260817:]\r\n[OPT:VNML+,100,1024,3,0]\r\n[AXS:3:XYZ]\r\n[NEWOPT:ENUMS,RT+,TC,SED]\r\n"
            "[FIRMWARE:grblHAL]\r\n[SIGNALS:D]\r\n[NVS STORAGE:*EEPROM]\r\n[DRIVER:emberlink emulator]\r\n"
            "[DRIVER VERSION:1]\r\nok\r\n");
  // A buffer size given is the one reported; GRBL's own form stays GRBL's.
  ControllerConfig sized = hal();
  sized.rx_buffer_size = 2048;
  EmulatorRig rig(sized);
  EXPECT_NE(rig.send("$I\n").find("[OPT:VNML+,100,2048,3,0]\r\n"), std::string::npos);
  EmulatorRig grbl;
  EXPECT_EQ(grbl.send("$I\n"), "[VER:1.1h.20190830:]\r\n[OPT:V,15,128]\r\nok\r\n");
}

TEST(EmulatorGrblHal, ReportFieldsInItsOrder) {
  EmulatorRig rig(hal());
  std::vector<std::string> reports;
  for (int i = 0; i < 13; ++i) reports.push_back(rig.status());
  // Every field after a restart, the offsets next, then the overrides and the offsets again on
  // the refresh count.
  EXPECT_EQ(reports[0], "<Idle|MPos:0.000,0.000,0.000|Bf:100,1023|FS:0,0|Ov:100,100,100|A:|TLR:0>\r\n");
  EXPECT_EQ(reports[1], "<Idle|MPos:0.000,0.000,0.000|Bf:100,1023|FS:0,0|WCO:0.000,0.000,0.000>\r\n");
  EXPECT_EQ(reports[2], "<Idle|MPos:0.000,0.000,0.000|Bf:100,1023|FS:0,0>\r\n");
  EXPECT_EQ(reports[10], "<Idle|MPos:0.000,0.000,0.000|Bf:100,1023|FS:0,0|Ov:100,100,100>\r\n");
  EXPECT_EQ(reports[11], "<Idle|MPos:0.000,0.000,0.000|Bf:100,1023|FS:0,0|WCO:0.000,0.000,0.000>\r\n");
  // A spindle or coolant change shows in the next report.
  rig.send("M3S1000M7\n");
  EXPECT_EQ(rig.status(), "<Idle|MPos:0.000,0.000,0.000|Bf:100,1023|FS:0,1000|A:SM>\r\n");
  EXPECT_EQ(rig.send("[GC:]\n"), "error:1\r\n");
  EXPECT_NE(rig.send("$G\n").find(" G94 G40 G49 G98 G50 M3 M7 T0 F0 S1000.]"), std::string::npos);
}

TEST(EmulatorGrblHal, AnErrorRefusesEveryGcodeLineUntilItIsCleared) {
  struct Case {
    const char* name;
    const char* clear;
    const char* cleared_by;  // its answer
  };
  const Case cases[] = {
      {"an empty line", "\n", "ok\r\n"},
      {"a line of blanks", " \t\n", "ok\r\n"},
      {"a $ command", "$G\n", "[GC:"},
      {"a reset", "\x18", "\r\nGrblHAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatorRig rig(hal());
    EXPECT_EQ(rig.send("G1X-1\n"), "error:22\r\n");  // no feed rate
    // The lock-out answers with that error whatever the line, a comment line too.
    EXPECT_EQ(rig.send("G0X-1\n(just a comment)\nG4P0\nG5\n"), "error:22\r\nerror:22\r\nerror:22\r\nerror:22\r\n");
    EXPECT_TRUE(starts(rig.send(c.clear), c.cleared_by));
    EXPECT_EQ(rig.send("G0X-1\n"), "ok\r\n");
  }
  // A code of grblHAL's own starts the lock-out too.
  EmulatorRig unknown(hal());
  EXPECT_EQ(unknown.send("$999=1\nG0X-1\n"), "error:53\r\nerror:53\r\n");
  // GRBL 1.1h has no lock-out.
  EmulatorRig grbl((ControllerConfig{.instant = true}));
  EXPECT_EQ(grbl.send("G1X-1\nG0X-1\n"), "error:22\r\nok\r\n");
}

TEST(EmulatorGrblHal, ACrLfPairEndsOneLine) {
  EmulatorRig rig(hal());
  EXPECT_EQ(rig.send("G0X-1\r\nG0X-2\n\rG0X-3\r \t\n"), "ok\r\nok\r\nok\r\n");
  EXPECT_EQ(rig.controller().bytes_unanswered(), 0u);
  // After an error the pair is two line ends, so the empty second one clears the lock-out.
  EXPECT_EQ(rig.send("G1X-1\r\n"), "error:22\r\nok\r\n");
  EmulatorRig grbl((ControllerConfig{.instant = true}));
  EXPECT_EQ(grbl.send("G0X-1\r\n"), "ok\r\nok\r\n");
}

TEST(EmulatorGrblHal, ItsLineBufferCountsSpacesAndComments) {
  struct Case {
    std::string line;
    const char* hal_answer;
    const char* grbl_answer;
  };
  const std::string spaced = "G0" + std::string(200, ' ') + "X-1";  // 5 characters to GRBL
  const std::string commented = "G0X-1(" + std::string(249, 'c') + ")";  // 256 kept
  const Case cases[] = {
      {spaced, "ok\r\n", "ok\r\n"},
      {"G0X-1" + std::string(251, ' '), "ok\r\n", "ok\r\n"},  // 256: trailing blanks are kept too
      {"G0X-1" + std::string(252, ' '), "error:11\r\n", "ok\r\n"},
      {commented, "ok\r\n", "ok\r\n"},
      {commented + " ", "error:11\r\n", "ok\r\n"},
      {std::string(40, ' ') + "G0X-1", "ok\r\n", "ok\r\n"},  // leading blanks are not kept
      {"G0X-1.0000000000000000000000000000000000000000000000000000000000000000000000000000", "ok\r\n",
       "error:11\r\n"},
  };
  for (const auto& c : cases) {
    EmulatorRig rig(hal());
    EXPECT_EQ(rig.send(c.line + "\n"), c.hal_answer) << c.line.size();
    EmulatorRig grbl((ControllerConfig{.instant = true}));
    EXPECT_EQ(grbl.send(c.line + "\n"), c.grbl_answer) << c.line.size();
  }
}

TEST(EmulatorGrblHal, ItsBuffersHoldWhatItReports) {
  EmulatorRig rig(hal(false));
  // A hundred planner blocks: the hundred-and-first move waits for room.
  std::string out;
  for (int i = 1; i <= 101; ++i) out += rig.send("G1X-" + std::to_string(i) + "F600\n");
  EXPECT_EQ(count_of(out, "ok\r\n"), 100u);
  EXPECT_NE(rig.status().find("|Bf:0,1023|"), std::string::npos);
  EXPECT_EQ(rig.controller().planner_free(), 0u);
  EXPECT_EQ(rig.controller().rx_free(), 1023u);
  // The receive buffer then holds 1023 bytes; the next one is lost.
  rig.send(std::string(1023, ' '));
  EXPECT_EQ(rig.controller().summary().overflows, 0);
  rig.send(" ");
  EXPECT_EQ(rig.controller().summary().overflows, 1);
}

TEST(EmulatorGrblHal, OverridesQueueAndAHoldHoldsLines) {
  EmulatorRig rig(hal());
  rig.status();
  rig.send("\x91\x91");  // grblHAL queues each override, where GRBL keeps one flag
  EXPECT_NE(rig.status().find("|Ov:120,100,100"), std::string::npos);
  // Held, it answers no line either; the resume clears its message line first.
  rig.send("!");
  EXPECT_EQ(rig.send("$G\n"), "");
  const std::string out = rig.send("~");
  EXPECT_TRUE(starts(out, "[MSG:]\r\n[GC:")) << out;
}

TEST(EmulatorGrblHal, MistCoolantIsBuiltIn) {
  EmulatorRig rig(hal());
  EXPECT_EQ(rig.send("M7\n"), "ok\r\n");
  EXPECT_EQ(rig.send("M7M8\n"), "error:21\r\n");  // one coolant word per block
  rig.send("\n");
  rig.send("M9\n");
  rig.send("\xa1");
  EXPECT_NE(rig.send("$G\n").find(" M7 "), std::string::npos);
}

TEST(EmulatorGrblHal, AManualToolChangePausesUntilCycleStart) {
  EmulatorRig rig(hal());
  EXPECT_EQ(rig.send("M6T2\n"), "ok\r\n");
  EXPECT_TRUE(starts(rig.status(), "<Tool|")) << rig.status();
  EXPECT_NE(rig.status().find("|T:0>"), std::string::npos);  // the old tool is still in
  EXPECT_EQ(rig.send("G0X-1\n$G\n"), "");
  // The resume reports the new tool, then the lines held back are answered.
  const std::string out = rig.send("~");
  EXPECT_TRUE(starts(out, "<Idle|")) << out;
  EXPECT_NE(out.find("|T:2>\r\nok\r\n[GC:"), std::string::npos) << out;
  // GRBL 1.1h has no tool changer.
  EmulatorRig grbl((ControllerConfig{.instant = true}));
  EXPECT_EQ(grbl.send("M6T2\n"), "error:20\r\n");
}

}  // namespace
}  // namespace emberlink::emulator
