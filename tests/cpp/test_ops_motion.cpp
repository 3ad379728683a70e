// Homing, moves, jogs, laser power and tool changes: the exact lines written, their order, and
// every refusal before anything is sent.
#include "grbl/session/ops/ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <span>
#include <limits>

#include "ops_rig.hpp"

namespace {

using namespace emberlink::testing;
using Core = std::shared_ptr<session::SessionCore>;
using Op = std::function<ops::Task(Core)>;
using Strings = std::vector<std::string>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// `n` deltas of X1.5, then `last`.
std::vector<ops::JogDelta> with_last(int n, ops::JogDelta last) {
  // The result holds n + 1 deltas. Each "X1.5" adds four kept characters, so the last delta can
  // bring a command to an exact length.
  std::vector<ops::JogDelta> deltas(static_cast<std::size_t>(n), ops::JogDelta{"x", 1.5});
  deltas.push_back(std::move(last));
  return deltas;
}

std::string repeated(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// One operation and the exact lines it must produce. The operation gets its core when it is run,
// so a table can be built before a rig exists.
struct WriteCase {
  const char* name;
  Op op;
  Strings want;  // lines as written, terminator included
};

// The controller model has homing disabled ($22=0) and refuses "$H" with error:5; tests about
// what is written accept homing.
std::optional<std::string> homing_accepted(const std::string& chunk) {
  // The prefix also covers single-axis homing such as "$HX". Returning nullopt leaves the chunk to
  // the controller model.
  if (chunk.starts_with("$H")) return std::string("ok\r\n");
  return std::nullopt;
}

// Every line answered "ok", whatever the model would make of it (a 3-axis GRBL refuses A and B
// words, and M6): the tests that use it are about the lines written.
std::optional<std::string> every_line_accepted(const std::string& chunk) {
  // The status query is a realtime character that GRBL answers with a report and no "ok"; an "ok"
  // here would be credited to some other line.
  if (chunk == "?") return std::nullopt;
  return std::string("ok\r\n");
}

// Runs each case on one connected session and checks exactly what it wrote.
void check_writes(std::span<const WriteCase> cases) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  // Installed after the connect, so that the handshake is answered by the model and not by a bare
  // "ok".
  rig.controller.respond(every_line_accepted);
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rig is shared by the cases; the mark makes written() start afresh, so that a line left
    // over from one case is not charged to the next.
    rig.mark();
    auto result = run(c.op(rig.core));
    // A failure returns from this helper, so the cases after it are not run.
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(rig.written(), c.want);
  }
  // A line still pending here would mean that an operation returned before its command was
  // answered.
  EXPECT_TRUE(rig.core->pending_commands().empty());
}

// Homing is followed by a dwell and then a switch to another work coordinate system and back to
// the active one. The other system is G55 when the active one is exactly "G54", and G54 otherwise,
// so "g54" goes through G54. An absent axis list means "$H" for the whole machine, while an empty
// list homes nothing and still runs the dwell and the switch.
TEST(OpsMotion, HomeWritesEachCommandInOrder) {
  const WriteCase cases[] = {
      {"home all", [](Core c) { return ops::home(c, std::nullopt, "G54"); }, {"$H\n", "G4 P0.01\n", "G55\n", "G54\n"}},
      {"home named axes, case kept",
       [](Core c) { return ops::home(c, Strings{"X", "y"}, "G55"); },
       {"$HX\n", "$Hy\n", "G4 P0.01\n", "G54\n", "G55\n"}},
      {"home no axes", [](Core c) { return ops::home(c, Strings{}, "G54"); }, {"G4 P0.01\n", "G55\n", "G54\n"}},
      {"home toggle is case-sensitive",
       [](Core c) { return ops::home(c, std::nullopt, "g54"); },
       {"$H\n", "G4 P0.01\n", "G54\n", "g54\n"}},
  };
  check_writes(cases);
}

