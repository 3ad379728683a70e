// Settings, offsets, parser state, unit detection and the probe over a scripted controller:
// the command each writes, what each makes of the answer, the inch flag, and the events.
#include "grbl/session/ops/ops.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ops_rig.hpp"
#include "session_test_view.hpp"

namespace {

using namespace emberlink::testing;
using Strings = std::vector<std::string>;
using Axes = std::vector<double>;  // one value per axis the controller lists

// A controller that answers each query with a fixed text; any other line gets "ok".
void answer(OpsRig& rig, std::map<std::string, std::string> answers) {
  rig.controller.respond([answers = std::move(answers)](const std::string& chunk) -> std::optional<std::string> {
    // The whole written chunk must match, so keys carry the line feed: "$$\n", not "$$".
    auto it = answers.find(chunk);
    if (it == answers.end()) return std::nullopt;
    // An empty text is still an answer and replaces the default "ok" with silence; the time-out
    // rows rely on that.
    return it->second;
  });
}

// Only the $13 line carries a description in parentheses, so a reader that kept it would return
// more than the bare "0" or "1" the tests compare with.
std::string listing(const char* inches) {
  return std::string("$0=10\r\n$1=25\r\n$10=1\r\n$13=") + inches +
         " (report inches, bool)\r\n$100=250.000\r\n$110=500.000\r\nok\r\n";
}

// G28 is given non-zero values on purpose of the comparison: if it slipped into the result, both
// the size and the map would differ.
constexpr const char* kOffsets =
    "[G54:1.000,2.000,0.500]\r\n[G55:-10.000,0.000,3.000]\r\n[G56:0.000,0.000,0.000]\r\n[G57:0.000,0.000,0.000]\r\n"
    "[G58:0.000,0.000,0.000]\r\n[G59:0.000,0.000,0.000]\r\n[G28:5.000,5.000,5.000]\r\n[G30:0.000,0.000,0.000]\r\n"
    "[G92:0.000,0.000,0.000]\r\n[TLO:0.000]\r\n[PRB:0.000,0.000,0.000:0]\r\nok\r\n";

// The settings are read before the offsets because that read stores the flag the offset conversion
// uses. Each row has a rig of its own, so neither the flag nor the events carry over.
TEST(OpsSettings, TheInchFlagDrivesTheOffsetConversion) {
  struct Row {
    const char* inches;
    bool flag;
    Axes g54, g55;
  };
  // The same "$#" text serves both rows: G54's Z of 0.500 becomes 0.5 * 25.4 = 12.7 with the flag
  // set and stays 0.5 without it. 3 * 25.4 is left as a product so that it rounds exactly as the
  // conversion does, since the vectors are compared for equality.
  const Row rows[] = {
      {"1", true, {25.4, 50.8, 12.7}, {-254.0, 0.0, 3 * 25.4}},
      {"0", false, {1.0, 2.0, 0.5}, {-10.0, 0.0, 3.0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.inches);
    OpsRig rig(quiet_config());
    rig.connect_and_wait();
    answer(rig, {{"$$\n", listing(r.inches)}, {"$#\n", kOffsets}});

    auto settings = run(ops::read_settings(rig.core));
    ASSERT_TRUE(settings) << settings.error().display();
    // Keys and values are compared as text, in the order listed: "250.000" keeps its zeros, and
    // $13 loses its description.
    const std::vector<ops::Setting> want_settings = {
        {"0", "10"}, {"1", "25"}, {"10", "1"}, {"13", r.inches}, {"100", "250.000"}, {"110", "500.000"}};
    EXPECT_EQ(*settings, want_settings);
    EXPECT_EQ(internals(rig.core).report_in_inches(), r.flag);

    auto offsets = run(ops::read_wcs_offsets(rig.core));
    ASSERT_TRUE(offsets) << offsets.error().display();
    EXPECT_EQ(offsets->size(), 6u);  // G28, G30, G92, TLO and PRB are not work coordinate systems
    EXPECT_EQ(offsets->at("G54"), r.g54);
    EXPECT_EQ(offsets->at("G55"), r.g55);
    // One read gives one event, and it carries the same converted map as the result.
    ASSERT_EQ(rig.events->wcs_maps().size(), 1u);
    EXPECT_EQ(rig.events->wcs_maps().front(), *offsets);
    // The writers send what they are given, in the controller's own units.
    ASSERT_TRUE(run(ops::set_wcs_offset(rig.core, "G55", 10, 20, std::nullopt)));
    // X10.0 and Y20.0 are expected in both rows: the inch flag affects what is read and never
    // divides what is written here.
    EXPECT_EQ(rig.written(), (Strings{"$$\n", "$#\n", "G10 L2 P2 X10.0 Y20.0\n"}));
  }
}

// grblHAL lists one offset per axis it was built with; each is kept, in its order, and converted.
TEST(OpsSettings, OffsetsOfEveryAxis) {
  constexpr const char* kFiveAxes =
      "[G54:1.000,2.000,0.500,90.000,-1.250]\r\n[G55:0.000,0.000,0.000,0.000,5.000]\r\n[G92:0.000,0.000,0.000,0.000,0.000]\r\n"
      "[TLO:0.000]\r\n[PRB:0.000,0.000,0.000,0.000,0.000:0]\r\nok\r\n";
  for (bool inches : {false, true}) {
    SCOPED_TRACE(inches);
    OpsRig rig(quiet_config());
    rig.connect_and_wait();
    // Set directly, so that the conversion is tested without a "$$" exchange.
    internals(rig.core).set_report_in_inches(inches);
    answer(rig, {{"$#\n", kFiveAxes}});
    // One factor for every axis, the fourth and fifth included: with the flag set, G54's 90.000
    // becomes 2286.
    const double k = inches ? 25.4 : 1.0;
    auto offsets = run(ops::read_wcs_offsets(rig.core));
    ASSERT_TRUE(offsets) << offsets.error().display();
    const session::WcsOffsets want = {{"G54", {1 * k, 2 * k, 0.5 * k, 90 * k, -1.25 * k}}, {"G55", {0, 0, 0, 0, 5 * k}}};
    EXPECT_EQ(*offsets, want);
    EXPECT_EQ(rig.events->wcs_maps(), std::vector<session::WcsOffsets>{want});
  }
}

TEST(OpsSettings, AListingWithoutTheInchSettingClearsTheFlag) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  // Set beforehand so that the clearing can be seen; a flag that was already false would prove
  // nothing.
  internals(rig.core).set_report_in_inches(true);
  answer(rig, {{"$$\n", "$0=10\r\nok\r\n"}});
  auto settings = run(ops::read_settings(rig.core));
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, (std::vector<ops::Setting>{{"0", "10"}}));
  EXPECT_FALSE(internals(rig.core).report_in_inches());
}

