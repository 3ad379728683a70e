#include "grbl/parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "grbl/errors.hpp"
#include "grbl/parser_numbers.hpp"
#include "grbl/parser_patterns.hpp"

namespace parser = emberlink::grbl::parser;
namespace types = emberlink::grbl::types;
using types::DeviceState;
using types::DeviceStatus;
using types::Position;

namespace {

// Makes a list in which each entry is present; a list with unknown entries has to be written out
// with std::nullopt.
Position P(std::initializer_list<double> values) {
  Position p;
  for (double v : values) p.emplace_back(v);
  return p;
}

DeviceState with_wco(Position wco) {
  DeviceState s;
  s.wco = std::move(wco);
  return s;
}

TEST(ParseState, TypicalReports) {
  struct Case {
    const char* report;
    DeviceState base;
    DeviceStatus status;
    Position mpos, wpos, wco;
    std::optional<std::int64_t> feed;
  };
  const Case cases[] = {
      {"<Idle|MPos:1.000,2.000,3.000|FS:0,0|WCO:0.000,0.000,0.000>", {}, DeviceStatus::Idle, P({1, 2, 3}),
       P({1, 2, 3}), P({0, 0, 0}), 0},
      {"<Run|MPos:10,20,30|FS:1500,8000>", with_wco(P({1, 2, 3})), DeviceStatus::Run, P({10, 20, 30}),
       P({9, 18, 27}), P({1, 2, 3}), 1500},
      {"<Idle|WPos:5,5,5>", with_wco(P({1, 1, 1})), DeviceStatus::Idle, P({6, 6, 6}), P({5, 5, 5}), P({1, 1, 1}),
       std::nullopt},
      // Both positions and no offset: the offset is derived, then the work position from it.
      {"<Idle|MPos:10,10,10|WPos:4,4,4>", {}, DeviceStatus::Idle, P({10, 10, 10}), P({4, 4, 4}), P({6, 6, 6}),
       std::nullopt},
      // A missing third number reads 0; a fourth axis widens every list.
      {"<Jog|MPos:1,2>", {}, DeviceStatus::Jog, P({1, 2, 0}), P({1, 2, 0}), P({0, 0, 0}), std::nullopt},
      {"<Idle|MPos:1,2,3,4>", {}, DeviceStatus::Idle, P({1, 2, 3, 4}), P({1, 2, 3, 4}), P({0, 0, 0, 0}),
       std::nullopt},
      // Later duplicates win; unknown and malformed fields are skipped one by one.
      {"<Run|MPos:1,1,1|Ov:100,100,100|MPos:2,2,2|FS:x,0|F:x|Pn:XYZ>", {}, DeviceStatus::Run, P({2, 2, 2}),
       P({2, 2, 2}), P({0, 0, 0}), std::nullopt},
      // Inch mode prints the feed with a decimal; a build without variable spindle prints F:.
      {"<Run|MPos:0,0,0|FS:59.1,0>", {}, DeviceStatus::Run, P({0, 0, 0}), P({0, 0, 0}), P({0, 0, 0}), 59},
      {"<Run|MPos:0,0,0|FS:59.6,12000.5>", {}, DeviceStatus::Run, P({0, 0, 0}), P({0, 0, 0}), P({0, 0, 0}), 60},
      {"<Run|MPos:0,0,0|FS:1500,8000.0>", {}, DeviceStatus::Run, P({0, 0, 0}), P({0, 0, 0}), P({0, 0, 0}), 1500},
      {"<Run|MPos:0,0,0|F:500>", {}, DeviceStatus::Run, P({0, 0, 0}), P({0, 0, 0}), P({0, 0, 0}), 500},
      {"<Run|MPos:0,0,0|F:39.4>", {}, DeviceStatus::Run, P({0, 0, 0}), P({0, 0, 0}), P({0, 0, 0}), 39},
      {"<Run|MPos:0,0,0|F:-5|F:5x>", {}, DeviceStatus::Run, P({0, 0, 0}), P({0, 0, 0}), P({0, 0, 0}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    DeviceState s = parser::parse_state(c.report, c.base, false);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.machine_pos, c.mpos);
    EXPECT_EQ(s.work_pos, c.wpos);
    EXPECT_EQ(s.wco, c.wco);
    EXPECT_EQ(s.feed_rate, c.feed);
  }
}

TEST(ParseState, SpindleSpeedAndBuffers) {
  DeviceState base;
  base.spindle_speed = 42;
  DeviceState s = parser::parse_state("<Run|MPos:0,0,0|FS:1500,8000|Bf:15,128>", base, false);
  EXPECT_EQ(s.spindle_speed, 42);  // never taken from FS
  EXPECT_EQ(s.buffer_available, 15);
  EXPECT_EQ(s.buffer_rx_available, 128);

  base.buffer_available = 1;
  base.buffer_rx_available = 2;
  base.feed_rate = 7;
  // Both Bf numbers must be readable or neither is stored: "15,99999999999999999999" leaves
  // buffer_available at 1 although 15 alone would fit. The long number exceeds the 64-bit range,
  // and as a feed it likewise leaves the base value 7.
  for (const char* report : {"<Idle|Bf:15>", "<Idle|Bf:15,99999999999999999999>", "<Idle|FS:99999999999999999999,0>",
                             "<Idle|Bf:>", "<Idle|FS:>"}) {
    SCOPED_TRACE(report);
    DeviceState t = parser::parse_state(report, base, false);
    EXPECT_EQ(t.buffer_available, 1);
    EXPECT_EQ(t.buffer_rx_available, 2);
    EXPECT_EQ(t.feed_rate, 7);
  }
  // The largest 64-bit value is still accepted, which puts the limit exactly at overflow.
  EXPECT_EQ(parser::parse_state("<Idle|FS:9223372036854775807,0>", base, false).feed_rate,
            std::numeric_limits<std::int64_t>::max());
}

TEST(ParseState, StatusAndAlarm) {
  // The base already carries an error, so each check below shows whether a report replaces it or
  // leaves it.
  DeviceState with_error;
  with_error.status = DeviceStatus::Run;
  with_error.error = types::DeviceError::make(9, "t", "d");

  auto alarm1 = emberlink::grbl::errors::alarm_code_to_device_error("1");
  auto s = parser::parse_state("<Alarm:1|MPos:0,0,0>", with_error, false);
  EXPECT_EQ(s.status, DeviceStatus::Alarm);
  EXPECT_EQ(s.error, alarm1);

  // An empty code is still a code: the table's fallback for text that is not a number.
  s = parser::parse_state("<Alarm:|MPos:0,0,0>", with_error, false);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, -1);
  EXPECT_EQ(s.error->title, "Unknown Alarm");

  // Only an alarm with a colon replaces the error. A bare Alarm, a plain Idle and a code on
  // another state all keep the old one, so a later good report does not clear it.
  EXPECT_EQ(parser::parse_state("<Alarm|MPos:0,0,0>", with_error, false).error, with_error.error);
  EXPECT_EQ(parser::parse_state("<Idle|MPos:0,0,0>", with_error, false).error, with_error.error);
  EXPECT_EQ(parser::parse_state("<Idle:5|MPos:0,0,0>", with_error, false).error, with_error.error);

  struct Row {
    const char* report;
    DeviceStatus want;
  };
  // The part after the colon does not affect the status, and letter case is ignored. An unknown
  // word gives Unknown, but no word at all keeps the base's Run. Empty pieces are skipped, so
  // "<||Idle>" still reads Idle, while the trailing space in "<Idle >" is not trimmed and spoils
  // the match.
  const Row rows[] = {
      {"<Hold:0|MPos:0,0,0>", DeviceStatus::Hold}, {"<Hold:1>", DeviceStatus::Hold},
      {"<Door:2>", DeviceStatus::Door},            {"<idle>", DeviceStatus::Idle},
      {"<Bogus|MPos:0,0,0>", DeviceStatus::Unknown}, {"<>", DeviceStatus::Run},
      {"<|>", DeviceStatus::Run},                  {"<||Idle>", DeviceStatus::Idle},
      {"<Idle >", DeviceStatus::Unknown},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.report);
    EXPECT_EQ(parser::parse_state(r.report, with_error, false).status, r.want);
  }
}

