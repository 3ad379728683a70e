// Programs read as GRBL 1.1's parser reads them: which lines it refuses or ignores, where moves
// go, what waits for an empty planner.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "grbl/job_estimate.hpp"
#include "grbl/program_model.hpp"

namespace emberlink::grbl::program {
namespace {

struct Ran {
  State state;
  std::vector<planner::Move> moves;
  std::vector<Effect> effects;
};

Ran run(const std::string& gcode, Settings settings = {}) {
  Ran r;
  const MoveSink sink = [&r](const planner::Move& m) { r.moves.push_back(m); };
  std::vector<std::string_view> lines = estimate::split_lines(gcode);
  if (lines.empty()) lines.push_back(gcode);  // one empty line
  for (std::string_view line : lines) r.effects.push_back(execute_line(line, r.state, settings, sink));
  return r;
}

TEST(ProgramModel, RefusesWhatGrblRefuses) {
  const char* refused[] = {
      "G1X10",             // no feed rate yet
      "G5X1",              // no such G-code
      "M6T1",              // tool change is not GRBL's
      "M7",                // no mist in a default build
      "G0G1X1",            // two motion words
      "X1X2",              // a word twice
      "G2X10F100",         // an arc without an offset or radius
      "G2X10Y1I5J0F100",   // centre not equidistant
      "G80X1",             // axis words with G80
      "G90.1",             // absolute arc centres are not GRBL's
      "G4",                // a dwell without P
      "G10L3P1X0",         // no such L
      "G43.1X1",           // a tool length offset on Z only
      "G81X1Y1Z-1R2F100",  // canned cycles are not GRBL's
      "G1X1F-5",           // negative feed
      "G1X1F100Q3",        // unknown letter
      "G1X.F100",          // a number without digits
  };
  for (const char* line : refused) {
    Ran r = run(line);
    EXPECT_TRUE(r.effects[0].error) << line;
    EXPECT_TRUE(r.moves.empty()) << line;
    EXPECT_EQ(r.state.position, (Vec{0, 0, 0})) << line;
  }
  EXPECT_TRUE(run("G81X1Y1Z-1R2F100").effects[0].canned_cycle);
  // a refused line changes nothing, not even its modal words
  Ran r = run("G20 G91 G2 X10 Y1 I5 J0 F100 M3 S500");
  EXPECT_FALSE(r.state.modal.inches);
  EXPECT_FALSE(r.state.modal.incremental);
  EXPECT_EQ(r.state.modal.spindle, 5);
  EXPECT_EQ(r.state.feed, 0.0f);
}

TEST(ProgramModel, IgnoresWhatCarriesNoCommand) {
  for (const char* line : {"", "   ", "(a comment)", "; note", "$$", "$H", "/"}) {
    Ran r = run(line);
    EXPECT_FALSE(r.effects[0].error) << line;
    EXPECT_TRUE(r.moves.empty()) << line;
  }
  EXPECT_TRUE(run("$H").effects[0].home);
  // comments anywhere, lower case, spaces inside numbers as GRBL strips them
  Ran r = run("g1 x1 0 (to ten) f 3 00 ; cut");
  ASSERT_EQ(r.moves.size(), 1u);
  EXPECT_FLOAT_EQ(r.moves[0].target[0], 10.0);
  EXPECT_FLOAT_EQ(r.moves[0].feed, 300.0);
}

TEST(ProgramModel, PutsMovesWhereGrblDoes) {
  struct Case {
    const char* gcode;
    Vec end;
  } cases[] = {
      {"G91 G0 X1 Y2\nG0 X1 Y2", {2, 4, 0}},
      {"G20 G0 X1 Z-0.5", {25.4f, 0, -12.7f}},
      {"G10 L2 P1 X10\nG0 X1", {11, 0, 0}},
      {"G10 L2 P2 X10\nG55 G0 X1\nG54 G0 X1", {1, 0, 0}},
      {"G10 L2 P1 X10\nG53 G0 X1", {1, 0, 0}},
      {"G0 X5\nG92 X0\nG0 X1", {6, 0, 0}},
      {"G0 X5\nG92 X0\nG92.1\nG0 X1", {1, 0, 0}},
      {"G43.1 Z2\nG0 Z1", {0, 0, 3}},
      {"G0 X5 Y5\nG28.1\nG0 X0 Y0\nG28", {5, 5, 0}},
      {"G0 X5\nG28 X3", {0, 0, 0}},  // through X3 to the stored position
      {"G1 X10 F100\nG2 X20 Y0 R5", {20, 0, 0}},
      {"G18 G1 X10 F100\nG2 X0 Z0 I-5 K0", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    Ran r = run(c.gcode);
    for (const Effect& fx : r.effects) EXPECT_FALSE(fx.error) << c.gcode;
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(r.state.position[a], c.end[a], 1e-4) << c.gcode << " axis " << a;
  }
}

TEST(ProgramModel, CutsArcsIntoGrblsChords) {
  // r = 5, tolerance 0.002: floor(pi * 5 / sqrt(0.002 * 9.998)) = 111 chords for a full circle
  Ran r = run("G2 X0 Y0 I5 F100");
  ASSERT_EQ(r.moves.size(), 111u);
  for (const planner::Move& m : r.moves) {
    const double d = std::hypot(m.target[0] - 5, m.target[1]);
    EXPECT_NEAR(d, 5.0, 1e-4);
  }
  Settings coarse;
  coarse.arc_tolerance = 0.1f;
  EXPECT_EQ(run("G2 X0 Y0 I5 F100", coarse).moves.size(), 15u);
  // inverse time over an arc: GRBL spreads it over the chords as a feed per chord
  Ran inverse = run("G93 G2 X0 Y0 I5 F2");
  ASSERT_EQ(inverse.moves.size(), 111u);
  EXPECT_FALSE(inverse.moves[0].inverse_time);
  EXPECT_FLOAT_EQ(inverse.moves[0].feed, 2.0f * 111);
}

TEST(ProgramModel, MarksWhatWaitsForAnEmptyPlanner) {
  struct Case {
    const char* line;
    bool sync;
  } cases[] = {
      {"M3 S1000", true}, {"M5", false},   {"M8", true},         {"M9", false},  {"G4 P1", true},
      {"G55", true},      {"G54", false},  {"G10 L2 P1 X1", true}, {"G92 X0", true}, {"G43.1 Z1", true},
      {"G1 X1 F100", false}, {"S2000", false}, {"G28.1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.line).effects[0].sync, c.sync) << c.line;
  // S while the spindle runs waits; in laser mode a move's S does not
  EXPECT_TRUE(run("M3 S1000\nS2000").effects[1].sync);
  Settings laser;
  laser.laser_mode = true;
  EXPECT_FALSE(run("M3 S1000\nG1 X1 S2000 F100", laser).effects[1].sync);
  EXPECT_TRUE(run("M3 S1000\nG1 X1 S2000 F100").effects[1].sync);
  EXPECT_EQ(run("M2").effects[0].program_flow, 2);
  EXPECT_EQ(run("M0").effects[0].program_flow, 1);
}

}  // namespace
}  // namespace emberlink::grbl::program
