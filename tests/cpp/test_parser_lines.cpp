/*
 * Feeds literal controller lines, lists of lines and raw port output to the parser functions and
 * compares each result with a hand-written value. Most tests walk a table whose rows pair an input
 * with the expected result, where nullopt means the input must be refused. The early tests cover
 * one line at a time; later ones combine lines into firmware facts, an active coordinate system or
 * a device name, and the last ones take undivided output that may hold NULs and invalid UTF-8. The
 * tests share no state, so they can run in any order.
 */
#include "grbl/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parser = emberlink::grbl::parser;
using parser::MessageLine;
using parser::ProbeResult;
using parser::VersionInfo;
using parser::WcsOffset;

namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

TEST(ParseVer, Forms) {
  // A nullopt in want means the line is refused, which differs from an accepted line with an empty
  // version, as "[VER:,x]" gives.
  struct Row {
    const char* line;
    std::optional<VersionInfo> want;
  };
  // The first two dot-separated pieces form the version and the third is the build:
  // "1.1h.2019.extra.more" gives "1.1h" and "2019", and "a..b" gives "a." and "b". A comma ends
  // the text that is read. A colon at the very end is dropped, but one inside the build stays, as
  // in "20170801:LASER".
  const Row rows[] = {
      {"[VER:1.1h.20190825:]", VersionInfo{"1.1h", "20190825"}},
      {"[VER:1.1f.20170801:LASER]", VersionInfo{"1.1f", "20170801:LASER"}},
      {"[VER:2.0]", VersionInfo{"2.0", std::nullopt}},
      {"[VER:1.1h,abc]", VersionInfo{"1.1h", std::nullopt}},
      {"[VER:1.1h.2019.extra.more]", VersionInfo{"1.1h", "2019"}},
      {"[VER:,x]", VersionInfo{"", std::nullopt}},
      {"[VER:a..b]", VersionInfo{"a.", "b"}},
      {"[VER:]", std::nullopt},
      {"[VER:", std::nullopt},
      {"[VER::]]:", std::nullopt},
      {"[ver:1.1h]", std::nullopt},
      {" [VER:1.1h]", std::nullopt},
  };
  for (const Row& r : rows) {
    // Adds the input to the message of a failed check, since the loop goes on after a mismatch and
    // the check's own line number is the same for every row.
    SCOPED_TRACE(r.line);
    EXPECT_EQ(parser::parse_ver(r.line), r.want);
  }
}

TEST(ParseOpt, GrblAndGrblHalForms) {
  struct Row {
    const char* line;
    std::optional<std::int64_t> size;
    std::optional<std::string> flags;
  };
  // The option block may stand anywhere in the line, as the row with "ok" in front shows. The
  // flags must begin with a capital letter, so "V*" passes while "+" alone does not. Further
  // numbers after the buffer size are accepted, but a bare trailing comma refuses the whole block.
  const Row rows[] = {
      {"[OPT:V,15,128]", 128, "V"},
      {"[OPT:VL,15,128]", 128, "VL"},
      {"ok [OPT:VL,15,1024] tail", 1024, "VL"},
      {"[OPT:,15,128]", std::nullopt, std::nullopt},
      {"[OPT:VNMSL,35,1024,3,0]", 1024, "VNMSL"},
      {"[OPT:VNML+,100,1024,3,0]", 1024, "VNML+"},
      {"[OPT:VNML+,100,1024,5]", 1024, "VNML+"},
      {"[OPT:V*,15,128]", 128, "V*"},
      {"[OPT:+,15,128]", std::nullopt, std::nullopt},
      {"[OPT:V,15,128,]", std::nullopt, std::nullopt},
      {"[OPT:vl,15,128]", std::nullopt, std::nullopt},
      {"[OPT:V,15]", std::nullopt, std::nullopt},
      // Matches, but the size does not fit 64 bits: no size, still the letters.
      {"[OPT:V,15,99999999999999999999]", std::nullopt, "V"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Size and flags are checked separately because one can be absent while the other is present,
    // as the overflowing size shows.
    EXPECT_EQ(parser::parse_opt_info(r.line), r.size);
    EXPECT_EQ(parser::parse_opt_flags(r.line), r.flags);
  }
}

TEST(ParseOpt, PlannerBlocksAndAxes) {
  // The numbers go to planner blocks, receive buffer and axis count in that order. With only two
  // numbers the axis count stays nullopt rather than defaulting to 3.
  EXPECT_EQ(parser::parse_opt("[OPT:V,15,128]"), (parser::OptInfo{"V", 15, 128, std::nullopt}));
  EXPECT_EQ(parser::parse_opt("[OPT:VNML+,100,1024,3,0]"), (parser::OptInfo{"VNML+", 100, 1024, 3}));
  EXPECT_EQ(parser::parse_opt("[OPT:VNML+,100,1024,5,0,extra]"), (parser::OptInfo{"VNML+", 100, 1024, 5}));
  EXPECT_EQ(parser::parse_opt("[AXS:3:XYZ]"), std::nullopt);
}

TEST(ParseAxes, LettersMatchingTheirCount) {
  // The number must equal the count of letters, so 3 with "XY" is refused. Unlike the option
  // block, this line must start at its first character.
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"[AXS:3:XYZ]", "XYZ"}, {"[AXS:5:XYZAB]", "XYZAB"}, {"[AXS:3:XY]", std::nullopt},
      {"[AXS:3:xyz]", std::nullopt}, {"[AXS::XYZ]", std::nullopt}, {"x[AXS:3:XYZ]", std::nullopt},
  };
  for (const auto& [line, want] : rows) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parser::parse_axes_line(line), want);
  }
}

