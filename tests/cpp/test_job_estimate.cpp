// The job-time estimate: GRBL's planner model case by case, and the emulated controller timing
// the reference jobs as the estimate does (both run the one planner model; the controller also
// parses, streams and ticks).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/motion.hpp"
#include "emulator_rig.hpp"
#include "grbl/job_estimate.hpp"
#include "planner/planner.hpp"

namespace emberlink {
namespace {

namespace estimate = grbl::estimate;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(EMBERLINK_FIXTURES) + "/reference_jobs/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const Pairs kDefaults = {{"110", "500"}, {"111", "500"}, {"112", "500"}, {"120", "10"},
                         {"121", "10"},  {"122", "10"},  {"11", "0.01"}, {"12", "0.002"}};
const Pairs kRouter = {{"110", "3000"}, {"111", "2500"}, {"112", "800"}, {"120", "150"},
                       {"121", "80"},   {"122", "40"},   {"11", "0.03"}, {"12", "0.002"}};

double estimate_of(const std::string& gcode, Pairs pairs = {}) {
  auto settings = estimate::settings_from_pairs(pairs);
  EXPECT_TRUE(settings.has_value());
  return estimate::estimate_job(gcode, *settings).total_s;
}

// The time of a move of `mm` from rest to rest at `mm_s` (capped by a triangle) and 10 mm/s^2.
double trapezoid(double mm, double mm_s, double accel = 10.0) {
  const double ramp = mm_s * mm_s / accel;  // both ramps together
  if (ramp >= mm) return 2.0 * std::sqrt(mm / accel);
  return 2.0 * mm_s / accel + (mm - ramp) / mm_s;
}

// Closed forms at GRBL's defaults (10 mm/s^2, 500 mm/min, $1=25 ms).
TEST(JobEstimate, MatchesTheProfilesGrblRuns) {
  const double x10 = trapezoid(10, 5);  // G1X10F300
  struct Case {
    const char* gcode;
    double seconds;
  } cases[] = {
      // 20 mm at 5 mm/s: 0.5 s up (1.25 mm), 17.5 mm cruise (3.5 s), 0.5 s down
      {"G1X20F300\n", 4.5},
      // F above $110 (500 mm/min) runs at $110
      {"G1X10F900\n", trapezoid(10, 500.0 / 60)},
      // collinear pieces run as one move
      {"G1X5F300\nG1X10\nG1X15\nG1X20\n", 4.5},
      // a reversal stops: two triangles
      {"G1X2F480\nG1X0\n", 2 * trapezoid(2, 8)},
      // a rapid runs at $110 (500 mm/min) whatever F says
      {"G0X20F50\n", 20.0 / (500.0 / 60.0) + (500.0 / 60.0) / 10.0},
      // inch mode: 0.5 in = 12.7 mm at 12 in/min = 5.08 mm/s
      {"G20G1X0.5F12\n", 12.7 / 5.08 + 5.08 / 10.0},
      // inverse time: F2 = half a minute for the move
      {"G93G1X10F2\n", 30.0},
      // a dwell rounds up to 50 ms steps; no motion before it, so no stop to wait for
      {"G4P0.12\n", 0.15},
      {"G4P0.3\n", 0.3},
      // GRBL counts dwell steps in 16 bits
      {"G4P3276.75\n", 3276.75},
      {"G4P3276.8\n", 0.0},
      {"G4P4333333333333333333333333333333333333333333\n", 3276.75},
      // motion, then a dwell: the board waits its 25 ms at the full stop first
      {"G1X10F300\nG4P0.5\n", x10 + 0.025 + 0.5},
      // comments, blank lines and refused lines take no time
      {"(setup)\n\n; note\nG1X10F300 (cut)\nM6T1\nG5X1\n", x10},
      // G1 without a feed rate is refused by GRBL, so nothing moves
      {"G1X10\n", 0.0},
      // a spindle change waits for the planner, and the board stalls at that stop
      {"G1X10F300\nM3S1000\nG1X20\n", 2 * x10 + 0.025},
      // G91 moves add up; G90 goes back
      {"G91G1X10F300\nG1X-10\nG90G1X10\n", 3 * x10},
  };
  for (const Case& c : cases) EXPECT_NEAR(estimate_of(c.gcode), c.seconds, c.seconds * 0.002 + 1e-3) << c.gcode;
}

// A full circle of r=5 at F300: 111 chords with 3.2 deg turns run like one move, ramping at
// 10 mm/s^2 or up to sqrt(2) times that where a chord runs diagonally.
TEST(JobEstimate, ArcsRunAsTheirChords) {
  const double t = estimate_of("G2X0Y0I5F300\n");
  EXPECT_GT(t, trapezoid(2 * M_PI * 5, 5, 10 * std::sqrt(2.0)));
  EXPECT_LT(t, trapezoid(2 * M_PI * 5, 5, 10));
  // the same circle in the XZ plane with Z at the same limits takes the same time
  EXPECT_NEAR(estimate_of("G18G2X0Z0I5F300\n"), t, 1e-3);
  // a coarser tolerance makes fewer chords with sharper corners between them: slower
  EXPECT_GT(estimate_of("G2X0Y0I5F300\n", {{"12", "0.05"}}), t * 1.05);
}

TEST(JobEstimate, SettingsAndLookAheadChangeTheTime) {
  const std::string tiny = [] {
    std::string g = "G1F3000\n";
    for (int i = 1; i <= 400; ++i) g += "G1X" + std::to_string(i * 0.1) + "\n";
    return g;
  }();
  const double with_15 = estimate_of(tiny);
  // a larger block buffer looks further ahead and goes faster on short segments
  EXPECT_LT(estimate_of(tiny, {{"OPT", "V,35,128"}}), with_15 * 0.8);
  // $120 speeds up the same job, $110 caps a rapid
  EXPECT_LT(estimate_of(tiny, {{"$120", "100"}}), with_15 * 0.7);
  EXPECT_NEAR(estimate_of("G0X100\n", {{"110", "1000"}, {"120", "1000"}}), 6.0 + 1000.0 / 60 / 1000, 1e-3);
  // $1=255 keeps the steppers on: no stall at a stop
  EXPECT_NEAR(estimate_of("G1X10F300\nG4P0\n", {{"1", "255"}}), trapezoid(10, 5), 1e-3);
}

double estimate_on(const std::string& gcode, const grbl::types::FirmwareInfo& firmware, Pairs pairs = {}) {
  auto settings = estimate::settings_from_pairs(pairs, firmware);
  EXPECT_TRUE(settings.has_value());
  return estimate::estimate_job(gcode, *settings).total_s;
}

// grblHAL plans as GRBL 1.1 does; it differs in the blocks it holds, the lines it takes, the
// dwells it can count and in not waiting out $1 at a full stop.
TEST(JobEstimate, GrblHalRunsWithItsOwnBufferLinesAndStops) {
  using grbl::types::FirmwareInfo;
  using grbl::types::FirmwareKind;
  const FirmwareInfo grbl_fw, hal{.kind = FirmwareKind::GrblHal};
  const double x10 = trapezoid(10, 5);
  const std::string long_number = "G1X10." + std::string(80, '0') + "F300\n";  // 90 characters
  const std::string long_comment = "G1X10F300(" + std::string(250, 'c') + ")\n";  // 9 kept by GRBL
  struct Case {
    std::string gcode;
    double grbl_s, grblhal_s;
  } cases[] = {
      {"G1X10F300\nG4P0.5\n", x10 + 0.025 + 0.5, x10 + 0.5},
      {"G1X10F300\nM3S1000\nG1X20\nM5\n", 2 * x10 + 0.05, 2 * x10},
      {"G4P3276.8\n", 0.0, 3276.8},
      {long_number, 0.0, x10},
      {long_comment, x10, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(estimate_on(c.gcode, grbl_fw), c.grbl_s, 1e-3) << c.gcode;
    EXPECT_NEAR(estimate_on(c.gcode, hal), c.grblhal_s, 1e-3) << c.gcode;
  }

  std::string tiny = "G1F3000\n";
  for (int i = 1; i <= 400; ++i) tiny += "G1X" + std::to_string(i * 0.1) + "\n";
  const double grbl_15 = estimate_on(tiny, grbl_fw);
  EXPECT_EQ(estimate_of(tiny), grbl_15);
  // grblHAL's 100 blocks look further ahead
  EXPECT_LT(estimate_on(tiny, hal), grbl_15 * 0.8);
  // the count it reported, else an OPT entry, else its own $398 (GRBL has no such setting)
  FirmwareInfo hal_15 = hal, grbl_100 = grbl_fw;
  hal_15.planner_blocks = 15;
  grbl_100.planner_blocks = 100;
  EXPECT_EQ(estimate_on(tiny, hal_15), grbl_15);
  EXPECT_EQ(estimate_on(tiny, hal, {{"398", "15"}}), grbl_15);
  EXPECT_EQ(estimate_on(tiny, hal_15, {{"398", "100"}}), grbl_15);
  EXPECT_EQ(estimate_on(tiny, grbl_100, {{"OPT", "VNML+,15,1024,3,0"}}), grbl_15);
  EXPECT_EQ(estimate_on(tiny, grbl_100), estimate_on(tiny, hal));
  EXPECT_EQ(estimate_on(tiny, grbl_fw, {{"398", "100"}}), grbl_15);
  EXPECT_FALSE(estimate::settings_from_pairs({{"$398", "many"}}, hal).has_value());
  EXPECT_TRUE(estimate::settings_from_pairs({{"$398", "many"}}, grbl_fw).has_value());
}

TEST(JobEstimate, RefusesSettingsThatAreNoNumbers) {
  for (const Pairs& bad : {Pairs{{"110", "fast"}}, Pairs{{"$120", "-1"}}, Pairs{{"OPT", "V"}}, Pairs{{"OPT", "V,0,128"}}}) {
    auto s = estimate::settings_from_pairs(bad);
    ASSERT_FALSE(s.has_value()) << bad[0].first;
    EXPECT_NE(s.error().find(bad[0].first), std::string::npos) << s.error();
  }
  EXPECT_TRUE(estimate::settings_from_pairs({{"130", "x"}, {"N0", ""}}).has_value());  // not timing settings
}

TEST(JobEstimate, TimesEachLine) {
  auto settings = estimate::settings_from_pairs({});
  const auto e = estimate::estimate_job("G1X10F300\n\nG4P1\nG1X0\n", *settings);
  ASSERT_EQ(e.line_s.size(), 4u);
  EXPECT_NEAR(e.line_s[0], trapezoid(10, 5), 1e-3);
  EXPECT_EQ(e.line_s[1], 0.0);
  EXPECT_NEAR(e.line_s[2], 1.025, 1e-3);
  EXPECT_NEAR(e.line_s[3], trapezoid(10, 5), 1e-3);
}

// Streams `gcode` to an emulated controller with character counting (127 bytes in flight) on a
// 1 ms clock; the seconds from the first motion until every line is answered and it is idle.
double emulated_seconds(const std::string& gcode, const Pairs& settings) {
  testing::EmulatorRig rig;
  for (const auto& [key, value] : settings) rig.send("$" + key + "=" + value + "\n");
  const std::vector<std::string_view> lines = estimate::split_lines(gcode);
  std::vector<std::size_t> unanswered;
  std::size_t in_flight = 0, next = 0, answered = 0;
  long ticks = 0;
  bool started = false;
  auto pump = [&] {
    while (next < lines.size() && in_flight + lines[next].size() + 1 <= 127) {
      const std::string out = rig.send(std::string(lines[next]) + "\n");
      unanswered.push_back(lines[next].size() + 1);
      in_flight += lines[next].size() + 1;
      ++next;
      for (auto p = out.find("ok"); p != std::string::npos; p = out.find("ok", p + 2)) ++answered;
    }
  };
  const auto step = std::chrono::milliseconds(1);
  for (; ticks < 2'000'000; ++ticks) {
    pump();
    while (!unanswered.empty() && answered > 0) {
      in_flight -= unanswered.front();
      unanswered.erase(unanswered.begin());
      --answered;
    }
    pump();
    if (!started && rig.controller().state() != emulator::MachineState::Idle) started = true;
    if (started && next == lines.size() && unanswered.empty() &&
    rig.controller().state() == emulator::MachineState::Idle)
      break;
    rig.controller().advance(step);
    const std::string out = rig.take();
    for (auto p = out.find("ok"); p != std::string::npos; p = out.find("ok", p + 2)) ++answered;
  }
  return ticks * 1e-3;
}

// The emulated controller, fed each reference job with character counting on a 1 ms clock, takes
// the time the estimate gives (without the idle stalls, which the emulator does not make).
TEST(JobEstimate, Scratch) {
  const char* g = std::getenv("SCRATCH_GCODE");
  if (!g) return;
  Pairs pairs = kDefaults;
  pairs.emplace_back("1", "255");
  std::printf("emu %.3f est %.3f\n", emulated_seconds(g, kDefaults), estimate_of(g, pairs));
}

TEST(JobEstimate, EmulatedControllerAgreesWithTheEstimate) {
  const char* jobs[] = {"01_lines_feeds.nc", "02_tiny_segments.nc", "04_arcs.nc", "05_rapids_mixed.nc",
                        "06_dwells.nc",      "08_inch_mode.nc",     "09_feed_changes.nc", "10_pocket.nc",
                        "11_polygons.nc"};
  for (const Pairs* set : {&kDefaults, &kRouter}) {
    for (const char* job : jobs) {
      const std::string gcode = fixture(job);
      Pairs pairs = *set;
      pairs.emplace_back("1", "255");
      const double expected = estimate_of(gcode, pairs);

      const double seconds = emulated_seconds(gcode, *set);
      EXPECT_NEAR(seconds, expected, expected * 0.001 + 0.002) << job << " " << (set == &kDefaults ? "A" : "B");
      std::printf("%s %s %.3f %.3f %+.3f%%\n", job, set == &kDefaults ? "A" : "B", seconds, expected, 100 * (seconds - expected) / expected);
    }
  }
}

// New limits given while blocks run take effect once the planner is empty, never on the blocks
// already planned, and a later move runs with them.
TEST(JobEstimate, EmulatorMotionTakesNewLimitsOnceIdle) {
  emulator::Motion motion;
  auto run_until_idle = [&] {
    double t = 0;
    while (!motion.idle() && t < 100) {
      motion.advance(0.001, {}, false, {});
      t += 0.001;
    }
    return t;
  };
  emulator::MotionBlock move;
  move.target = {20, 0, 0};
  move.feed = 300;
  ASSERT_TRUE(motion.push(move));
  emulator::MotionLimits faster;
  faster.accel = {100, 100, 100};
  motion.set_limits(faster);
  EXPECT_NEAR(run_until_idle(), trapezoid(20, 5, 10), 0.002);
  move.target = {40, 0, 0};
  ASSERT_TRUE(motion.push(move));
  EXPECT_NEAR(run_until_idle(), trapezoid(20, 5, 100), 0.002);
}

}  // namespace
}  // namespace emberlink