// Coordinates carry at least one decimal and no exponent, so 1e-7 becomes 0.0000001, while a whole
// feed is written without a decimal point. Power above zero turns the laser on even when it rounds
// to nothing: 0.4 gives "M4 S0", whereas 0 and -5 give "M5". Normal power uses M4 and focus power
// M3. A jog without deltas succeeds and writes nothing.
TEST(OpsMotion, MotionLaserAndToolLines) {
  const WriteCase cases[] = {
      {"move_to", [](Core c) { return ops::move_to(c, 1500, 10, 2.25); }, {"$J=G90 G21 F1500 X10.0 Y2.25\n"}},
      {"move_to fractional feed", [](Core c) { return ops::move_to(c, 1500.5, 0, 0); },
       {"$J=G90 G21 F1500.5 X0.0 Y0.0\n"}},
      {"move_to tiny and negative zero", [](Core c) { return ops::move_to(c, 100, 1e-7, -0.0); },
       {"$J=G90 G21 F100 X0.0000001 Y-0.0\n"}},
      {"jog", [](Core c) { return ops::jog(c, 1000, {{"x", 1}, {"Y", -0.5}}); }, {"$J=G91 G21 F1000 X1.0 Y-0.5\n"}},
      {"jog one-decimal rule",
       [](Core c) { return ops::jog(c, 250.5, {{"z", -3}, {"a", 0.125}, {"b", 12345678}}); },
       {"$J=G91 G21 F250.5 Z-3.0 A0.125 B12345678.0\n"}},
      {"jog on every axis letter GRBL and grblHAL know",
       [](Core c) { return ops::jog(c, 100, {{"x", 1}, {"y", 1}, {"z", 1}, {"A", 1}, {"b", 1}, {"C", 1}, {"u", 1}, {"V", 1}, {"w", 1}}); },
       {"$J=G91 G21 F100 X1.0 Y1.0 Z1.0 A1.0 B1.0 C1.0 U1.0 V1.0 W1.0\n"}},
      {"jog at the line limit",  // "$J=G91G21F100", 15 x "X1.5" and "Y1.125": 79 kept characters
       [](Core c) { return ops::jog(c, 100, with_last(15, {"y", 1.125})); },
       {"$J=G91 G21 F100" + repeated(" X1.5", 15) + " Y1.125\n"}},
      {"jog without deltas", [](Core c) { return ops::jog(c, 1000, {}); }, {}},
      {"set_power absent", [](Core c) { return ops::set_power(c, std::nullopt); }, {"M5\n"}},
      {"set_power zero", [](Core c) { return ops::set_power(c, 0.0); }, {"M5\n"}},
      {"set_power negative", [](Core c) { return ops::set_power(c, -5.0); }, {"M5\n"}},
      {"set_power on, rounded", [](Core c) { return ops::set_power(c, 255.6); }, {"M4 S256\n"}},
      {"set_power smallest positive", [](Core c) { return ops::set_power(c, 0.4); }, {"M4 S0\n"}},
      {"set_focus_power on", [](Core c) { return ops::set_focus_power(c, 10.0); }, {"M3 S10\n"}},
      {"set_focus_power off while idle", [](Core c) { return ops::set_focus_power(c, std::nullopt); }, {"M5\n"}},
      {"set_focus_power zero", [](Core c) { return ops::set_focus_power(c, 0.0); }, {"M5\n"}},
      {"select_tool", [](Core c) { return ops::select_tool(c, 3); }, {"T3\n"}},
      {"select_tool negative", [](Core c) { return ops::select_tool(c, -1); }, {"T-1\n"}},
      {"eight integer digits", [](Core c) { return ops::move_to(c, 100, -99999999.5, 12345678); },
       {"$J=G90 G21 F100 X-99999999.5 Y12345678.0\n"}},
  };
  check_writes(cases);
}