TEST(ParseState, UnframedTextReturnsBaseUnchanged) {
  DeviceState base;
  base.machine_pos = {};  // would be padded if the report were read
  base.status = DeviceStatus::Run;
  // The frame must span the whole text, so a line ending left after '>' makes the report unread;
  // callers have to strip it first.
  for (const char* text : {"Idle|MPos:1,2,3", "", "<", ">", "<Idle|MPos:1,2,3>\n", "<Idle|MPos:1,2,3>\r",
                           " <Idle>", "<Idle"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parser::parse_state(text, base, false), base);
  }
}

TEST(ParseState, InchesConvertOnlyWhatTheReportCarried) {
  DeviceState s = parser::parse_state("<Idle|MPos:1,2,3>", {}, true);
  // Written as products so that both sides round alike: 3 * 25.4 is 76.19999999999999 in double,
  // not 76.2, and the check further down pins that value.
  Position want = P({1 * 25.4, 2 * 25.4, 3 * 25.4});
  EXPECT_EQ(s.machine_pos, want);
  EXPECT_EQ(s.work_pos, want);
  EXPECT_EQ(*s.machine_pos[2], 76.19999999999999);

  // The base offset is already in mm: it is not scaled again.
  s = parser::parse_state("<Idle|WPos:1,1,1>", with_wco(P({10, 10, 10})), true);
  EXPECT_EQ(s.wco, P({10, 10, 10}));
  // One inch is 25.4 mm, plus the unscaled offset of 10 gives 35.4.
  EXPECT_EQ(s.machine_pos, P({35.4, 35.4, 35.4}));

  // An offset carried by the report itself is in inches and is scaled: x becomes 25.4 - 25.4 = 0,
  // while y and z keep 25.4 - 0.
  s = parser::parse_state("<Idle|MPos:1,1,1|WCO:1,0,0>", {}, true);
  EXPECT_EQ(s.wco, P({25.4, 0, 0}));
  EXPECT_EQ(s.work_pos, P({0, 25.4, 25.4}));
}

