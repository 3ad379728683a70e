// The emulated controller's answers and report formats, as GRBL 1.1h prints them.
#include <gtest/gtest.h>

#include "emulator/controller.hpp"
#include "emulator_rig.hpp"

namespace emberlink::emulator {
namespace {

using testing::count_of;
using testing::EmulatorRig;

// Moves take no simulated time with this set, so a test can send a line and read the resulting
// position in its next statement without running a clock. The other fields keep their defaults,
// which is where the 128-byte receive buffer in the reports below comes from.
ControllerConfig instant() {
  ControllerConfig c;
  c.instant = true;
  return c;
}

// The controller is built bare here because the rig's first send returns only the answer to that
// line, so the greeting could not be seen through it. The callback holds a reference to `out`,
// which is therefore declared first and outlives the controller.
TEST(EmulatorProtocol, ConnectPrintsTheBanner) {
  std::string out;
  Controller c(instant(), [&](std::string_view s) { out.append(s); });
  c.connect();
  EXPECT_EQ(out, "\r\nGrbl 1.1h ['$' for help]\r\n");
}

TEST(EmulatorProtocol, GcodeErrorsAsGrblNumbersThem) {
  struct Case {
    const char* line;
    const char* answer;
  };
  const Case cases[] = {
      {"G1X10", "error:22"},            // no feed rate yet
      {"G5", "error:20"},               // unsupported G
      {"M6", "error:20"},               // no tool changer
      {"M7", "error:20"},               // no mist coolant in the default build
      {"G0G1X1", "error:24"},           // two motion commands
      {"G17G18", "error:21"},           // one plane per block
      {"X1X2", "error:25"},             // repeated word
      {"G10L2X1", "error:28"},          // no P
      {"G10L2P7X1", "error:29"},        // no G59.1
      {"G10L3P1X1", "error:20"},        // L3
      {"G10L2P1", "error:26"},          // no axis words
      {"G4", "error:28"},               // dwell without P
      {"G2X10F100", "error:35"},        // arc without offsets
      {"G2Z1I1F100", "error:32"},       // no axis in the plane
      {"G2X10R2F100", "error:34"},      // radius too small for the chord
      {"G2X10I1F100", "error:33"},      // target not on the circle
      {"G53G2X1I1F100", "error:30"},    // G53 only with G0/G1
      {"G80X1", "error:31"},            // axis words with no motion
      {"G0I1", "error:36"},             // unused word
      {"S-1", "error:4"},               // negative
      {"T300", "error:38"},             // tool number
      {"N99999999", "error:27"},        // line number
      {"G1.5", "error:23"},             // not an integer command
      {"M3.5", "error:23"},
      {"G43.1X1", "error:37"},          // dynamic TLO only on Z
      {"G28.2", "error:20"},
      {"1", "error:1"},                 // no letter
      {"X", "error:2"},                 // no number
      {"G1X1.2.3F100", "error:1"},
      {"$J=X10", "error:22"},           // jog needs F
      {"$J=G1X10F100", "error:16"},     // jogs take no motion mode
      {"$J=X10F100M3", "error:16"},
      {"$0=2", "error:6"},
      {"$20=1", "error:10"},            // soft limits need homing
      {"$999=1", "error:3"},
      {"$7=1", "error:3"},
      {"$100=-1", "error:4"},
      {"$10=abc", "error:2"},
      {"$H", "error:5"},                // homing disabled
      {"$II", "error:3"},
      {"$GG", "error:3"},
      {"$RST=Q", "error:3"},
      {"$N5=G0", "error:3"},
      {"$N0=G5", "error:20"},           // a stored startup line must be valid
  };
  for (const auto& c : cases) {
    EmulatorRig rig(instant());
    EXPECT_EQ(rig.send(std::string(c.line) + "\n"), std::string(c.answer) + "\r\n") << c.line;
  }
}

TEST(EmulatorProtocol, AcceptedLines) {
  const char* cases[] = {
      "G0X-1Y-2Z-3", "G1X-1F100", "g1 x-1 f100", "G21G90G94G17G54", "G91G0X-1", "G20G0X-0.1", "G93G1X-1F10",
      "G2X-10Y0I-5J0F300", "G3X-10R5F300", "G18G2X-10Z0I-5K0F300", "G19G3Y-10R5F300", "G4P0.01", "G10L2P1X1Y2Z3",
      "G10L20P2X0", "G28", "G30", "G28.1", "G30.1", "G92X0", "G92.1", "G53G0X-1", "G55", "M3S1000", "M4S100",
      "M5", "M8", "M9", "T1", "F500", "S100", "N10G0X-1", "G43.1Z1", "G49", "G40", "G61", "G91.1",
      "M1", "M2", "M30", "(comment)", "G0X-1(inline)Y-1", "G0X-1;rest is a comment", "", "$", "$$", "$#",
      "$G", "$I", "$N", "$X", "$C", "$J=G91X-1F100", "$J=G53X-2F100", "$10=2", "$N0=G21", "$I=build",
  };
  for (const char* line : cases) {
    EmulatorRig rig(instant());
    const std::string out = rig.send(std::string(line) + "\n");
    EXPECT_TRUE(out.ends_with("ok\r\n")) << line << " -> " << out;
    EXPECT_EQ(count_of(out, "ok\r\n"), 1u) << line;
    EXPECT_EQ(out.find("error"), std::string::npos) << line << " -> " << out;
  }
}

TEST(EmulatorProtocol, EveryLineEndIsAnswered) {
  EmulatorRig rig(instant());
  // CR and LF each end a line, so CRLF gives the move's ok and then one for the empty line between
  // the two bytes.
  EXPECT_EQ(rig.send("G0X-1\r\n"), "ok\r\nok\r\n");
  EXPECT_EQ(rig.send("\n\n\n"), "ok\r\nok\r\nok\r\n");
  // A realtime byte inside a line or a comment acts and leaves the line whole.
  const std::string out = rig.send("G0(?)X-2\n");
  // The report comes first because `?` is acted on as it is read, while the line around it is
  // executed only at its newline.
  EXPECT_TRUE(out.starts_with("<Idle|")) << out;
  EXPECT_TRUE(out.ends_with(">\r\nok\r\n")) << out;
  EXPECT_NE(rig.status().find("MPos:-2.000,"), std::string::npos);
}

TEST(EmulatorProtocol, LineLimitCountsSignificantCharacters) {
  EmulatorRig rig(instant());
  // 79 characters fit; spaces and comments do not count.
  const std::string fits = "G0X-1" + std::string(74, '0');
  // "G0X-1" is 5 characters and the 74 zeros bring it to 79.
  EXPECT_EQ(rig.send(fits + "\n"), "ok\r\n");
  EXPECT_EQ(rig.send("G0X-1" + std::string(100, ' ') + "(" + std::string(100, 'c') + ")\n"), "ok\r\n");
  // The extra zero is the 80th significant character. The refusal comes as a single error:11 for
  // the whole line, not one for each piece of it.
  EXPECT_EQ(rig.send(fits + "0\n"), "error:11\r\n");
  // The overlong line is gone; the next one is whole again.
  EXPECT_EQ(rig.send("G0X-2\n"), "ok\r\n");
}

TEST(EmulatorProtocol, SystemReports) {
  EmulatorRig rig(instant());
  EXPECT_EQ(rig.send("$I\n"), "[VER:1.1h.20190830:]\r\n[OPT:V,15,128]\r\nok\r\n");
  EXPECT_EQ(rig.send("$G\n"), "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\nok\r\n");
  rig.send("G1G91G20X-0.1F10M3S1200M8T2\n");
  // F10 was given under G20, so it is 10 inches per minute, and the report shows it as 254 mm per
  // minute because $13 is still off. S1200 is shown as programmed although $30 is 1000.
  EXPECT_EQ(rig.send("$G\n"), "[GC:G1 G54 G17 G20 G91 G94 M3 M8 T2 F254 S1200]\r\nok\r\n");
  EXPECT_EQ(rig.send("$N\n"), "$N0=\r\n$N1=\r\nok\r\n");
  EXPECT_EQ(rig.send("$\n"), "[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]\r\nok\r\n");
  const std::string settings = rig.send("$$\n");
  EXPECT_TRUE(settings.starts_with("$0=10\r\n$1=25\r\n")) << settings;
  EXPECT_NE(settings.find("\r\n$11=0.010\r\n"), std::string::npos);
  EXPECT_NE(settings.find("\r\n$30=1000\r\n"), std::string::npos);
  EXPECT_TRUE(settings.ends_with("$132=200.000\r\nok\r\n")) << settings;
  // There are 34 settings, one to a line, and the final ok makes 35.
  EXPECT_EQ(count_of(settings, "\r\n"), 35u);
}

TEST(EmulatorProtocol, BufferSizeIsReported) {
  ControllerConfig config = instant();
  config.rx_buffer_size = 1024;
  EmulatorRig rig(config);
  EXPECT_EQ(rig.send("$I\n"), "[VER:1.1h.20190830:]\r\n[OPT:V,15,1024]\r\nok\r\n");
  rig.send("$10=2\n");
  // $10=2 turns on the buffer field. Its numbers are free planner blocks and free receive bytes,
  // so an idle controller shows both at their full size.
  EXPECT_NE(rig.status().find("|Bf:15,1024|"), std::string::npos);
}

TEST(EmulatorProtocol, OffsetsShowInParametersAndWorkPosition) {
  EmulatorRig rig(instant());
  rig.send("G0X-10Y-20Z-5\n");
  // L20 chooses the offset that makes the current position read as the given value: X is -10 - 0 =
  // -10 and Y is -20 - 0 = -20. Z is not named and keeps its offset of 0.
  EXPECT_EQ(rig.send("G10L20P1X0Y0\n"), "ok\r\n");  // here becomes G54 zero in X and Y
  // L2 stores the values as they are, whatever the current position, and P2 writes G55 while G54
  // stays active.
  EXPECT_EQ(rig.send("G10L2P2X-1Y-2Z-3\n"), "ok\r\n");
  // Z stands at -5 with a G54 offset of 0, so reading it as 1 takes a G92 offset of -5 - 0 - 1 =
  // -6.
  EXPECT_EQ(rig.send("G92Z1\n"), "ok\r\n");
  // G28.1 stores the machine position, so the G28 entry below has Z-5, untouched by the work
  // offsets.
  rig.send("G28.1\n");
  EXPECT_EQ(rig.send("$#\n"),
            "[G54:-10.000,-20.000,0.000]\r\n[G55:-1.000,-2.000,-3.000]\r\n[G56:0.000,0.000,0.000]\r\n"
            "[G57:0.000,0.000,0.000]\r\n[G58:0.000,0.000,0.000]\r\n[G59:0.000,0.000,0.000]\r\n"
            "[G28:-10.000,-20.000,-5.000]\r\n[G30:0.000,0.000,0.000]\r\n[G92:0.000,0.000,-6.000]\r\n"
            "[TLO:0.000]\r\n[PRB:0.000,0.000,0.000:0]\r\nok\r\n");
  rig.send("$10=0\n");
  const std::string report = rig.status();
  // Work position is machine position less WCO, and WCO is the sum of G54 and G92. For Z that is
  // -5 - (0 - 6) = 1, the value G92 asked for.
  EXPECT_NE(report.find("|WPos:0.000,0.000,1.000|"), std::string::npos) << report;
  EXPECT_NE(report.find("|WCO:-10.000,-20.000,-6.000"), std::string::npos) << report;
  // G55 then a work move lands at its offset.
  rig.send("G92.1\nG55G0X0Y0Z0\n");
  rig.send("$10=1\n");
  EXPECT_NE(rig.status().find("MPos:-1.000,-2.000,-3.000"), std::string::npos);
}

TEST(EmulatorProtocol, ReportFieldsFollowTheirRefreshCounts) {
  EmulatorRig rig(instant());
  // After a reset the first report carries WCO, the next one the overrides, then they recur.
  std::vector<std::string> reports;
  for (int i = 0; i < 21; ++i) reports.push_back(rig.status());
  EXPECT_EQ(reports[0], "<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>\r\n");
  EXPECT_EQ(reports[1], "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>\r\n");
  EXPECT_EQ(reports[2], "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n");
  for (int i : {10, 20}) EXPECT_NE(reports[i].find("|WCO:"), std::string::npos) << i;
  for (int i : {11}) EXPECT_NE(reports[i].find("|Ov:"), std::string::npos) << i;
  // An override change shows at once, with the accessory states.
  rig.send("M3S500M8\n");
  rig.send("\x91");
  std::string report = rig.status();
  EXPECT_NE(report.find("|FS:0,500|Ov:110,100,100|A:SF>"), std::string::npos) << report;
  rig.send("\x9a");
  report = rig.status();
  EXPECT_NE(report.find("|FS:0,550|Ov:110,100,110|A:SF>"), std::string::npos) << report;
}

TEST(EmulatorProtocol, OverridesStayWithinTheirRange) {
  EmulatorRig rig(instant());
  rig.status();  // the first report after a reset is the WCO's
  for (int i = 0; i < 20; ++i) rig.send("\x91\x9a\x93\x9c");
  rig.send("\x96");
  EXPECT_NE(rig.status().find("|Ov:200,50,200"), std::string::npos);
  for (int i = 0; i < 30; ++i) rig.send("\x92\x9b\x94\x9d");
  rig.send("\x97");
  EXPECT_NE(rig.status().find("|Ov:10,25,10"), std::string::npos);
  rig.send("\x90\x95\x99");
  EXPECT_NE(rig.status().find("|Ov:100,100,100"), std::string::npos);
}

TEST(EmulatorProtocol, InchReportsWithDollar13) {
  EmulatorRig rig(instant());
  rig.send("G0X-25.4\n$13=1\n");
  const std::string report = rig.status();
  // $13 changes the reports, not the units of the program: the move was read as -25.4 mm and shows
  // as -1.0000 inch. Positions get four decimals and the feed one, while the spindle speed has no
  // unit to convert.
  EXPECT_TRUE(report.starts_with("<Idle|MPos:-1.0000,0.0000,0.0000|FS:0.0,0|")) << report;
}

TEST(EmulatorProtocol, AlarmLocksGcodeUntilUnlocked) {
  ControllerConfig config = instant();
  EmulatorRig rig(config);
  rig.send("$22=1\n");
  rig.controller().connect();  // power-up with homing enabled
  EXPECT_EQ(rig.take(), "\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
  EXPECT_TRUE(rig.status().starts_with("<Alarm|"));
  // G-code is refused with 9, the lock itself, and the jog and `$C` below with 8, as commands that
  // need an idle machine. An empty line and `$I` are still answered.
  EXPECT_EQ(rig.send("G0X-1\n"), "error:9\r\n");
  EXPECT_EQ(rig.send("$J=X-1F100\n"), "error:8\r\n");
  EXPECT_EQ(rig.send("$C\n"), "error:8\r\n");
  EXPECT_EQ(rig.send("\n"), "ok\r\n");
  EXPECT_EQ(rig.send("$I\n").substr(0, 9), "[VER:1.1h");
  EXPECT_EQ(rig.send("$X\n"), "[MSG:Caution: Unlocked]\r\nok\r\n");
  EXPECT_EQ(rig.send("G0X-1\n"), "ok\r\n");
  // With nothing left to unlock the command still succeeds, but the caution is not repeated.
  EXPECT_EQ(rig.send("$X\n"), "ok\r\n");
}

TEST(EmulatorProtocol, CheckModeParsesWithoutMoving) {
  EmulatorRig rig(instant());
  EXPECT_EQ(rig.send("$C\n"), "[MSG:Enabled]\r\nok\r\n");
  EXPECT_TRUE(rig.status().starts_with("<Check|MPos:0.000,0.000,0.000|"));
  // Lines are parsed in full, so G5 is refused as usual, but the accepted G0X-5 leaves the
  // position at zero in the next report.
  EXPECT_EQ(rig.send("G0X-5\nG5\nG4P5\n"), "ok\r\nerror:20\r\nok\r\n");
  EXPECT_TRUE(rig.status().starts_with("<Check|MPos:0.000,0.000,0.000|"));
  // Leaving check mode resets the controller after answering.
  EXPECT_EQ(rig.send("$C\n"), "[MSG:Disabled]\r\nok\r\n\r\nGrbl 1.1h ['$' for help]\r\n");
  EXPECT_TRUE(rig.status().starts_with("<Idle|"));
}

TEST(EmulatorProtocol, ProgramEndResetsModesAndSaysSo) {
  EmulatorRig rig(instant());
  rig.send("G91G2X-2I-1F100M3S100G55\n");
  EXPECT_EQ(rig.send("M2\n"), "[MSG:Pgm End]\r\nok\r\n");
  // M2 brings back G1, G54, G90, M5 and M9 in place of G2, G55, G91 and M3. Feed and spindle speed
  // are values rather than modes and stay at 100.
  EXPECT_EQ(rig.send("$G\n"), "[GC:G1 G54 G17 G21 G90 G94 M5 M9 T0 F100 S100]\r\nok\r\n");
}

TEST(EmulatorProtocol, StartupLinesRunAfterReset) {
  EmulatorRig rig(instant());
  EXPECT_EQ(rig.send("$N0=G20 G91\n"), "ok\r\n");
  // The line is stored as the parser sees it, without its space.
  EXPECT_EQ(rig.send("$N\n"), "$N0=G20G91\r\n$N1=\r\nok\r\n");
  // The startup line runs after the banner, echoed behind `>` with its answer on the same line.
  // The G20 and G91 in the next `$G` are its work, since a reset alone would give G21 and G90.
  EXPECT_EQ(rig.send("\x18"), "\r\nGrbl 1.1h ['$' for help]\r\n>G20G91:ok\r\n");
  EXPECT_EQ(rig.send("$G\n"), "[GC:G0 G54 G17 G20 G91 G94 M5 M9 T0 F0 S0]\r\nok\r\n");
}

TEST(EmulatorProtocol, SettingsPersistInTheStateFile) {
  // The process id keeps test processes that run at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "emulator_state_" + std::to_string(::getpid());
  {
    ControllerConfig config = instant();
    config.state_file = path;
    EmulatorRig rig(config);
    // One value of each stored kind: a setting, a startup line, a work offset and the build text.
    // The rig is gone at the end of this block, so the second one can know them only from the
    // file.
    rig.send("$110=1234.5\n$N1=G54\nG10L2P3X-7\n$I=my mill\n");
  }
  ControllerConfig config = instant();
  config.state_file = path;
  EmulatorRig rig(config);
  const std::string settings = rig.send("$$\n");
  EXPECT_NE(settings.find("$110=1234.500\r\n"), std::string::npos) << settings;
  EXPECT_NE(rig.send("$#\n").find("[G56:-7.000,0.000,0.000]"), std::string::npos);
  EXPECT_EQ(rig.send("$N\n"), "$N0=\r\n$N1=G54\r\nok\r\n");
  // The build text went through the same line assembly as G-code, which drops spaces and raises
  // case.
  EXPECT_EQ(rig.send("$I\n"), "[VER:1.1h.20190830:MYMILL]\r\n[OPT:V,15,128]\r\nok\r\n");
  std::remove(path.c_str());
  // Without a state file every process starts from the defaults.
  EmulatorRig fresh(instant());
  EXPECT_NE(fresh.send("$$\n").find("$110=500.000\r\n"), std::string::npos);
}

TEST(EmulatorProtocol, RestoreDefaultsResets) {
  EmulatorRig rig(instant());
  rig.send("$110=100\n");
  // The command is answered before the reset it causes, so the ok comes ahead of the banner.
  EXPECT_EQ(rig.send("$RST=$\n"), "[MSG:Restoring defaults]\r\nok\r\n\r\nGrbl 1.1h ['$' for help]\r\n");
  EXPECT_NE(rig.send("$$\n").find("$110=500.000\r\n"), std::string::npos);
}

}  // namespace
}  // namespace emberlink::emulator