TEST(OpsMotion, HomeClearsTheDeviceErrorAndReportsIt) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  rig.controller.push("ALARM:1\r\n");
  // The pushed alarm is handled asynchronously. Homing before it has been reported would have no
  // error to clear, and the checks below would prove nothing.
  ASSERT_TRUE(eventually([&] {
    auto states = rig.events->states();
    return !states.empty() && states.back().error.has_value();
  }));
  const std::size_t before = rig.events->states().size();
  // The model would refuse "$H" with error:5, which would store a new device error in place of the
  // cleared one.
  rig.controller.respond(homing_accepted);

  ASSERT_TRUE(run(ops::home(rig.core, std::nullopt, "G54")));
  EXPECT_FALSE(rig.core->state().error);
  auto states = rig.events->states();
  // The clearing must have been announced by a new event; a changed core state alone would leave
  // listeners showing the alarm.
  ASSERT_GT(states.size(), before);
  EXPECT_FALSE(states.back().error);

  // Reported also when there was nothing to clear.
  ASSERT_TRUE(run(ops::home(rig.core, Strings{}, "G54")));
  // Exactly one more event than after the first homing: an empty axis list skips "$H", yet the
  // operation still reports the state at its end.
  EXPECT_EQ(rig.events->states().size(), states.size() + 1);
}

TEST(OpsMotion, AFailedStepEndsTheOperationThere) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  rig.controller.push("ALARM:1\r\n");
  // The alarm's own state_changed has been delivered before counting starts.
  ASSERT_TRUE(eventually([&] {
    auto states = rig.events->states();
    return !states.empty() && states.back().error.has_value();
  }));
  // Marks where the events of the operation begin, so the loop at the end does not look at the
  // states from before the alarm, which carry no error.
  const std::size_t states_before = rig.events->states().size();
  // The dwell is never answered: homing has happened, the toggle is never sent, the error stays.
  rig.controller.respond([](const std::string& chunk) -> std::optional<std::string> {
    // An empty string means the controller stays silent, unlike nullopt, which would hand the line
    // to the model and get it answered.
    if (chunk == "G4 P0.01\n") return std::string();
    return homing_accepted(chunk);
  });
  auto result = run(ops::home(rig.core, std::nullopt, "G54"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), session::SessionError::timeout());
  // "G55" and "G54" are missing because the operation stops at the dwell that timed out, and a
  // later step cannot make up for it.
  EXPECT_EQ(rig.written(), (Strings{"$H\n", "G4 P0.01\n"}));
  EXPECT_TRUE(rig.core->state().error);
  // Status reports may still come and go (the session may look at a device that stopped
  // answering), but nothing reported the error as cleared.
  auto states = rig.events->states();
  for (std::size_t i = states_before; i < states.size(); ++i) EXPECT_TRUE(states[i].error) << i;
}

// A refused step fails the operation naming the command and the controller's error, and the
// steps after it are not taken; the device error is stored as for any refused line.
TEST(OpsMotion, ARefusedCommandFailsTheOperation) {
  // Each row names the one line that is refused and the lines that may have been written up to and
  // including it. The expected text is compared as a prefix, so some rows leave out the
  // controller's explanation after the error number.
  struct Row {
    const char* name;
    Op op;
    std::string refused;  // the line answered with an error
    Strings want_written;
    std::string want;
  };
  // In the "second axis" row "$HX" is accepted and "$HY" refused: the first axis stays homed, and
  // the dwell and the coordinate system switch never go out.
  const Row rows[] = {
      {"tool", [](Core c) { return ops::select_tool(c, 3); }, "T3\n", {"T3\n"},
       "\"T3\" was refused with error:9 (Commands Locked)"},
      {"homing disabled", [](Core c) { return ops::home(c, std::nullopt, "G54"); }, "$H\n", {"$H\n"},
       "\"$H\" was refused with error:9 (Commands Locked)"},
      {"second axis", [](Core c) { return ops::home(c, Strings{"X", "Y"}, "G55"); }, "$HY\n", {"$HX\n", "$HY\n"},
       "\"$HY\" was refused with error:9 (Commands Locked)"},
      {"move", [](Core c) { return ops::move_to(c, 100, 1, 2); }, "$J=G90 G21 F100 X1.0 Y2.0\n",
       {"$J=G90 G21 F100 X1.0 Y2.0\n"}, "\"$J=G90 G21 F100 X1.0 Y2.0\" was refused with error:9"},
      {"jog", [](Core c) { return ops::jog(c, 100, {{"x", 1}}); }, "$J=G91 G21 F100 X1.0\n", {"$J=G91 G21 F100 X1.0\n"},
       "\"$J=G91 G21 F100 X1.0\" was refused with error:9"},
      {"laser", [](Core c) { return ops::set_power(c, 10.0); }, "M4 S10\n", {"M4 S10\n"},
       "\"M4 S10\" was refused with error:9"},
      {"focus laser off", [](Core c) { return ops::set_focus_power(c, std::nullopt); }, "M5\n", {"M5\n"},
       "\"M5\" was refused with error:9"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs a rig of its own, since a refusal leaves a device error in the session that
    // would satisfy the last two checks of the following row.
    OpsRig rig(quiet_config());
    rig.connect_and_wait();
    rig.controller.respond([&](const std::string& chunk) -> std::optional<std::string> {
      if (chunk == r.refused) return std::string("error:9\r\n");
      // Homing lines other than the refused one succeed, which lets a row reach its second axis.
      return homing_accepted(chunk);
    });
    auto result = run(r.op(rig.core));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, session::SessionError::Kind::Device);
    EXPECT_TRUE(result.error().message.starts_with(r.want)) << result.error().message;
    EXPECT_EQ(rig.written(), r.want_written);
    // The refusal has to show in two places: in the result handed to the caller and in the device
    // state that everyone else reads.
    ASSERT_TRUE(rig.core->state().error);
    EXPECT_EQ(rig.core->state().error->code, 9);
  }
}

