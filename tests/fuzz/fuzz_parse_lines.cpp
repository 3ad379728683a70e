// The line parsers on any text: one line as is, and the input split into lines for the list
// functions. Results are checked against what their contracts promise.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "grbl/errors.hpp"
#include "grbl/parser.hpp"

namespace parser = emberlink::grbl::parser;
namespace errors = emberlink::grbl::errors;

namespace {

// Traps instead of using assert, so a broken promise still stops the run when NDEBUG is defined.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The range from tab to carriage return also takes in newline, vertical tab and form feed. Plain
// comparisons accept negative char values, for which std::isspace is undefined.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Keeps empty pieces, so n newlines give n + 1 lines: "a\n" becomes "a" and "", and empty input
// becomes one empty line. A carriage return before the newline stays in its line.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = s.find('\n', pos);
    lines.emplace_back(s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// Accepts exactly G54 to G59; the size test comes first, so the indexing stays in bounds and a
// longer name such as G59.1 fails.
bool is_wcs_name(std::string_view s) { return s.size() == 3 && s[0] == 'G' && s[1] == '5' && s[2] >= '4' && s[2] <= '9'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view is not null-terminated and may hold newlines or zero bytes, so the single-line
  // parsers meet those too.
  std::string_view line(reinterpret_cast<const char*>(data), size);

  if (auto ver = parser::parse_ver(line)) {
    check(line.starts_with("[VER:"));
    check(ver->version.size() < line.size());
  }
  // The two readers must agree: whenever the buffer size can be read, the flags can be as well.
  if (auto opt = parser::parse_opt_info(line)) check(*opt >= 0 && parser::parse_opt_flags(line).has_value());
  if (auto flags = parser::parse_opt_flags(line)) {
    check(!flags->empty());
    for (char c : *flags) check(c >= 'A' && c <= 'Z');
  }
  if (auto msg = parser::parse_msg(line)) {
    check(line.starts_with("[MSG:"));
    check(msg->key.find(':') == std::string::npos);
  }
  const auto axis_count = [](std::size_t n) { return n >= 3 && n <= parser::kMaxLineAxes; };
  if (auto wcs = parser::parse_wcs_line(line)) check(is_wcs_name(wcs->slot) && axis_count(wcs->values.size()));
  if (auto probe = parser::parse_probe_line(line)) check(axis_count(probe->position.size()));
  if (auto p = parser::gcode_to_p_number(line)) check(*p >= 1 && *p <= 6);

  std::string stripped = parser::strip_gcode_comments(line);
  check(stripped.find(';') == std::string::npos);
  check(stripped.empty() || (!is_space(stripped.front()) && !is_space(stripped.back())));
  check(stripped.size() <= line.size());

  auto e = errors::error_code_to_device_error(line);
  auto a = errors::alarm_code_to_device_error(line);
  check(!e.title.empty() && !a.title.empty());
  const auto hal = emberlink::grbl::types::FirmwareKind::GrblHal;
  auto he = errors::error_code_to_device_error(line, hal);
  auto ha = errors::alarm_code_to_device_error(line, hal);
  check(!he.title.empty() && errors::is_alarm(ha) && !errors::is_alarm(he));
  // Compares optionals, so a size missing from one result must be missing from the other.
  if (auto opt = parser::parse_opt(line)) check(!opt->flags.empty() && parser::parse_opt_info(line) == opt->rx_buffer_size);
  if (auto axes = parser::parse_axes_line(line)) check(!axes->empty() && axes->size() <= 9);

  // Eight or more bytes supply the raw bits of the double, NaN and infinities included, and the
  // rest is the text. Shorter input keeps 1.1 and is passed whole. The result is ignored; the call
  // only has to return.
  double version = 1.1;
  if (size >= 8) std::memcpy(&version, data, sizeof version);
  parser::version_supports_single_axis_homing(version, line.substr(size >= 8 ? 8 : 0));

  std::vector<std::string> lines = split(line);
  if (auto wcs = parser::parse_grbl_parser_state(lines)) check(is_wcs_name(*wcs));
  // The parity of the size picks the flag, which reaches both settings without using up input
  // bytes.
  if (auto info = parser::firmware_from_build_info(lines, size % 2 == 1)) check(!info->axes.empty());
  // Input without any '[' must still yield a name that is not empty.
  check(!parser::extract_device_name(lines).empty() || line.find("[") != std::string_view::npos);

  auto pairs = parser::parse_setting_pairs(lines);
  auto settings = parser::parse_grbl_settings(lines);
  check(settings.size() <= pairs.size());
  auto unit = parser::detect_unit_system_from_settings(lines);
  // With no unit found, the report must count as not in inches.
  check(parser::is_report_in_inches(lines) == unit.value_or(false));
  check(unit.has_value() == (settings.count("13") == 1));

  // Counted before the move below, after which the contents of lines are unspecified.
  std::size_t count = lines.size();
  auto parts = parser::split_realtime_commands(std::move(lines));
  // The totals must match, so no line may be dropped or added by the split.
  check(parts.gcode.size() + parts.realtime.size() == count);
  for (const auto& r : parts.realtime) check(r == "?" || r == "~" || r == "!");
  return 0;
}