// The controller accepted each query and simply listed nothing. That is a success with an empty
// result, unlike the refusals in the next test.
TEST(OpsSettings, AnswersWithoutDataGiveEmptyResults) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  answer(rig, {{"$$\n", "ok\r\n"}, {"$#\n", "ok\r\n"}, {"$G\n", "ok\r\n"}});
  auto settings = run(ops::read_settings(rig.core));
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->empty());
  auto offsets = run(ops::read_wcs_offsets(rig.core));
  ASSERT_TRUE(offsets);
  EXPECT_TRUE(offsets->empty());
  auto parser_state = run(ops::read_parser_state(rig.core));
  ASSERT_TRUE(parser_state);
  // Two layers: the result itself succeeded, and the optional inside it holds no system.
  EXPECT_FALSE(*parser_state);
  // wcs_updated is delivered for an empty map too.
  auto maps = rig.events->wcs_maps();
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_TRUE(maps[0].empty());
}

// A refused query is no answer: a backup made from it must not look like an empty machine, and
// a refused listing says nothing about $13.
TEST(OpsSettings, RefusedReadsFail) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  // A listing without $13 would clear this flag, so its staying true shows that the refusal was
  // not taken for an empty listing.
  internals(rig.core).set_report_in_inches(true);
  answer(rig, {{"$$\n", "error:8\r\n"}, {"$#\n", "error:8\r\n"}, {"$G\n", "error:9\r\n"}});
  // Builds the expected error from the command without its line feed and the error code with its
  // text.
  const auto refused = [](const char* command, const char* error) {
    return session::SessionError::device(std::string("\"") + command + "\" was refused with " + error);
  };
  auto settings = run(ops::read_settings(rig.core));
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), refused("$$", "error:8 (Machine Busy)"));
  EXPECT_TRUE(internals(rig.core).report_in_inches());
  auto offsets = run(ops::read_wcs_offsets(rig.core));
  ASSERT_FALSE(offsets);
  EXPECT_EQ(offsets.error(), refused("$#", "error:8 (Machine Busy)"));
  // No event either, so a listener is not told that the offsets are gone; compare the accepted
  // empty answer, which does send one.
  EXPECT_TRUE(rig.events->wcs_maps().empty());
  auto parser_state = run(ops::read_parser_state(rig.core));
  ASSERT_FALSE(parser_state);
  EXPECT_EQ(parser_state.error(), refused("$G", "error:9 (Commands Locked)"));
  // The receive path still stores the first error, as for any refused line.
  ASSERT_TRUE(rig.core->state().error);
  // "$G" was refused last, with code 9, yet 8 remains: a later error does not replace the stored
  // one.
  EXPECT_EQ(rig.core->state().error->code, 8);
}