TEST(ParseState, ListsArePaddedToTheLongest) {
  DeviceState base;
  base.machine_pos = {};
  // A report without a position derives nothing: the emptied machine list is padded with zeros,
  // yet the work position stays unknown.
  DeviceState s = parser::parse_state("<Idle>", base, false);
  EXPECT_EQ(s.machine_pos, P({0, 0, 0}));
  EXPECT_EQ(s.work_pos, (Position{std::nullopt, std::nullopt, std::nullopt}));

  // A five-entry base list widens the others; a three-number report then cannot fill all of
  // machine_pos, so the pads stay 0.0 and the derivation still runs over the longest length.
  base.wco = P({1, 1, 1, 1, 1});
  // The first three axes give 2 - 1 = 1; the two padded ones give 0 - 1 = -1.
  s = parser::parse_state("<Idle|MPos:2,2,2>", base, false);
  EXPECT_EQ(s.machine_pos, P({2, 2, 2, 0, 0}));
  EXPECT_EQ(s.work_pos, P({1, 1, 1, -1, -1}));

  // An unknown machine position blocks the derivation; lists are only padded.
  DeviceState unknown;
  // One unknown offset entry stops the derivation for the whole list, so y and z stay unknown too
  // although their offsets are 0.
  unknown.wco = {std::nullopt, 0.0, 0.0};
  s = parser::parse_state("<Idle|MPos:1,2,3>", unknown, false);
  EXPECT_EQ(s.work_pos, (Position{std::nullopt, std::nullopt, std::nullopt}));

  // A single number is no position: the base stays.
  s = parser::parse_state("<Idle|MPos:1>", {}, false);
  EXPECT_EQ(s.machine_pos, (Position{std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ParseState, NanOffsetIsStillAPresentValue) {
  DeviceState base;
  // NaN compares unequal to itself, so this result is tested with isnan on the entry instead of
  // comparing whole lists.
  base.wco = P({std::nan(""), 0, 0});
  DeviceState s = parser::parse_state("<Idle|MPos:1,2,3>", base, false);
  EXPECT_TRUE(std::isnan(*s.work_pos[0]));
  EXPECT_EQ(*s.work_pos[1], 2.0);
}

TEST(ParseState, AGrblHalReportWithFiveAxesAndItsOwnFields) {
  const auto s = parser::parse_state(
      "<Idle|MPos:1.000,2.000,3.000,4.000,5.000|Bf:100,1023|FS:0,0|Pn:XZ|WCO:0.500,0,0,1,0|Ov:100,100,100|A:SM|TLR:0>",
      types::DeviceState{}, false);
  EXPECT_EQ(s.status, types::DeviceStatus::Idle);
  EXPECT_EQ(s.machine_pos, P({1, 2, 3, 4, 5}));
  EXPECT_EQ(s.work_pos, P({0.5, 2, 3, 3, 5}));
  EXPECT_EQ(s.buffer_rx_available, 1023);
}

TEST(ParseState, TheRestOfTheReport) {
  const auto hal = parser::parse_state(
      "<Hold:1|MPos:0,0,0|FS:250,12000|Pn:PD|Ov:110,50,90|A:SFM|T:3|TLR:1|Xyz:9>", DeviceState{}, false, true);
  EXPECT_EQ(hal.status, DeviceStatus::Hold);
  EXPECT_EQ(hal.sub_state, 1);
  EXPECT_EQ(hal.feed_rate, 250);
  EXPECT_EQ(hal.spindle_speed, 12000);
  EXPECT_EQ(hal.feed_override, 110);
  EXPECT_EQ(hal.rapid_override, 50);
  EXPECT_EQ(hal.spindle_override, 90);
  EXPECT_EQ(hal.pins, "PD");
  EXPECT_EQ(hal.accessories, "SFM");
  EXPECT_EQ(hal.tool, 3);
  EXPECT_EQ(hal.tool_length_reference, true);

  // A report that repeats nothing of it: overrides, accessories and the tool carry over, the
  // sub-state belongs to the word, and no "Pn:" means no input is active.
  const auto next = parser::parse_state("<Door:2|MPos:0,0,0|FS:0,0>", hal, false, true);
  EXPECT_EQ(next.sub_state, 2);
  EXPECT_EQ(next.spindle_speed, 0);
  EXPECT_EQ(next.feed_override, 110);
  EXPECT_EQ(next.accessories, "SFM");
  EXPECT_EQ(next.tool, 3);
  EXPECT_EQ(next.tool_length_reference, true);
  EXPECT_EQ(next.pins, "");
  // "Ov:" without "A:" says every output is off.
  EXPECT_EQ(parser::parse_state("<Run|Ov:100,100,100>", hal, false).accessories, "");

  struct Row {
    const char* report;
    std::optional<std::int64_t> sub_state;
  };
  for (const Row& row : std::initializer_list<Row>{{"<Hold:0>", 0},
                                                   {"<Hold>", std::nullopt},
                                                   {"<Hold:>", std::nullopt},
                                                   {"<Hold:x>", std::nullopt},
                                                   {"<Door:99999999999999999999>", std::nullopt},
                                                   {"<Alarm:3>", std::nullopt},
                                                   {"<Weird:1>", std::nullopt},
                                                   {"<>", 1}}) {
    SCOPED_TRACE(row.report);
    EXPECT_EQ(parser::parse_state(row.report, hal, false).sub_state, row.sub_state);
  }

  // Malformed fields change nothing of theirs.
  const auto bad = parser::parse_state("<Idle|Ov:1,2|A:S\xff|Pn:1|T:x|TLR:2>", hal, false);
  EXPECT_EQ(bad.feed_override, 110);
  EXPECT_EQ(bad.accessories, "SFM");
  EXPECT_EQ(bad.pins, "PD");
  EXPECT_EQ(bad.tool, 3);
  EXPECT_EQ(bad.tool_length_reference, true);
  // The plain parser keeps the speed to the base's producer.
  EXPECT_EQ(parser::parse_state("<Run|FS:250,12000>", DeviceState{}, false).spindle_speed, std::nullopt);
}

TEST(ParsePositionAttribute, Shapes) {
  struct Row {
    const char* attr;
    const char* name;
    std::optional<Position> want;
  };
  const Row rows[] = {
      {"MPos:1,2", "MPos", P({1, 2, 0})},
      {"MPos:1,2,3", "MPos", P({1, 2, 3})},
      {"MPos:1,2,3,4", "MPos", P({1, 2, 3, 4})},
      // grblHAL reports up to six axes; a seventh number is not a position.
      {"MPos:1,2,3,4,5", "MPos", P({1, 2, 3, 4, 5})},
      {"MPos:1,2,3,4,5,6", "MPos", P({1, 2, 3, 4, 5, 6})},
      {"MPos:1,2,3,4,5,6,7", "MPos", P({1, 2, 3, 4, 5, 6})},
      {"MPos:-1.,2.50,-0", "MPos", P({-1, 2.5, -0.0})},
      {"MPos:1", "MPos", std::nullopt},
      {"MPos:", "MPos", std::nullopt},
      {"mpos:1,2,3", "MPos", std::nullopt},
      {"WPos:1,2,3", "MPos", std::nullopt},
      {"MPos1,2,3", "MPos", std::nullopt},
      {"MPos:x:4,5", "MPos", P({4, 5, 0})},  // the numbers are searched after any ':'
      {"MPos:-1.5,.,-0.25", "MPos", std::nullopt},
      {"WCO:0,0,0", "WCO", P({0, 0, 0})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.attr);
    EXPECT_EQ(parser::parse_position_attribute(r.attr, r.name), r.want);
  }
  // A number with hundreds of digits still reads (as a decimal reader would: infinity).
  std::string huge = "MPos:" + std::string(400, '9') + ",0";
  auto p = parser::parse_position_attribute(huge, "MPos");
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::isinf(*(*p)[0]));
}

// The field readers take a shortcut for well-formed fields; on any field they must give what the
// patterns give when searched with RE2 and all their groups.
std::optional<Position> reference_position(std::string_view attr, std::string_view name) {
  namespace patterns = parser::patterns;
  // The pattern is searched for anywhere in the field, so this test is what ties it to the name.
  // Requiring the field to be longer than the name keeps the index of the colon in range.
  if (!(attr.size() > name.size() && attr.starts_with(name) && attr[name.size()] == ':')) return std::nullopt;
  re2::StringPiece g[5];
  if (!patterns::search(patterns::pos_re(), attr, g, 5)) return std::nullopt;
  Position out;
  for (int i = 1; i <= 4; ++i) {
    // A group that took no part counts as 0.0, but one that matched text parse_f64 refuses rejects
    // the whole field.
    auto v = patterns::took_part(g[i]) ? parser::parse_f64(patterns::view(g[i])) : std::optional<double>(0.0);
    if (!v) return std::nullopt;
    out.emplace_back(*v);
  }
  // The loop also pushed a 0.0 for an absent fourth number; it is removed here, while a filled-in
  // third stays, so "1,2" ends as 1,2,0.
  if (!patterns::took_part(g[4])) out.pop_back();
  return out;
}

std::optional<std::int64_t> reference_feed(std::string_view field, std::optional<std::int64_t> before) {
  namespace patterns = parser::patterns;
  re2::StringPiece g[3];
  if (!field.starts_with("FS:") || !patterns::search(patterns::fs_re(), field, g, 3)) return before;
  const std::string_view feed = patterns::view(g[1]);
  if (feed.find('.') != std::string_view::npos) return std::llround(*parser::parse_f64(feed));
  auto v = parser::parse_i64(feed);
  return v ? v : before;
}

TEST(ParseState, FieldReadersAgreeWithTheSearchedPatterns) {
  // Repeated characters weight the draw: 7 of the 13 entries are minus, point or comma, so many
  // tails come close to number lists and reach the edge between shortcut and pattern.
  const char alphabet[] = {'0', '1', '9', '-', '-', '.', '.', ',', ',', ',', ':', 'x', '|'};
  // A fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; ++i) {
    std::string tail;
    std::size_t n = rng() % 16;
    for (std::size_t k = 0; k < n; ++k) tail += alphabet[rng() % sizeof alphabet];
    std::string pos = "MPos:" + tail;
    ASSERT_EQ(parser::parse_position_attribute(pos, "MPos"), reference_position(pos, "MPos")) << pos;
    std::string fs = "FS:" + tail;
    // A '|' would split the report into several fields, and parse_state would no longer see the
    // text given to the reference. The position reader takes the field directly, so it is checked
    // with '|' included.
    if (fs.find('|') != std::string::npos) continue;
    DeviceState base;
    base.feed_rate = -1;
    ASSERT_EQ(parser::parse_state("<Idle|" + fs + ">", base, false).feed_rate, reference_feed(fs, -1)) << fs;
  }
}

}  // namespace