// GRBL answers a homing cycle that failed with "ALARM:N" and then "ok"; grblHAL with "ALARM:N"
// and its own restart, never answering "$H". Either way the operation fails naming the alarm,
// and the alarm stays the device's error.
TEST(OpsMotion, HomingThatRaisesAnAlarmFails) {
  // The answer is sent as one chunk. In the grblHAL row no "ok" follows the alarm, only the
  // restart banner, so the operation has to fail on what it has seen and not wait for an answer.
  struct Case {
    const char* name;
    const char* answer;
    const char* message;
    int code;
  };
  const Case cases[] = {
      {"GRBL", "ALARM:8\r\nok\r\n", "\"$H\" raised ALARM:8 (Homing Fail \u2014 Pulloff)", 8},
      {"grblHAL", "ALARM:9\r\n\r\nGrblHAL 1.1f ['$' or '$HELP' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n",
       "\"$H\" raised ALARM:9 (Home Without Limits)", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpsRig rig(quiet_config());
    rig.connect_and_wait();
    const std::string answer = c.answer;
    rig.controller.respond([answer](const std::string& chunk) -> std::optional<std::string> {
      // The match is on the whole line, so the handshake and status queries still reach the model.
      if (chunk == "$H\n") return answer;
      return std::nullopt;
    });
    auto result = run(ops::home(rig.core, std::nullopt, "G54"));
    ASSERT_FALSE(result);
    // Compared as a whole, kind and text: a time-out would be the wrong outcome here, even for the
    // board that never answers "$H".
    EXPECT_EQ(result.error(), session::SessionError::device(c.message));
    // The dwell and the switch of coordinate systems must not follow, not even in the GRBL row,
    // where the "ok" after the alarm looks like success.
    EXPECT_EQ(rig.written(), Strings{"$H\n"});
    ASSERT_TRUE(rig.core->state().error);
    EXPECT_EQ(rig.core->state().error->code, c.code);
  }
}

// Homing clears the device error at its end, so a refused "$H" must leave before that point or it
// would wipe the error it has just caused.
TEST(OpsMotion, RefusedHomingKeepsTheDeviceError) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  // The model itself refuses homing while it is disabled.
  auto result = run(ops::home(rig.core, std::nullopt, "G54"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), session::SessionError::device("\"$H\" was refused with error:5 (Homing Disabled)"));
  EXPECT_EQ(rig.written(), Strings{"$H\n"});
  ASSERT_TRUE(rig.core->state().error);
  EXPECT_EQ(rig.core->state().error->code, 5);
  // States from before the refusal carry no error and are allowed; what may not appear is a
  // different one.
  for (const auto& state : rig.events->states()) EXPECT_TRUE(!state.error || state.error->code == 5);
}