// Writing $13 changes the units of every report from the controller's "ok" on, as a listing
// that shows it would.
TEST(OpsSettings, WritingTheInchSettingSetsTheFlag) {
  // The flag before the write is chosen so that a wrong outcome shows: it is the opposite of the
  // expected one where the write must change it, and the opposite of the written value where it
  // must not.
  struct Row {
    const char* key;
    const char* value;
    bool before;
    const char* reply;  // to the write
    bool after;
  };
  // " 13" with its space still counts as setting 13, while "130" and "1" do not, so the key is
  // compared whole after trimming. 1.5 counts as 1 and sets the flag; 0.5 counts as 0 and clears
  // it.
  const Row rows[] = {
      {"13", "0", true, "ok\r\n", false},
      {"13", "1", false, "ok\r\n", true},
      {" 13", " 1.5", false, "ok\r\n", true},
      {"13", "0.5", true, "ok\r\n", false},  // GRBL truncates the value to an integer
      {"13", "0", true, "error:8\r\n", true},
      {"130", "0", true, "ok\r\n", true},
      {"1", "0", true, "ok\r\n", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.key) + "=" + r.value + " " + r.reply);
    OpsRig rig(quiet_config());
    rig.connect_and_wait();
    internals(rig.core).set_report_in_inches(r.before);
    // The key is built with the row's spaces, giving "$ 13= 1.5\n", since the lookup needs the
    // text exactly as it is sent.
    answer(rig, {{std::string("$") + r.key + "=" + r.value + "\n", r.reply}});
    auto result = run(ops::write_setting(rig.core, r.key, r.value));
    EXPECT_EQ(static_cast<bool>(result), std::string(r.reply) == "ok\r\n");
    EXPECT_EQ(internals(rig.core).report_in_inches(), r.after);
  }

  // The machine at X10 Y5 reads as X10 Y5 once $13=0 is written, not as 254, 127.
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  // Only "$$" has a fixed answer here; the "$13=0" write below gets the default "ok", and that is
  // what clears the flag.
  answer(rig, {{"$$\n", listing("1")}});
  ASSERT_TRUE(run(ops::read_settings(rig.core)));
  ASSERT_TRUE(run(ops::write_setting(rig.core, "13", "0")));
  rig.controller.push("<Idle|MPos:10.000,5.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>\r\n");
  // The pushed report is handled on the receive path, so the position has to be waited for. Once X
  // is there, Y from the same report can be checked directly.
  ASSERT_TRUE(eventually([&] { return rig.core->state().machine_pos[0] == std::optional<double>(10.0); }))
      << rig.core->state().machine_pos[0].value_or(-1);
  EXPECT_EQ(rig.core->state().machine_pos[1], std::optional<double>(5.0));
}

