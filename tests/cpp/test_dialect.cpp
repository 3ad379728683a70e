/*
 * Checks how command templates and numbers become GRBL command lines. The float formatters come
 * first, because a rendered placeholder gets its digits from the same rules. Then format_template
 * is run on good templates, malformed ones and values that must not reach a command. Last come the
 * dialect itself, built from a map or a list of entries, and format_wcs_offset, which renders the
 * offset template with or without a Z value. Rendering yields either a whole command or an error
 * text, and the ok and err helpers unwrap the side a test expects.
 */
#include "grbl/dialect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "grbl/float_format.hpp"

namespace dialect = emberlink::grbl::dialect;
using dialect::Arg;
using dialect::GrblDialect;
using dialect::NamedArg;

namespace {

// Fails the test without ending it and returns a marker, so the caller's comparison fails too
// instead of reading a value that is not there. An ASSERT macro would not compile here, as it
// needs a function returning void.
std::string ok(const emberlink::expected<std::string, std::string>& r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.has_value() ? *r : std::string("<error>");
}

// The mirror of ok: on an unexpected success the rendered command is printed and a marker takes
// the place of the error text.
std::string err(const emberlink::expected<std::string, std::string>& r) {
  EXPECT_FALSE(r.has_value()) << *r;
  return r.has_value() ? std::string("<rendered>") : r.error();
}

TEST(FloatFormat, Forms) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    double v;
    const char* shortest;
    const char* as_float;
    const char* as_number;
  };
  // format_float marks whole numbers with ".0", and the other two do not. The mark stops at 1e16:
  // 9999999999999998 still gets it and 10000000000000000 does not. Negative zero keeps its sign,
  // while NaN loses its own.
  const Row rows[] = {
      {10, "10", "10.0", "10"},
      {2.25, "2.25", "2.25", "2.25"},
      {0.1, "0.1", "0.1", "0.1"},
      {1e-7, "0.0000001", "0.0000001", "0.0000001"},
      {1500.5, "1500.5", "1500.5", "1500.5"},
      {-0.0, "-0", "-0.0", "-0"},
      {-3, "-3", "-3.0", "-3"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0", "9999999999999998"},
      {1e16, "10000000000000000", "10000000000000000", "10000000000000000"},
      {nan, "NaN", "NaN", "NaN"},
      {-nan, "NaN", "NaN", "NaN"},
      {inf, "inf", "inf", "inf"},
      {-inf, "-inf", "-inf", "-inf"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.shortest);
    EXPECT_EQ(dialect::format_shortest(r.v), r.shortest);
    EXPECT_EQ(dialect::format_float(r.v), r.as_float);
    EXPECT_EQ(dialect::format_number(r.v), r.as_number);
  }
  // Never an exponent, at either end of the range.
  std::string tiny = dialect::format_shortest(5e-324);
  // "0." is 2 characters, then 323 zeros, then the single digit 5 in decimal place 324.
  EXPECT_EQ(tiny.size(), 2 + 323 + 1u);
  EXPECT_EQ(tiny.back(), '5');
  // The largest double is about 1.8e308, which is 309 digits written out. The negative one adds
  // only the sign, as values this large get no ".0".
  EXPECT_EQ(dialect::format_shortest(std::numeric_limits<double>::max()).size(), 309u);
  EXPECT_EQ(dialect::format_float(-std::numeric_limits<double>::max()).size(), 310u);
}