// An operation that must fail before it writes. The dialect map names just the templates a case
// changes, and an empty map leaves the defaults.
struct RefusalCase {
  const char* name;
  std::map<std::string, std::string> dialect;  // templates replacing the defaults
  Op op;
  std::string want;  // the start of the error text
  // Bad templates and unusable numbers give Other, the default. Cases that blame a named argument
  // set Argument instead.
  session::SessionError::Kind kind = session::SessionError::Kind::Other;
};

constexpr auto kArgument = session::SessionError::Kind::Argument;

// With feed 100 the command keeps 13 characters before the deltas, "$J=G91G21F100", and four for
// each "X1.5". Sixty deltas thus give 13 + 240 = 253, the number in the expected message.
std::vector<ops::JogDelta> many_deltas(int n) {
  std::vector<ops::JogDelta> deltas;
  for (int i = 0; i < n; ++i) deltas.emplace_back("x", 1.5);
  return deltas;
}

// Nothing may smuggle a second line, a realtime byte or a non-number into a command: the
// operation fails with the reason and the controller sees nothing at all.
TEST(OpsMotion, RefusalsSendNothing) {
  // Some cases fix an order of checks. A bad axis is reported before a broken template, and a bad
  // second homing axis stops the first one from being sent. The jog template is rendered even
  // without deltas. NaN power is refused although it is not above zero and could pass for "off".
  // The limit is met from both sides: 13 + 60 characters and "Y1.125" make 79, which another test
  // accepts, while "Y1.0625" makes 80.
  const RefusalCase cases[] = {
      {"missing placeholder", {{"move_to", "$J=G90 F{feed}"}}, [](Core c) { return ops::move_to(c, 100, 1, 2); },
       "no value for placeholder {feed}"},
      {"unterminated placeholder", {{"tool_change", "T{tool_number"}}, [](Core c) { return ops::select_tool(c, 3); },
       "unterminated placeholder in template \"T{tool_number\""},
      {"jog template fails without deltas", {{"jog", "$J=G91 F{feed}"}}, [](Core c) { return ops::jog(c, 1, {}); },
       "no value for placeholder {feed}"},
      {"NaN feed", {}, [](Core c) { return ops::move_to(c, kNaN, 1, 2); },
       "value for placeholder {speed} is NaN, not a finite number"},
      {"infinite target", {}, [](Core c) { return ops::move_to(c, 100, kInf, 2); },
       "value for placeholder {x} is inf, not a finite number"},
      {"infinite power", {}, [](Core c) { return ops::set_power(c, kInf); },
       "value for placeholder {power} is inf, not a finite number"},
      {"infinite focus power", {}, [](Core c) { return ops::set_focus_power(c, kInf); },
       "value for placeholder {power} is inf, not a finite number"},
      {"NaN jog feed", {}, [](Core c) { return ops::jog(c, kNaN, {{"x", 1}}); },
       "value for placeholder {speed} is NaN"},
      {"NaN jog delta", {}, [](Core c) { return ops::jog(c, 100, {{"x", 1}, {"y", kNaN}}); },
       "delta for axis Y is NaN, not a finite number"},
      {"infinite jog delta", {}, [](Core c) { return ops::jog(c, 100, {{"x", -kInf}}); },
       "delta for axis X is -inf, not a finite number"},
      {"line break in a jog axis", {}, [](Core c) { return ops::jog(c, 100, {{"x\nG0 X100", 1}}); },
       "argument 'deltas': \"x\\nG0 X100\" is not an axis: one of the letters XYZABCUVW", kArgument},
      {"feed hold in a jog axis", {}, [](Core c) { return ops::jog(c, 100, {{"x!", 1}}); },
       "argument 'deltas': \"x!\" is not an axis", kArgument},
      {"words smuggled in as a jog axis", {}, [](Core c) { return ops::jog(c, 1000, {{" M3 S1000 X", 1}}); },
       "argument 'deltas': \" M3 S1000 X\" is not an axis", kArgument},
      {"a later jog axis, before the template", {{"jog", "$J=G91 F{feed}"}},
       [](Core c) { return ops::jog(c, 100, {{"x", 1}, {"E", 1}}); }, "argument 'deltas': \"E\" is not an axis",
       kArgument},
      {"empty jog axis", {}, [](Core c) { return ops::jog(c, 100, {{"", 1}}); }, "argument 'deltas': \"\" is not an axis",
       kArgument},
      {"line break in a homed axis, later axis", {}, [](Core c) { return ops::home(c, Strings{"X", "Y\r"}, "G54"); },
       "argument 'axes': \"Y\\r\" is not an axis", kArgument},
      {"non-ASCII axis", {}, [](Core c) { return ops::home(c, Strings{"\xC3\x91"}, "G54"); }, "argument 'axes': ",
       kArgument},
      {"an over-long homed axis", {}, [](Core c) { return ops::home(c, Strings{std::string(200, 'X')}, "G54"); },
       "argument 'axes': \"XXXXXXXXXXXXXXXXXXXX\" is not an axis", kArgument},
      {"words smuggled in as a homed axis", {}, [](Core c) { return ops::home(c, Strings{"X M3"}, "G54"); },
       "argument 'axes': \"X M3\" is not an axis", kArgument},
      {"line break in the active system", {}, [](Core c) { return ops::home(c, std::nullopt, "G54\nM3 S1000"); },
       "argument 'active_wcs': \"G54\\nM3 S1000\" is not a work coordinate system: G54 to G59 or G59.1 to G59.3",
       kArgument},
      {"soft reset in the active system", {}, [](Core c) { return ops::home(c, std::nullopt, "G54\x18"); },
       "argument 'active_wcs': ", kArgument},
      {"words after the active system", {}, [](Core c) { return ops::home(c, std::nullopt, "G54 M3 S1000"); },
       "argument 'active_wcs': \"G54 M3 S1000\" is not a work coordinate system", kArgument},
      {"machine coordinates as the active system", {}, [](Core c) { return ops::home(c, std::nullopt, "G53"); },
       "argument 'active_wcs': \"G53\" is not a work coordinate system", kArgument},
      {"a system GRBL does not have", {}, [](Core c) { return ops::home(c, std::nullopt, "G59.4"); },
       "argument 'active_wcs': \"G59.4\" is not a work coordinate system", kArgument},
      {"60 jog deltas", {}, [](Core c) { return ops::jog(c, 100, many_deltas(60)); },
       "argument 'deltas': the command would keep 253 characters, more than the 79 of a GRBL line", kArgument},
      {"one character past the line limit", {}, [](Core c) { return ops::jog(c, 100, with_last(15, {"y", 1.0625})); },
       "argument 'deltas': the command would keep 80 characters, more than the 79 of a GRBL line", kArgument},
      {"an over-long laser_off template", {{"laser_off", "M5 " + std::string(80, 'G')}},
       [](Core c) { return ops::set_power(c, 0.0); }, "command \"M5 GGGG"},
      {"NaN power", {}, [](Core c) { return ops::set_power(c, kNaN); },
       "value for placeholder {power} is NaN, not a finite number"},
      {"NaN focus power", {}, [](Core c) { return ops::set_focus_power(c, kNaN); },
       "value for placeholder {power} is NaN, not a finite number"},
      {"huge target", {}, [](Core c) { return ops::move_to(c, 100, 1e300, 2); },
       "value for placeholder {x} has 301 integer digits, more than the 8 GRBL reads"},
      {"nine integer digits", {}, [](Core c) { return ops::move_to(c, 100, 1, -123456789); },
       "value for placeholder {y} has 9 integer digits, more than the 8 GRBL reads"},
      {"huge feed", {}, [](Core c) { return ops::move_to(c, 1e20, 1, 2); },
       "value for placeholder {speed} has 21 integer digits"},
      {"huge power", {}, [](Core c) { return ops::set_power(c, 1e300); },
       "value for placeholder {power} has 301 integer digits"},
      {"huge tool number", {}, [](Core c) { return ops::select_tool(c, std::int64_t{1} << 40); },
       "value for placeholder {tool_number} has 13 integer digits"},
      {"huge jog delta", {}, [](Core c) { return ops::jog(c, 100, {{"x", 1}, {"y", -1e300}}); },
       "delta for axis Y has 301 integer digits, more than the 8 GRBL reads"},
      {"two-line laser_off template", {{"laser_off", "M5\nM9"}}, [](Core c) { return ops::set_power(c, 0.0); },
       "command \"M5\\nM9\" is not one plain line: a line feed at position 2"},
      {"realtime byte in home_all", {{"home_all", "$H?"}}, [](Core c) { return ops::home(c, std::nullopt, "G54"); },
       "command \"$H?\" is not one plain line: the realtime character '?'"},
      {"two-line focus-off waits for nothing", {{"laser_off", "M5\r\n"}},
       [](Core c) { return ops::set_focus_power(c, std::nullopt); }, "command \"M5\\r\\n\" is not one plain line"},
  };
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the dialect of the previous case, so a broken template does not leak into the cases
    // after it, which share this rig.
    rig.core->update_dialect(emberlink::grbl::dialect::GrblDialect::from_map(c.dialect));
    rig.mark();
    auto result = run(c.op(rig.core));
    ASSERT_FALSE(result);
    // The kind is checked as well as the text, because it tells a caller whether its argument was
    // at fault.
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    EXPECT_TRUE(result.error().message.starts_with(c.want)) << result.error().message;
    // Empty even for operations of several lines: the validation has to be finished before the
    // first write, not done line by line.
    EXPECT_TRUE(rig.written().empty());
  }
  // Nothing may sit in the queue either; a refused command left there could still be sent later.
  EXPECT_TRUE(rig.core->pending_commands().empty());
}