TEST(OpsSettings, ParserStateNamesTheActiveSystem) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  // The system is one word among many modal codes, so it must be picked out by what it is and not
  // by a fixed meaning of "the first G word".
  answer(rig, {{"$G\n", "[GC:G0 G55 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\nok\r\n"}});
  auto parser_state = run(ops::read_parser_state(rig.core));
  ASSERT_TRUE(parser_state);
  EXPECT_EQ(*parser_state, std::optional<std::string>("G55"));
  EXPECT_EQ(rig.written(), Strings{"$G\n"});
}

TEST(OpsSettings, WritersSendTheirTextsUnchanged) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  // The odd spaces belong to the test: key " 1" and value "x " must reach the controller
  // untrimmed.
  answer(rig, {{"$ 1=x \n", "ok\r\n"}});  // the model would refuse the value
  ASSERT_TRUE(run(ops::write_setting(rig.core, "110", "5000")));
  ASSERT_TRUE(run(ops::write_setting(rig.core, " 1", "x ")));
  ASSERT_TRUE(run(ops::set_wcs_offset(rig.core, "G54", 1.5, 0, 3)));
  // G59 is slot 6. Whole numbers get one decimal, so 2 goes out as "2.0", and negative zero keeps
  // its sign as "Z-0.0".
  ASSERT_TRUE(run(ops::set_wcs_offset(rig.core, "G59", -0.125, 2, -0.0)));
  EXPECT_EQ(rig.written(),
            (Strings{"$110=5000\n", "$ 1=x \n", "G10 L2 P1 X1.5 Y0.0 Z3.0\n", "G10 L2 P6 X-0.125 Y2.0 Z-0.0\n"}));
}

TEST(OpsSettings, WriterRefusalsSendNothing) {
  struct Row {
    const char* name;
    // A function instead of a ready task, so that the table can be written before the rig exists
    // and each operation starts inside its own trace.
    std::function<ops::Task(ops::Core)> op;
    std::string want;
    // Most rows leave this out and get Other; the rows about length name Argument.
    session::SessionError::Kind kind = session::SessionError::Kind::Other;
  };
  constexpr auto kArgument = session::SessionError::Kind::Argument;
  // Being constexpr, it can be used in the lambdas below without a capture.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // The lengths count the whole command: "$32=" plus 1048576 digits is 1048580, "$", 80 digits,
  // "=" and "1" make 83, and "$N=" plus 77 characters is 80, one over the limit of 79. 1e300
  // written out has 301 integer digits.
  const Row rows[] = {
      {"G53", [](ops::Core c) { return ops::set_wcs_offset(c, "G53", 0, 0, 0.0); }, "Invalid WCS slot: G53"},
      {"lower case", [](ops::Core c) { return ops::set_wcs_offset(c, "g54", 0, 0, 0.0); }, "Invalid WCS slot: g54"},
      {"NaN offset", [](ops::Core c) { return ops::set_wcs_offset(c, "G54", nan, 0, std::nullopt); },
       "value for placeholder {x} is NaN, not a finite number"},
      {"line break in a key", [](ops::Core c) { return ops::write_setting(c, "1\n$2", "3"); },
       "key is not plain command text: a line feed at position 1"},
      {"reset in a value", [](ops::Core c) { return ops::write_setting(c, "1", "3\x18"); },
       "value is not plain command text: the control byte 0x18 (soft reset) at position 1"},
      {"a megabyte value", [](ops::Core c) { return ops::write_setting(c, "32", std::string(1 << 20, '1')); },
       "argument 'value': the command would keep 1048580 characters, more than the 79 of a GRBL line", kArgument},
      {"a long key", [](ops::Core c) { return ops::write_setting(c, std::string(80, '1'), "1"); },
       "argument 'key': the command would keep 83 characters", kArgument},
      {"one past the line", [](ops::Core c) { return ops::write_setting(c, "N", std::string(77, 'x')); },
       "argument 'value': the command would keep 80 characters", kArgument},
      {"huge offset", [](ops::Core c) { return ops::set_wcs_offset(c, "G54", 1e300, 0, std::nullopt); },
       "value for placeholder {x} has 301 integer digits, more than the 8 GRBL reads"},
      {"huge z", [](ops::Core c) { return ops::set_wcs_offset(c, "G54", 0, 0, -1e300); },
       "value for placeholder {z} has 301 integer digits"},
  };
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto result = run(r.op(rig.core));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, r.kind) << result.error().message;
    // Compared as a prefix, because several rows give only the start of the message.
    EXPECT_TRUE(result.error().message.starts_with(r.want)) << result.error().message;
  }
  // All rows share the rig, so this single check covers every refusal above.
  EXPECT_TRUE(rig.written().empty());
}

