// Cost of the parsers on the receive path: a status report arrives every poll interval per
// session, and every line of a job is comment-stripped before it is sent.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "grbl/dialect.hpp"
#include "grbl/parser.hpp"

namespace parser = emberlink::grbl::parser;
namespace dialect = emberlink::grbl::dialect;
namespace types = emberlink::grbl::types;

namespace {

// Shared by the typical and the inches benchmark, so changing this text shifts both figures
// together.
constexpr const char* kTypicalReport = "<Run|MPos:12.345,-67.890,3.000|FS:1500,8000|Bf:15,128|WCO:1.000,2.000,0.500>";

// Parses an idle report on top of a default state to get a base that has already seen a WCO field.
// Callers build it before their timed loop, so this parse is not measured.
types::DeviceState previous_state() {
  return parser::parse_state("<Idle|MPos:0,0,0|FS:0,0|WCO:1.000,2.000,0.500>", {}, false);
}

// The base is const and each result is discarded, so every iteration parses against the same
// earlier state instead of the one just produced.
void BM_ParseStateTypical(benchmark::State& st) {
  const types::DeviceState base = previous_state();
  for (auto _ : st) benchmark::DoNotOptimize(parser::parse_state(kTypicalReport, base, false));
}
BENCHMARK(BM_ParseStateTypical);

// The report has no WCO or Bf field, so the only WCO here is the one in the base's own report.
void BM_ParseStateShortIdle(benchmark::State& st) {
  const types::DeviceState base = previous_state();
  for (auto _ : st) benchmark::DoNotOptimize(parser::parse_state("<Idle|WPos:0.000,0.000,0.000|FS:0,0>", base, false));
}
BENCHMARK(BM_ParseStateShortIdle);

// Same text and base as the typical case with only the last argument flipped, so the two timings
// differ by what that flag costs.
void BM_ParseStateInches(benchmark::State& st) {
  const types::DeviceState base = previous_state();
  for (auto _ : st) benchmark::DoNotOptimize(parser::parse_state(kTypicalReport, base, true));
}
BENCHMARK(BM_ParseStateInches);

// Fields the exact readers do not take, so every one goes through an RE2 search.
void BM_ParseStateIrregular(benchmark::State& st) {
  const types::DeviceState base = previous_state();
  for (auto _ : st) {
    // The numbers equal those of the typical report, so the two runs differ in field layout, not
    // in values.
    benchmark::DoNotOptimize(
        parser::parse_state("<Run|MPos:?:12.345,-67.890,3.000|FS:?,FS:1500,8000|Bf:?,Bf:15,128|WCO:?:1,2,0.5>", base, false));
  }
}
BENCHMARK(BM_ParseStateIrregular);

void BM_StripGcodeComments(benchmark::State& st) {
  // Has both a parenthesised and a semicolon comment; the string is built outside the loop, so its
  // allocation is not timed.
  const std::string line = "G1 X10.000 Y-2.500 F1500 (cut outer contour) ; pass 2";
  for (auto _ : st) benchmark::DoNotOptimize(parser::strip_gcode_comments(line));
}
BENCHMARK(BM_StripGcodeComments);

// The same command with no comment in it, as the baseline for the case above.
void BM_StripGcodeCommentsPlain(benchmark::State& st) {
  const std::string line = "G1 X10.000 Y-2.500 F1500";
  for (auto _ : st) benchmark::DoNotOptimize(parser::strip_gcode_comments(line));
}
BENCHMARK(BM_StripGcodeCommentsPlain);

void BM_IsGrblOutput(benchmark::State& st) {
  const std::string banner = "\r\n\x00\xff\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n";
  for (auto _ : st) benchmark::DoNotOptimize(parser::is_grbl_output(std::string_view(banner)));
}
BENCHMARK(BM_IsGrblOutput);

// The argument list is built inside the loop, so its construction counts along with the
// formatting.
void BM_FormatMoveTo(benchmark::State& st) {
  const dialect::GrblDialect d;
  for (auto _ : st) {
    benchmark::DoNotOptimize(dialect::format_template(
        d.move_to, {{"speed", dialect::Arg::Number(1500)}, {"x", dialect::Arg::Float(10.25)}, {"y", dialect::Arg::Float(-3)}}));
  }
}
BENCHMARK(BM_FormatMoveTo);

}  // namespace