TEST(OpsMotion, EachOperationUsesTheDialectItStartedWith) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  // Replaced on a live session, so the operations below must pick the templates up without a
  // reconnect. The dwell and the coordinate system commands are not in the map and keep their
  // defaults. The doubled {axis_letter} shows that a placeholder may be used more than once.
  rig.core->update_dialect(emberlink::grbl::dialect::GrblDialect::from_map(
      {{"move_to", "G0 X{x} Y{y} F{speed}"}, {"laser_on", "M3 S{power:.1f}"}, {"tool_change", "M6 T{tool_number}"},
       {"home_axis", "$H{axis_letter}{axis_letter}"}}));
  // The replaced templates produce lines such as "M6 T7" that the model would refuse, which would
  // end the operation early.
  rig.controller.respond(every_line_accepted);
  ASSERT_TRUE(run(ops::move_to(rig.core, 600, 1, 2)));
  ASSERT_TRUE(run(ops::set_power(rig.core, 12.25)));
  ASSERT_TRUE(run(ops::select_tool(rig.core, 7)));
  ASSERT_TRUE(run(ops::home(rig.core, Strings{"Z"}, "G54")));
  // 12.25 is exact in binary, so the .1f format meets a true tie and rounds to the even digit,
  // 12.2 and not 12.3.
  EXPECT_EQ(rig.written(),
            (Strings{"G0 X1.0 Y2.0 F600\n", "M3 S12.2\n", "M6 T7\n", "$HZZ\n", "G4 P0.01\n", "G55\n", "G54\n"}));
}