// Without z the offset's Z is never touched, whatever the template's format for it; a template
// whose Z cannot be dropped as a word sends nothing.
TEST(OpsSettings, AnOffsetWithoutZLeavesZAlone) {
  struct Row {
    const char* tmpl;
    std::optional<std::string> want;  // nothing: refused
  };
  // The word goes together with one space, at the end in the first row and in the middle in the
  // second, so no double space stays behind. In the third row {z:.3f} has no Z letter attached, so
  // there is no whole word to drop.
  const Row rows[] = {
      {"G10 L2 P{p_num} X{x:.3f} Y{y:.3f} Z{z:.3f}", "G10 L2 P2 X1.000 Y2.000\n"},
      {"G10 L20 P{p_num} Z{z:.4f} X{x} Y{y}", "G10 L20 P2 X1.0 Y2.0\n"},
      {"G10 L2 P{p_num} X{x} Y{y} {z:.3f}", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tmpl);
    OpsRig rig(quiet_config());
    rig.connect_and_wait();
    rig.core->update_dialect(emberlink::grbl::dialect::GrblDialect::from_map({{"set_wcs_offset", r.tmpl}}));
    auto result = run(ops::set_wcs_offset(rig.core, "G55", 1, 2, std::nullopt));
    if (r.want) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(rig.written(), Strings{*r.want});
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, session::SessionError::Kind::Other);
      EXPECT_TRUE(result.error().message.starts_with("cannot leave Z alone")) << result.error().message;
      EXPECT_TRUE(rig.written().empty());
    }
  }
}

// The result is an optional and not an error, so a failure shows only as no value plus a log line.
TEST(OpsSettings, UnitDetectionNeverFails) {
  struct Row {
    std::string reply;  // empty: no answer at all
    std::optional<ops::UnitSystem> want;
    bool flag_after;  // the flag starts out true
  };
  const Row rows[] = {
      {listing("1"), ops::UnitSystem::Imperial, true},
      {listing("0"), ops::UnitSystem::Metric, false},
      {"$0=10\r\nok\r\n", std::nullopt, false},
      {"", std::nullopt, true},  // a time-out leaves the flag alone
      {"error:8\r\n", std::nullopt, true},  // and so does a refusal
  };
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply);
    // The rig is shared and some rows clear the flag, so it is set again for each one.
    internals(rig.core).set_report_in_inches(true);
    answer(rig, {{"$$\n", r.reply}});
    // The mark limits the log search to this row; without it, the time-out logged by one row would
    // be found again in the next.
    const auto mark = LogCapture::instance().mark();
    EXPECT_EQ(run(ops::detect_unit_system(rig.core)), r.want);
    EXPECT_EQ(internals(rig.core).report_in_inches(), r.flag_after);
    // Checked in both directions: the line must be there for the silent row and absent for all
    // others, including the listing that merely lacks $13.
    EXPECT_EQ(LogCapture::instance().contains(mark, "Unit system detection failed: operation timed out"),
              r.reply.empty());
    EXPECT_EQ(LogCapture::instance().contains(
                  mark, "Unit system detection failed: \"$$\" was refused with error:8 (Machine Busy)"),
              r.reply.starts_with("error"));
  }
}