TEST(FirmwareFromBuildInfo, KindVersionBufferAndAxes) {
  namespace types = emberlink::grbl::types;
  using types::FirmwareKind;
  const std::vector<std::string> grbl{"[VER:1.1h.20190830:]", "[OPT:V,15,128]", "ok"};
  // The banner flag passed for this list is false, so the kind has to come from the "[FIRMWARE:"
  // line. The letters "XYZAC" have to come from the "[AXS:" line, as a count of 5 cannot tell C
  // from B.
  const std::vector<std::string> hal{"[VER:1.1f.20260817:]", "[OPT:VNML+,100,1024,5,0]", "[AXS:5:XYZAC]",
                                     "[NEWOPT:ENUMS,RT+,TC,SED]", "[FIRMWARE:grblHAL]", "ok"};
  const std::vector<std::string> hal_no_axs{"[VER:1.1f.20260817:]", "[OPT:VNML+,100,1024,4,0]", "ok"};
  auto g = parser::firmware_from_build_info(grbl, false);
  // Stops the test on an empty result, because the next check dereferences the optional.
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (types::FirmwareInfo{FirmwareKind::Grbl, "1.1h", 15, 128, "XYZ"}));
  auto h = parser::firmware_from_build_info(hal, false);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (types::FirmwareInfo{FirmwareKind::GrblHal, "1.1f", 100, 1024, "XYZAC"}));
  // Without "[FIRMWARE:]" the banner tells; without "[AXS:]" the count gives grblHAL's order.
  auto n = parser::firmware_from_build_info(hal_no_axs, true);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (types::FirmwareInfo{FirmwareKind::GrblHal, "1.1f", 100, 1024, "XYZA"}));
  // Without a version line there is no firmware info at all, even with valid options and the
  // banner flag set.
  EXPECT_EQ(parser::firmware_from_build_info(std::vector<std::string>{"[OPT:V,15,128]", "ok"}, true), std::nullopt);
}