TEST(OpsMotion, BeforeConnectTheQueueIsUnavailable) {
  // Includes a setting and an offset write besides the motion operations, since these depend on
  // the same queue.
  const Op cases[] = {
      [](Core c) { return ops::home(c, std::nullopt, "G54"); },
      [](Core c) { return ops::move_to(c, 100, 1, 2); },
      [](Core c) { return ops::jog(c, 100, {{"x", 1}}); },
      [](Core c) { return ops::set_power(c, 10.0); },
      [](Core c) { return ops::set_focus_power(c, std::nullopt); },
      [](Core c) { return ops::select_tool(c, 1); },
      [](Core c) { return ops::write_setting(c, "110", "5000"); },
      [](Core c) { return ops::set_wcs_offset(c, "G54", 1, 2, std::nullopt); },
  };
  // The rig is deliberately not connected, so the session has no command queue yet.
  OpsRig rig;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto result = run(cases[i](rig.core));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), session::SessionError::connection("command queue unavailable"));
  }
  // An empty jog needs no queue.
  EXPECT_TRUE(run(ops::jog(rig.core, 100, {})));
  // Covers the whole life of the rig: neither the failed operations nor the empty jog reached the
  // controller.
  EXPECT_TRUE(rig.controller.writes().empty());
}

// --- laser off in focus mode waits for a running jog ------------------------------------------