TEST(OpsSettings, BeforeConnectTheReadersFail) {
  OpsRig rig;
  const auto closed = session::SessionError::connection(session::kNotConnected);
  EXPECT_EQ(run(ops::read_settings(rig.core)).error(), closed);
  EXPECT_EQ(run(ops::read_wcs_offsets(rig.core)).error(), closed);
  EXPECT_EQ(run(ops::read_parser_state(rig.core)).error(), closed);
  const auto mark = LogCapture::instance().mark();
  EXPECT_EQ(run(ops::detect_unit_system(rig.core)), std::nullopt);
  // Exactly one matching entry, at Warn level.
  EXPECT_EQ(LogCapture::instance().levels(mark, "Unit system detection failed: Serial transport not connected"),
            std::vector<emberlink::log::Level>{emberlink::log::Level::Warn});
  auto probe = run(ops::run_probe_cycle(rig.core, "z", -10, 100));
  // The probe differs from the readers: without a connection it still succeeds with no position,
  // and its report reads as a time-out.
  ASSERT_TRUE(probe);
  EXPECT_FALSE(*probe);
  EXPECT_EQ(rig.events->probe_texts(), (Strings{"Probing Z...", "Probe failed: Timed out"}));
  EXPECT_TRUE(rig.events->wcs_maps().empty());
  EXPECT_TRUE(rig.controller.writes().empty());
}

// --- probe --------------------------------------------------------------------------------------

TEST(OpsProbe, OutcomesAndTheirReports) {
  struct Row {
    const char* name;
    std::string reply;  // empty: no answer within command_timeout
    bool inches;
    // No value means no contact was reported. The operation itself counts as a success in every
    // row, even after an error answer or a time-out.
    std::optional<Axes> want;
    const char* report;
  };
  // Report texts print whole numbers without decimals and others in full, so -3 * 25.4 appears as
  // -76.19999999999999, its value in double arithmetic. In "first success wins" the line ending in
  // ":0" is skipped and the second contact at 9, 9, 9 is ignored.
  const Row rows[] = {
      {"triggered", "[PRB:0.000,0.000,-4.250:1]\r\nok\r\n", false, Axes{0, 0, -4.25},
       "Probe triggered at (0, 0, -4.25)"},
      {"triggered, inches", "[PRB:1.000,2.500,-3.000:1]\r\nok\r\n", true, Axes{25.4, 2.5 * 25.4, -3 * 25.4},
       "Probe triggered at (25.4, 63.5, -76.19999999999999)"},
      {"first success wins", "[PRB:0.000,0.000,-1.000:0]\r\n[PRB:1.000,2.000,-3.000:1]\r\n[PRB:9.000,9.000,9.000:1]\r\nok\r\n",
       false, Axes{1, 2, -3}, "Probe triggered at (1, 2, -3)"},
      {"no contact", "[PRB:0.000,0.000,-10.000:0]\r\nok\r\n", false, std::nullopt, "Probe failed"},
      {"no probe line", "ok\r\n", false, std::nullopt, "Probe failed"},
      {"error answer", "error:9\r\n", false, std::nullopt, "Probe failed"},
      {"time-out", "", false, std::nullopt, "Probe failed: Timed out"},
      // grblHAL built with five axes reports them all, each one converted.
      {"five axes, inches", "[PRB:1.000,2.000,-3.000,90.000,0.500:1]\r\nok\r\n", true,
       Axes{25.4, 50.8, -3 * 25.4, 90 * 25.4, 0.5 * 25.4}, "Probe triggered at (25.4, 50.8, -76.19999999999999, 2286, 12.7)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OpsRig rig(quiet_config());
    rig.connect_and_wait();
    internals(rig.core).set_report_in_inches(r.inches);
    answer(rig, {{"G38.2 Z-10.0 F100\n", r.reply}});
    auto result = run(ops::run_probe_cycle(rig.core, "z", -10, 100));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, r.want);
    EXPECT_EQ(rig.events->probe_texts(), (Strings{"Probing Z...", r.report}));
    // The inch rows send the same text: travel and feed are passed on without conversion.
    EXPECT_EQ(rig.written(), Strings{"G38.2 Z-10.0 F100\n"});
  }
}

