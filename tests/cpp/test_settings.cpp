/*
 * Feeds fixed tables of text to free parsing functions for settings lines, work offset names,
 * homing support and G-code lines, and compares the results. The functions build on one another:
 * raw pairs come first, the number map and the unit detection read the same lines more strictly.
 * No state is shared between tests, so they can run in any order.
 */
#include "grbl/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "grbl/gcode.hpp"

namespace parser = emberlink::grbl::parser;
using parser::SettingPair;

namespace {

using Lines = std::vector<std::string>;

TEST(Settings, PairsKeepOrderAndDuplicates) {
  Lines lines = {"$13=0 (report inches, bool)", "$100=250.000", "$N0=", "ok", "$5=1.2.3", "$1=25", "x $1=30 y",
                 "$2=-", "$$", "$3=abc"};
  // A setting is found inside other text too, as in "x $1=30 y", and its value ends where the
  // number characters do. The value need not be a valid number yet: "1.2.3" and "-" are kept here.
  std::vector<SettingPair> want = {{"13", "0"}, {"100", "250.000"}, {"5", "1.2.3"}, {"1", "25"},
                                   {"1", "30"}, {"2", "-"}};
  EXPECT_EQ(parser::parse_setting_pairs(lines), want);

  auto settings = parser::parse_grbl_settings(lines);
  // The map drops "1.2.3" and "-" because they do not read as numbers, and of the two values for
  // "1" the later one, 30, wins.
  std::map<std::string, double> want_map = {{"13", 0.0}, {"100", 250.0}, {"1", 30.0}};
  EXPECT_EQ(settings, want_map);
  EXPECT_TRUE(parser::parse_grbl_settings(Lines{"$5=1.2.3"}).empty());
}

TEST(Settings, ReportInInches) {
  struct Row {
    Lines lines;
    std::optional<bool> unit;  // true: inches
  };
  // Without $13 the unit is unknown, which is_report_in_inches() treats as false. 0.5 counts as
  // off and -1 as on, which fits a value cut to a whole number. The 400 nines exceed the range of
  // a double and still count as on.
  const Row rows[] = {
      {{}, std::nullopt},
      {{"$0=10"}, std::nullopt},
      {{"$13=1"}, true},
      {{"$13=-1"}, true},
      {{"$13=0"}, false},
      {{"$13=0.5"}, false},
      {{"$13=1", "$13=0"}, false},
      {{"$13=1", "$13=1.2.3"}, true},  // the unreadable later value is skipped
      {{"$13=" + std::string(400, '9')}, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parser::detect_unit_system_from_settings(r.lines), r.unit);
    EXPECT_EQ(parser::is_report_in_inches(r.lines), r.unit.value_or(false));
  }
}

TEST(Settings, GcodeToPNumber) {
  struct Row {
    const char* slot;
    std::optional<std::int64_t> want;
  };
  // The result is the number minus 53, so G54 gives 1 and G59 gives 6. A plus sign and leading
  // zeros are accepted, but no spaces, lower case or decimals. The twenty digits overflow 64 bits
  // and give no value instead of a wrapped one.
  const Row rows[] = {
      {"G54", 1}, {"G+54", 1}, {"G054", 1}, {"G59", 6},  {"g54", std::nullopt},  {"G53", std::nullopt},
      {"G60", std::nullopt}, {"G54.1", std::nullopt}, {"G", std::nullopt}, {"", std::nullopt},
      {"G 54", std::nullopt}, {"G54 ", std::nullopt}, {"G-54", std::nullopt}, {"G+-54", std::nullopt},
      {"G99999999999999999999", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.slot);
    EXPECT_EQ(parser::gcode_to_p_number(r.slot), r.want);
  }
}

TEST(Settings, SingleAxisHoming) {
  struct Row {
    double version;
    const char* letter;
    bool want;
  };
  // Above 1.1 the letter does not matter, and below it no letter helps. At exactly 1.1 the first
  // character decides: g or later in either case, or a non-ASCII byte. The two long numbers are
  // the doubles next to 1.1, so a comparison with a tolerance would fail here.
  const Row rows[] = {
      {1.2, "", true},   {1.1, "g", true},  {1.1, "H", true},   {1.1, "gx", true}, {1.1, "f", false},
      {1.1, "", false},  {1.0, "z", false}, {1.1, "G", true},   {1.1, "\xC3\xA9", true},
      {1.1000000000000003, "g", true},  // above 1.1, whatever the letter
      {1.0999999999999999, "z", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.letter);
    EXPECT_EQ(parser::version_supports_single_axis_homing(r.version, r.letter), r.want) << r.version;
  }
  // Comparisons with NaN are false, so an unreadable version must end up as unsupported.
  EXPECT_FALSE(parser::version_supports_single_axis_homing(std::nan(""), "z"));
}

TEST(Gcode, StripComments) {
  struct Row {
    const char* line;
    const char* want;
  };
  // Parentheses go first, then everything from the semicolon: in "(a;b) G0" the other order would
  // leave "(a". A comment ends at the first closing parenthesis, so nesting leaves "X1)" behind.
  // Inner spaces stay, while the ends are trimmed.
  const Row rows[] = {
      {"G1 X1 (move) Y2 ; fast", "G1 X1  Y2"},
      {"(a;b) G0", "G0"},
      {"; only comment", ""},
      {"G0 (unclosed", "G0 (unclosed"},
      {"G0 ((nested) X1) Y1", "G0  X1) Y1"},
      {"  G1 X2\t\r", "G1 X2"},
      {"", ""},
      {"(a)(b)(c)", ""},
      {"G0 X1;a(b)c", "G0 X1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(parser::strip_gcode_comments(r.line), r.want);
  }
}

TEST(Gcode, SplitRealtimeCommands) {
  // A command counts as realtime only if it is that single character and nothing else. "!!" and "?
  // " therefore stay in the G-code list, and both lists keep the input order.
  auto split = parser::split_realtime_commands({"G0 X1", "?", "!!", "~", "? ", "", "!"});
  EXPECT_EQ(split.gcode, (Lines{"G0 X1", "!!", "? ", ""}));
  EXPECT_EQ(split.realtime, (Lines{"?", "~", "!"}));
}

}  // namespace