OpsRig* jogging_rig(std::unique_ptr<OpsRig>& holder) {
  // The caller's holder owns the rig; the pointer returned is borrowed and valid for as long as
  // the holder keeps it.
  holder = std::make_unique<OpsRig>(quiet_config());
  // Set before connecting, so that the session's first status report already says Jog.
  holder->controller.set_status("<Jog|MPos:0.000,0.000,0.000|FS:500,0>\r\n");
  holder->connect_and_wait();
  // Without this state the focus-off would have nothing to wait for, and the tests below would not
  // exercise the wait.
  EXPECT_EQ(holder->core->state().status, types::DeviceStatus::Jog);
  return holder.get();
}

TEST(OpsMotion, FocusOffWaitsForTheJogToEnd) {
  std::unique_ptr<OpsRig> holder;
  OpsRig& rig = *jogging_rig(holder);
  const auto mark = LogCapture::instance().mark();
  // run() blocks until the operation ends, so it needs a thread of its own while this one plays
  // the controller. Up to the join the checks are EXPECT, not ASSERT: an early return would
  // destroy a joinable thread and terminate the process.
  std::thread caller([&] { EXPECT_TRUE(run(ops::set_focus_power(rig.core, std::nullopt))); });
  // Nothing is written while the controller still jogs.
  EXPECT_FALSE(rig.controller.wait_for_write("M5\n", 1, 300ms));
  EXPECT_TRUE(rig.written().empty());
  // The report that ends the wait is pushed unasked, so the test does not depend on when the
  // session next polls.
  rig.controller.push("<Idle|MPos:1.000,0.000,0.000|FS:0,0>\r\n");
  EXPECT_TRUE(rig.controller.wait_for_write("M5\n"));
  // Joined before the last checks, so that written() is read when the operation is complete, and
  // before the rig it uses goes away.
  caller.join();
  EXPECT_EQ(rig.written(), (Strings{"M5\n"}));
  // The warning belongs to the time-out path; here the wait must have ended through the Idle
  // report. The mark keeps log lines of earlier tests out.
  EXPECT_FALSE(LogCapture::instance().contains(mark, "Timed out waiting for JOG to finish before sending laser-off command."));
}

TEST(OpsMotion, FocusOffGivesUpOnAJogThatNeverEnds) {
  std::unique_ptr<OpsRig> holder;
  OpsRig& rig = *jogging_rig(holder);
  const auto mark = LogCapture::instance().mark();
  const auto start = std::chrono::steady_clock::now();
  // Nobody reports Idle here, so the wait runs out. The operation still succeeds, because the
  // laser must be turned off even when the jog seems never to end. The 20s limit leaves room for
  // the wait of about five.
  ASSERT_TRUE(run(ops::set_focus_power(rig.core, std::nullopt), 20s));
  const auto waited = std::chrono::steady_clock::now() - start;
  // About five seconds: the bound below it is the point, the one above only catches a hang.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 15s);
  EXPECT_EQ(rig.written(), (Strings{"M5\n"}));
  // Compares the full list of levels, so a second warning or one at another level fails the test
  // too.
  EXPECT_EQ(LogCapture::instance().levels(mark, "Timed out waiting for JOG to finish before sending laser-off command."),
            std::vector<emberlink::log::Level>{emberlink::log::Level::Warn});
}

TEST(OpsMotion, WaitForIdleReturnsAtOnceUnlessJogging) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();  // Idle
  const auto start = std::chrono::steady_clock::now();
  // The wait could last 20s, while the check below allows less than 10s. Waiting out the full time
  // on an idle machine would therefore fail, and a slow test machine still has room.
  run(ops::wait_for_idle(rig.core, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