TEST(OpsProbe, ACommandThatCannotBeBuiltReportsNothing) {
  struct Row {
    std::map<std::string, std::string> dialect;
    std::string axis;
    double travel;
    std::string want;
  };
  // An empty map leaves the default template in place, so those rows fail on their arguments and
  // the others on the template. The line break in the second row comes back escaped, which keeps
  // the message on one line.
  const Row rows[] = {
      {{{"probe_cycle", "G38.2 {axis}{max_travel}"}}, "z", -10, "no value for placeholder {axis}"},
      {{}, "z\nG0 Z5", -10, "argument 'axis_letter': \"z\\nG0 Z5\" is not an axis"},
      {{}, "\xC4\xB1", -10, "argument 'axis_letter': "},  // a dotless i is upper-cased to I, not an axis
      {{}, "Z F5000 G38.3 Z", -10, "argument 'axis_letter': \"Z F5000 G38.3 Z\" is not an axis"},
      {{}, "z", -1e300, "value for placeholder {max_travel} has 301 integer digits"},
      {{}, "z", std::numeric_limits<double>::quiet_NaN(), "value for placeholder {max_travel} is NaN"},
      {{{"probe_cycle", "G38.2 {axis_letter}{max_travel} F{feed_rate}!"}}, "z", -10,
       "command \"G38.2 Z-10.0 F100!\" is not one plain line"},
  };
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    // Replaces the dialect for each row, so a broken template does not reach the rows after it.
    rig.core->update_dialect(emberlink::grbl::dialect::GrblDialect::from_map(r.dialect));
    auto result = run(ops::run_probe_cycle(rig.core, r.axis, r.travel, 100));
    ASSERT_FALSE(result);
    // The expected kind is derived from the message: texts that begin with "argument" go with
    // Argument, the rest with Other.
    EXPECT_EQ(result.error().kind, r.want.starts_with("argument") ? session::SessionError::Kind::Argument
                                                                  : session::SessionError::Kind::Other);
    EXPECT_TRUE(result.error().message.starts_with(r.want)) << result.error().message;
  }
  // "Probing Z..." must not appear either: the command is built before anything is announced.
  EXPECT_TRUE(rig.events->probe_texts().empty());
  EXPECT_TRUE(rig.written().empty());
}

TEST(OpsProbe, TheAxisIsUpperCased) {
  OpsRig rig(quiet_config());
  rig.connect_and_wait();
  // Only the upper-case text is listed, and the reply has no probe line, so the cycle ends without
  // a contact.
  answer(rig, {{"G38.2 W2.5 F100.5\n", "ok\r\n"}});
  // A feed of 100.5 keeps its fraction.
  ASSERT_TRUE(run(ops::run_probe_cycle(rig.core, "w", 2.5, 100.5)));
  EXPECT_EQ(rig.written(), Strings{"G38.2 W2.5 F100.5\n"});
  // Only the first text matters here; the outcome report that follows is covered by the table
  // above.
  EXPECT_EQ(rig.events->probe_texts().front(), "Probing W...");
}

}  // namespace