TEST(FloatFormat, FixedRoundsTiesToEvenOnTheBinaryValue) {
  struct Row {
    double v;
    std::uint32_t precision;
    const char* want;
  };
  // 2.5 and 0.125 are exact in binary and so true ties: they go to the even neighbour, 2 and 0.12,
  // as 3.5 goes to 4. A value that rounds to zero keeps its minus sign, so -0.4 gives "-0".
  const Row rows[] = {
      {1000, 0, "1000"}, {2.5, 0, "2"},  {3.5, 0, "4"},      {-2.5, 0, "-2"}, {0.125, 2, "0.12"},
      {0.375, 2, "0.38"}, {2.675, 2, "2.67"} /* binary value is below 2.675 */, {255.6, 0, "256"},
      {255.6, 2, "255.60"}, {-0.4, 0, "-0"}, {1e-7, 3, "0.000"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(dialect::format_fixed(r.v, r.precision), r.want) << r.v << " " << r.precision;
  }
  // 65535 is the highest precision a template may ask for: "1." and 65535 zeros.
  std::string wide = dialect::format_fixed(1.0, 65535);
  EXPECT_EQ(wide.size(), 2 + 65535u);
}

TEST(FormatTemplate, DefaultTemplates) {
  // A default dialect, so the rows that use its fields also pin the built-in templates.
  GrblDialect d;
  struct Row {
    std::string tmpl;
    std::vector<NamedArg> args;
    const char* want;
  };
  // The kind of Arg decides the plain form: Float(10) gives "10.0" and Number(1500) gives "1500".
  // Only a spec of the form ".Nf" sets the decimals, with an optional plus and leading zeros, so
  // ".+2f" and ".0000002f" both mean 2. Any other spec falls back to the form without ".0", as
  // Float(255) with ":x" shows. The first of two arguments with the same name wins, a
  // placeholder's name runs to the next `}`, and a `}` on its own is plain text.
  const Row rows[] = {
      {d.home_all, {}, "$H"},
      {d.tool_change, {{"tool_number", Arg::Int(3)}}, "T3"},
      {d.home_axis, {{"axis_letter", Arg::Text("x")}}, "$Hx"},
      {d.move_to, {{"speed", Arg::Number(1500)}, {"x", Arg::Float(10)}, {"y", Arg::Float(2.25)}},
       "$J=G90 G21 F1500 X10.0 Y2.25"},
      {d.move_to, {{"speed", Arg::Number(1500.5)}, {"x", Arg::Float(10)}, {"y", Arg::Float(2.25)}},
       "$J=G90 G21 F1500.5 X10.0 Y2.25"},
      {d.jog, {{"speed", Arg::Number(1000)}}, "$J=G91 G21 F1000"},
      {d.probe_cycle,
       {{"axis_letter", Arg::Text("Z")}, {"max_travel", Arg::Float(-10)}, {"feed_rate", Arg::Number(100)}},
       "G38.2 Z-10.0 F100"},
      {d.laser_on, {{"power", Arg::Float(255.6)}}, "M4 S256"},
      {d.laser_on, {{"power", Arg::Float(2.5)}}, "M4 S2"},
      {d.focus_laser_on, {{"power", Arg::Int(1000)}}, "M3 S1000"},
      {"M4 S{power:.2f}", {{"power", Arg::Float(255.6)}}, "M4 S255.60"},
      {"M4 S{power:x}", {{"power", Arg::Float(255.6)}}, "M4 S255.6"},
      {"M4 S{power:x}", {{"power", Arg::Float(255)}}, "M4 S255"},
      {"S{p:.+2f}", {{"p", Arg::Number(1)}}, "S1.00"},
      {"S{p:.f}|{p:.-2f}|{p:.2}|{p:5}|{p:}", {{"p", Arg::Number(0.5)}}, "S0.5|0.5|0.5|0.5|0.5"},
      {"S{p:.0000002f}", {{"p", Arg::Float(1)}}, "S1.00"},
      {"T{t:.1f}", {{"t", Arg::Int(-7)}}, "T-7.0"},
      {"{a}{a:.1f}", {{"a", Arg::Text("A")}}, "A"},  // a Text with a format renders nothing
      {"{a}-{b}", {{"a", Arg::Int(1)}, {"a", Arg::Int(2)}, {"b", Arg::Int(3)}}, "1-3"},
      {"X}1", {}, "X}1"},
      {"{a{b}", {{"a{b", Arg::Int(1)}}, "1"},
      {"", {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tmpl);
    EXPECT_EQ(ok(dialect::format_template(r.tmpl, r.args)), r.want);
  }
}

TEST(FormatTemplate, Errors) {
  struct Row {
    std::string tmpl;
    std::vector<NamedArg> args;
    std::string want;
  };
  // Messages quote the template with escapes, so a control or invalid byte stays visible while
  // valid UTF-8 passes unchanged. The explicit length 3 is needed because the text contains a NUL.
  // Names are case-sensitive, and an error shows the name without its spec. A precision too long
  // for any integer type is still reported with its own digits, not a wrapped number.
  const Row rows[] = {
      {"G0 X{x", {{"x", Arg::Float(1)}}, R"(unterminated placeholder in template "G0 X{x")"},
      {"{a} \"q\" \\ {", {{"a", Arg::Float(1)}}, R"(unterminated placeholder in template "{a} \"q\" \\ {")"},
      {"a\n\t\r{", {}, R"(unterminated placeholder in template "a\n\t\r{")"},
      {std::string("\x01\0{", 3), {}, R"(unterminated placeholder in template "\u{1}\0{")"},
      {"\xC3\xA9\xFF{", {}, "unterminated placeholder in template \"\xC3\xA9\\xff{\""},
      {"G0 {}", {}, "no value for placeholder {}"},
      {"{a}{b}", {{"a", Arg::Int(1)}}, "no value for placeholder {b}"},
      {"{A}", {{"a", Arg::Int(1)}}, "no value for placeholder {A}"},
      {"{feed:.2f}", {}, "no value for placeholder {feed}"},
      {"S{power:.65536f}", {{"power", Arg::Float(1)}},
       "precision 65536 out of range for placeholder {power} (at most 65535)"},
      {"S{power:.+99999999999999999999999f}", {{"power", Arg::Int(1)}},
       "precision 99999999999999999999999 out of range for placeholder {power} (at most 65535)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tmpl);
    EXPECT_EQ(err(dialect::format_template(r.tmpl, r.args)), r.want);
  }
  // A Text value never reads the precision, so nothing is out of range for it.
  EXPECT_EQ(ok(dialect::format_template("{t:.70000f}", {{"t", Arg::Text("x")}})), "");
}

// A value becomes part of one command line: one that would add a line, a realtime byte or a
// number the controller cannot read fails the render, naming the placeholder.
TEST(FormatTemplate, RefusesValuesThatWouldCorruptTheCommand) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::string tmpl;
    std::vector<NamedArg> args;
    std::string want;
  };
  // Positions count within the value, not the finished command: the line feed in "X\nG0 X9" is at
  // 1 although "$H" stands before it. A lone "\r" is refused as well, because a value gets no
  // terminator stripped. A format does not get round the finite check, as the ":.0f" and ":x" rows
  // show.
  const Row rows[] = {
      {"X{x}", {{"x", Arg::Float(nan)}}, "value for placeholder {x} is NaN, not a finite number"},
      {"F{f}", {{"f", Arg::Number(inf)}}, "value for placeholder {f} is inf, not a finite number"},
      {"S{p:.0f}", {{"p", Arg::Float(-inf)}}, "value for placeholder {p} is -inf, not a finite number"},
      {"S{p:x}", {{"p", Arg::Number(nan)}}, "value for placeholder {p} is NaN, not a finite number"},
      {"$H{a}", {{"a", Arg::Text("X\nG0 X9")}},
       "value for placeholder {a} is not plain command text: a line feed at position 1; "
       "a command must be one line of printable ASCII"},
      {"$H{a}", {{"a", Arg::Text("\r")}}, "value for placeholder {a} is not plain command text: a carriage return at position 0"},
      {"$H{a}", {{"a", Arg::Text("X~")}},
       "value for placeholder {a} is not plain command text: the realtime character '~' (cycle start) at position 1"},
      {"$H{a}", {{"a", Arg::Text("\xC2\x91")}},
       "value for placeholder {a} is not plain command text: the non-ASCII byte 0xC2 at position 0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    std::string got = err(dialect::format_template(r.tmpl, r.args));
    // A prefix match, so a row may leave out the advice at the end of the message.
    EXPECT_TRUE(got.starts_with(r.want)) << got;
  }
  // Only what is rendered counts: a Text under a format renders nothing, an unused value is
  // never looked at, a tab is plain text, and an Int is always a number.
  EXPECT_EQ(ok(dialect::format_template("{a:x}", {{"a", Arg::Text("\n")}})), "");
  EXPECT_EQ(ok(dialect::format_template("T{t}", {{"t", Arg::Int(2)}, {"x", Arg::Float(nan)}})), "T2");
  EXPECT_EQ(ok(dialect::format_template("{a}", {{"a", Arg::Text("X\t1")}})), "X\t1");
  GrblDialect d;
  // The caller passes bare numbers, and the error names the placeholder each one was meant for.
  EXPECT_EQ(err(d.format_wcs_offset(1, nan, 0, std::nullopt)), "value for placeholder {x} is NaN, not a finite number");
  EXPECT_EQ(err(d.format_wcs_offset(1, 0, 0, inf)), "value for placeholder {z} is inf, not a finite number");
}

// GRBL reads at most 8 digits of a number: more integer digits than that are refused, naming
// the placeholder; long fractions are not (GRBL drops those digits below its float precision).
TEST(FormatTemplate, NumbersGrblCannotRead) {
  struct Row {
    const char* name;
    const char* tmpl;
    Arg value;
    const char* want;  // the rendering, or the start of the error
    bool refused;
  };
  // The count covers digits before the decimal point, without the sign: -99999999.75 has 8 and
  // passes, 123456789 has 9 and does not. It holds for each kind of Arg and under a format too:
  // 1e20 has 21 digits and INT64_MIN has 19.
  const Row rows[] = {
      {"eight digits", "X{v}", Arg::Float(-99999999.75), "X-99999999.75", false},
      {"long fraction", "X{v}", Arg::Float(0.1 + 0.2), "X0.30000000000000004", false},
      {"nine digits", "X{v}", Arg::Float(123456789), "value for placeholder {v} has 9 integer digits, more than the 8 GRBL reads", true},
      {"huge", "X{v}", Arg::Float(1e300), "value for placeholder {v} has 301 integer digits", true},
      {"huge number", "F{v}", Arg::Number(1e20), "value for placeholder {v} has 21 integer digits", true},
      {"huge int", "T{v}", Arg::Int(INT64_MIN), "value for placeholder {v} has 19 integer digits", true},
      {"huge fixed", "S{v:.0f}", Arg::Float(1e12), "value for placeholder {v} has 13 integer digits", true},
      {"int with a spec", "S{v:.1f}", Arg::Int(12345678), "S12345678.0", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = dialect::format_template(r.tmpl, {{"v", r.value}});
    // The flag decides how want is read: as the start of an error here, as the whole rendering
    // below.
    if (r.refused) {
      EXPECT_TRUE(err(got).starts_with(r.want)) << err(got);
    } else {
      EXPECT_EQ(ok(got), r.want);
    }
  }
}

TEST(GrblDialect, FromMap) {
  GrblDialect defaults = GrblDialect::from_map({});
  EXPECT_EQ(defaults, GrblDialect{});
  EXPECT_EQ(defaults.safety_off_commands, std::vector<std::string>{"M5"});
  // emergency_stop is optional and starts out unset.
  EXPECT_FALSE(defaults.emergency_stop);
  EXPECT_EQ(defaults.set_wcs_offset, "G10 L2 P{p_num} X{x} Y{y} Z{z}");

  // Keys must match exactly, so "JOG" and "homeall" change nothing. Nor does
  // "safety_off_commands", which is a list and cannot come from a map of strings. The comparison
  // with a default dialect whose jog alone was changed proves all three.
  GrblDialect jog_only = GrblDialect::from_map({{"jog", "$J=G91 F{speed}"}, {"JOG", "x"}, {"homeall", "y"},
                                                {"safety_off_commands", "M9"}});
  GrblDialect want;
  want.jog = "$J=G91 F{speed}";
  EXPECT_EQ(jog_only, want);

  // Every key gets its own letter, so the joined string below comes out in order only if each
  // value landed in its own field. Two swapped fields would swap two letters.
  GrblDialect all = GrblDialect::from_map({{"home_all", "a"}, {"home_axis", "b"}, {"move_to", "c"}, {"jog", "d"},
                                           {"clear_alarm", "e"}, {"laser_on", "f"}, {"laser_off", "g"},
                                           {"focus_laser_on", "h"}, {"tool_change", "i"}, {"set_wcs_offset", "j"},
                                           {"probe_cycle", "k"}, {"emergency_stop", ""}});
  EXPECT_EQ(all.home_all + all.home_axis + all.move_to + all.jog + all.clear_alarm + all.laser_on + all.laser_off +
                all.focus_laser_on + all.tool_change + all.set_wcs_offset + all.probe_cycle,
            "abcdefghijk");
  // An empty string is a value, not the same as unset.
  EXPECT_EQ(all.emergency_stop, std::optional<std::string>(""));
}

TEST(GrblDialect, FromEntries) {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"laser_off", "M5 S0"}, {"emergency_stop", "M112"}, {"laser_off", "M5 S1"}};
  // Without a list of its own the dialect keeps the default safety-off commands.
  GrblDialect d = GrblDialect::from_entries(entries, std::nullopt);
  EXPECT_EQ(d.laser_off, "M5 S1");  // a later key replaces an earlier one
  EXPECT_EQ(d.emergency_stop, std::optional<std::string>("M112"));
  EXPECT_EQ(d.safety_off_commands, std::vector<std::string>{"M5"});

  // An empty list is a choice and replaces the default, where std::nullopt above kept it.
  d = GrblDialect::from_entries({}, std::vector<std::string>{});
  EXPECT_TRUE(d.safety_off_commands.empty());
  d = GrblDialect::from_entries({}, std::vector<std::string>{"M5", "M9"});
  EXPECT_EQ(d.safety_off_commands, (std::vector<std::string>{"M5", "M9"}));
}

TEST(GrblDialect, FormatWcsOffset) {
  GrblDialect d;
  // Without z the whole Z word goes, along with the space before it, so no gap is left at the end.
  EXPECT_EQ(ok(d.format_wcs_offset(1, 10, 20, std::nullopt)), "G10 L2 P1 X10.0 Y20.0");
  EXPECT_EQ(ok(d.format_wcs_offset(1, 1.5, 0, 3)), "G10 L2 P1 X1.5 Y0.0 Z3.0");
  // Small values are written out without an exponent, and a z of -0.0 counts as given and keeps
  // its sign.
  EXPECT_EQ(ok(d.format_wcs_offset(6, -0.125, 1e-7, -0.0)), "G10 L2 P6 X-0.125 Y0.0000001 Z-0.0");

  // Here the Z word touches the Y word and a space ends the template. Leaving Z out drops that
  // space as well, but with a z the template's text stays as written.
  d.set_wcs_offset = "G10 L2 P{p_num} X{x} Y{y}Z{z} ";
  EXPECT_EQ(ok(d.format_wcs_offset(2, 1, 2, std::nullopt)), "G10 L2 P2 X1.0 Y2.0");
  EXPECT_EQ(ok(d.format_wcs_offset(2, 1, 2, 3)), "G10 L2 P2 X1.0 Y2.0Z3.0 ");

  // Both Z words go, the one in the middle and the one at the end. The template has no {y}, and
  // the unused y value is no error.
  d.set_wcs_offset = "G10 L20 P{p_num:.1f} Z{z} X{x} Z{z}";
  EXPECT_EQ(ok(d.format_wcs_offset(3, 1, 2, std::nullopt)), "G10 L20 P3.0 X1.0");

  // Without z the Z word goes whatever its format, and a z that is not a Z word of its own
  // refuses rather than leaving a Z word behind or zeroing the offset.
  struct Row {
    const char* tmpl;
    const char* want;  // nullptr: refused
  };
  // A Z word is the letter in either case followed directly by the placeholder, and it may stand
  // first, in the middle or against its neighbours. "X{x}Z{z}Y{y}" gives "X1.0Y2.0", as no space
  // is added. The last four rows are refused because the placeholder has no Z letter before it,
  // has a sign in between, or has a digit or another value joined on behind it.
  const Row rows[] = {
      {"G10 L2 P{p_num} X{x} Y{y} Z{z:.3f}", "G10 L2 P1 X1.0 Y2.0"},
      {"G10 L2 P{p_num} X{x:.3f} Y{y:.3f} Z{z:.3f}", "G10 L2 P1 X1.000 Y2.000"},
      {"G10 L2 P{p_num} Z{z:x} X{x} Y{y}", "G10 L2 P1 X1.0 Y2.0"},
      {"G10 L2 P{p_num} X{x} Y{y}\tz{z}", "G10 L2 P1 X1.0 Y2.0"},
      {"Z{z} G10 L2 P{p_num} X{x} Y{y}", "G10 L2 P1 X1.0 Y2.0"},
      {"G10 L2 P{p_num} X{x}Z{z}Y{y}", "G10 L2 P1 X1.0Y2.0"},
      {"G10 L2 P{p_num} X{x} Y{y}", "G10 L2 P1 X1.0 Y2.0"},
      {"G10 L2 P{p_num} X{x} Y{y} {z}", nullptr},
      {"G10 L2 P{p_num} X{x} Y{y} Z-{z}", nullptr},
      {"G10 L2 P{p_num} X{x} Y{y} Z{z}0", nullptr},
      {"G10 L2 P{p_num} X{x} Y{y} Z{z}{x}", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tmpl);
    // The one dialect is reused, so the template is set anew for each row.
    d.set_wcs_offset = r.tmpl;
    auto got = d.format_wcs_offset(1, 1, 2, std::nullopt);
    if (r.want) {
      EXPECT_EQ(ok(got), r.want);
    } else {
      EXPECT_TRUE(err(got).starts_with("cannot leave Z alone: the {z")) << err(got);
    }
  }

  // A template that does not render is an error for the caller, never a half command.
  d.set_wcs_offset = "G10 L2 P{p} X{x}";
  // The value is called p_num, so {p} finds nothing even with all coordinates given.
  EXPECT_EQ(err(d.format_wcs_offset(1, 1, 2, 3)), "no value for placeholder {p}");
  d.set_wcs_offset = "G10 L2 P{p_num} X{x";
  // With no z the template is still checked to its end, so an unclosed placeholder is reported
  // here as well.
  EXPECT_EQ(err(d.format_wcs_offset(1, 1, 2, std::nullopt)),
            R"(unterminated placeholder in template "G10 L2 P{p_num} X{x")");
}

}  // namespace