TEST(ParseMsg, KeyValue) {
  struct Row {
    const char* line;
    std::optional<MessageLine> want;
  };
  // The split is at the first colon, so "a:b:c" gives "a" and "b:c". Blanks around key and value
  // are trimmed, and the whole run of closing brackets goes, which leaves "k:]]]" with an empty
  // value. An empty key is accepted, but text without a second colon is not a pair.
  const Row rows[] = {
      {"[MSG: Machine : Laser X ]", MessageLine{"Machine", "Laser X"}},
      {"[MSG:a:b:c]", MessageLine{"a", "b:c"}},
      {"[MSG:k:]]]", MessageLine{"k", ""}},
      {"[MSG::v]", MessageLine{"", "v"}},
      {"[MSG:\xE3\x80\x80key\xE3\x80\x80:\xC2\xA0v\t]", MessageLine{"key", "v"}},  // Unicode blanks
      {"[MSG:Reset to continue]", std::nullopt},
      {"[MSG:]", std::nullopt},
      {"[MSG:", std::nullopt},
      {"[MSG", std::nullopt},
      {"[msg:a:b]", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(parser::parse_msg(r.line), r.want);
  }
}

TEST(ParseWcsLine, Slots) {
  struct Row {
    const char* line;
    std::optional<WcsOffset> want;
  };
  // Two to six numbers are accepted, and with two the third reads 0. One malformed number refuses
  // the whole line. G28, G92 and TLO share the bracketed shape but are not among the G54 to G59
  // slots.
  const Row rows[] = {
      {"[G54:1.000,2.000,3.000]", WcsOffset{"G54", 1, 2, 3}},
      {"[G59:-1.5,0,-0.001]", WcsOffset{"G59", -1.5, 0, -0.001}},
      {"[G54:1.000,2.000]", WcsOffset{"G54", 1, 2, 0}},
      {"[G55:1..0,2,3]", std::nullopt},
      {"[G55:1,2,-]", std::nullopt},
      {"[G55:1-2,2,3]", std::nullopt},
      {"[G28:0,0,0]", std::nullopt},
      {"[G92:0,0,0]", std::nullopt},
      {"[TLO:0.000]", std::nullopt},
      // grblHAL lists one number per axis, in its [AXS:] order; every one is kept.
      {"[G54:1,2,3,4]", WcsOffset{"G54", {1, 2, 3, 4}}},
      {"[G55:0.000,0.000,0.000,5.000,0.000]", WcsOffset{"G55", {0, 0, 0, 5, 0}}},
      {"[G59:1,2,3,4,5,-6.5]", WcsOffset{"G59", {1, 2, 3, 4, 5, -6.5}}},
      {"[G54:1,2,3,4,5,6,7]", std::nullopt},  // more axes than are read: nothing, not a part
      {"[G54:1,2,3,4,]", std::nullopt},
      {"[G54:1,2,3,4.4.4]", std::nullopt},
      {"[G54:1]", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(parser::parse_wcs_line(r.line), r.want);
  }
}

TEST(ParseProbeLine, Results) {
  struct Row {
    const char* line;
    std::optional<ProbeResult> want;
  };
  // A probe position needs at least three numbers, where an offset line makes do with two. Only a
  // final 1 counts as success: 2 is still a valid line but reads as false.
  const Row rows[] = {
      {"[PRB:1.000,2.000,3.000:0]", ProbeResult{{1, 2, 3}, false}},
      {"[PRB:1,2,3:1]", ProbeResult{{1, 2, 3}, true}},
      {"[PRB:-1.5,0,-10.25:1]", ProbeResult{{-1.5, 0, -10.25}, true}},
      {"[PRB:1,2,3:2]", ProbeResult{{1, 2, 3}, false}},
      {"[PRB:1,2:1]", std::nullopt},
      {"[PRB:1,2,3]", std::nullopt},
      {"[PRB:1,2,3.3.3:1]", std::nullopt},
      {"[PRB:1,2,3,4:1]", ProbeResult{{1, 2, 3, 4}, true}},
      {"[PRB:0.000,0.000,-4.250,90.000,0.000:1]", ProbeResult{{0, 0, -4.25, 90, 0}, true}},
      {"[PRB:1,2,3,4,5,6:0]", ProbeResult{{1, 2, 3, 4, 5, 6}, false}},
      {"[PRB:1,2,3,4,5,6,7:1]", std::nullopt},
      {"[PRB:1,2,3,-:1]", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(parser::parse_probe_line(r.line), r.want);
  }
}

TEST(ParseGrblParserState, LastSystemOfTheFirstNamingLine) {
  struct Row {
    Lines lines;
    std::optional<std::string> want;
  };
  // Within a line the last system wins, so G55 then G59 gives G59, and the later line with G56 is
  // not consulted. G53 and G60 do not count as systems, so a line holding only those is passed
  // over and the search moves on.
  const Row rows[] = {
      {{"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"}, "G54"},
      {{"ok", "[GC:G0 G55 G17 G59 G21]", "[GC:G56]"}, "G59"},
      {{"[GC:G0 G53 G17]", "[GC:G57]"}, "G57"},
      {{"G54\nG55"}, "G54"},  // '.' does not cross a line break
      {{}, std::nullopt},
      {{"[GC:G0 G53 G60]"}, std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parser::parse_grbl_parser_state(r.lines), r.want);
  }
}

TEST(ExtractDeviceName, Sources) {
  struct Row {
    Lines lines;
    std::string want;
  };
  // A machine message beats a version build even when it comes later in the list. A message with
  // another key is skipped, and version lines without a build part lead to the fixed fallback
  // name.
  const Row rows[] = {
      {{}, "Unknown Grbl Device"},
      {{"[MSG:MECHINE:Laser X]"}, "Laser X"},
      {{"[VER:1.1h.MyBuild:]", "[MSG:Machine: Shop Router ]"}, "Shop Router"},
      {{"[MSG:Other:thing]", "[VER:1.1f.20170801:LASER]"}, "20170801:LASER"},
      {{"[VER:2.0]", "[VER:1.1h,x]"}, "Unknown Grbl Device"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parser::extract_device_name(r.lines), r.want);
  }
}

TEST(ExtractDeviceNameFromOutput, BannerFallback) {
  struct Row {
    std::string data;
    std::optional<std::string> want;
  };
  std::string long_line(100, 'x');
  // 100 two-byte characters: the cut is 80 characters, 160 bytes.
  std::string wide;
  // Each pass adds one character of two bytes, so a cut made at 80 bytes would keep only 40
  // characters and fail the check.
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
  // A name from a message or version line comes before any banner. Otherwise the first line that
  // is neither blank, an answer nor a closed status report is taken, so "<Run" without its ">"
  // counts as a banner. A lone carriage return does not end a line. The s suffix keeps the NULs,
  // at which a plain literal would end the string.
  const Row rows[] = {
      {"ok\r\nerror:2\r\n<Idle|MPos:0,0,0>\r\nGrbl 1.1h ['$' for help]\r\n", "Grbl 1.1h ['$' for help]"},
      {"ok\nok\n", std::nullopt},
      {"", std::nullopt},
      {"\n\n   \n", std::nullopt},
      {long_line + "\n", long_line.substr(0, 80)},
      {wide, wide.substr(0, 160)},
      {"[MSG:Machine:Cutter]\nGrbl 1.1h\n", "Cutter"},
      {"[VER:1.1h.20190825:]\nGrbl\n", "20190825"},
      // Noise before "ok" hides nothing: it is still an answer, but the banner keeps its noise.
      {"\xFF\xFEok\n\0\0error:1\n\xFFGrbl 1.1h\n"s, "\xEF\xBF\xBDGrbl 1.1h"},
      {"\0ok\n"s, std::nullopt},
      {"\0\0Grbl\n"s, "\0\0Grbl"s},
      {"  <Idle>  \n<>\n<Run\n", "<Run"},
      {"line one\rstill one\n", "line one\rstill one"},
      {"\xE0\x80zz", "\xEF\xBF\xBD\xEF\xBF\xBDzz"},  // maximal subparts: E0 and 80 each replaced
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.data);
    EXPECT_EQ(parser::extract_device_name_from_output(std::string_view(r.data)), r.want);
  }
}

TEST(IsGrblOutput, Discovery) {
  struct Row {
    std::string data;
    bool want;
  };
  // The name matches in any letter case but only as a whole word, and an underscore counts as part
  // of the word, so "grbl_" fails. A status word must be followed directly by a comma, a bar or
  // ">", which is why "<Idle:0|" is refused.
  const Row rows[] = {
      {"GRBLHAL 1.1f", true},
      {"Grbl 1.1h ['$' for help]", true},
      {"mygrbl", false},
      {"grblhalx", false},
      {"grbl_", false},
      {"[msg:x]", true},
      {"[VER:1.1h]", true},
      {"[gc:G0]", true},
      {"[PRB:0,0,0:1]", false},
      {"<Idle,MPos:0,0,0>", true},
      {"<run|", true},
      {"<alarm>", true},
      {"<Jog|MPos:0,0,0>", false},
      {"<Idle:0|", false},
      {"\xFF\x00grbl\xFF"s, true},
      {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.data);
    EXPECT_EQ(parser::is_grbl_output(std::string_view(r.data)), r.want);
    // Copies the same data, NULs included, so that the byte overload is held to the same answer as
    // the text overload. The span only borrows this vector, which lives until the end of the pass.
    std::vector<std::uint8_t> bytes(r.data.begin(), r.data.end());
    EXPECT_EQ(parser::is_grbl_output(std::span<const std::uint8_t>(bytes)), r.want);
  }
}

}  // namespace
