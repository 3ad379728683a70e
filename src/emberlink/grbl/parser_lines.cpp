// Bracketed information lines: [VER:], [OPT:], [MSG:], [G5x:], [PRB:] and the $G parser state.
#include "grbl/parser.hpp"

#include "grbl/parser_numbers.hpp"
#include "grbl/parser_patterns.hpp"
#include "grbl/parser_text.hpp"

namespace emberlink::grbl::parser {

// For "[VER:1.1f.20170801:LASER]" the second dot splits version "1.1f" from build
// "20170801:LASER". With fewer than two dots the whole remainder is the version and the build
// stays empty.
std::optional<VersionInfo> parse_ver(std::string_view line) {
  constexpr std::string_view prefix = "[VER:";
  if (line.size() <= prefix.size() || !line.starts_with(prefix)) return std::nullopt;
  std::string_view rest = line.substr(prefix.size());
  // Drops every trailing ']' and ':', so a line that ends in ":]" leaves no colon on the build. A
  // line with nothing else after the prefix is refused.
  std::size_t end = rest.find_last_not_of("]:");
  if (end == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, end + 1);

  // grblHAL writes "[VER:1.1f.20170801:LASER]", some builds "[VER:1.1h,name]".
  if (std::size_t comma = rest.find(','); comma != std::string_view::npos) {
    return VersionInfo{std::string(rest.substr(0, comma)), std::nullopt};
  }
  std::size_t dot1 = rest.find('.');
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return VersionInfo{std::string(rest), std::nullopt};
  std::size_t dot3 = rest.find('.', dot2 + 1);
  // A third dot ends the build; whatever follows it is dropped.
  std::string_view build = rest.substr(dot2 + 1, dot3 == std::string_view::npos ? std::string_view::npos : dot3 - dot2 - 1);
  return VersionInfo{std::string(rest.substr(0, dot2)), std::string(build)};
}

std::optional<OptInfo> parse_opt(std::string_view line) {
  re2::StringPiece g[5];
  if (!patterns::search(patterns::grbl_opt_re(), line, g, 5)) return std::nullopt;
  OptInfo info;
  info.flags = std::string(patterns::view(g[1]));
  // The pattern guarantees digits but not their size: a count beyond 64 bits leaves this field
  // empty while the rest of the line still counts.
  info.planner_blocks = parse_i64(patterns::view(g[2]));
  info.rx_buffer_size = parse_i64(patterns::view(g[3]));
  if (g[4].data() != nullptr) info.axes = parse_i64(patterns::view(g[4]));
  return info;
}

// Empty both when the line is no [OPT:] line and when its buffer size does not fit in 64 bits.
std::optional<std::int64_t> parse_opt_info(std::string_view line) {
  auto info = parse_opt(line);
  return info ? info->rx_buffer_size : std::nullopt;
}

std::optional<std::string> parse_opt_flags(std::string_view line) {
  auto info = parse_opt(line);
  if (!info) return std::nullopt;
  return std::move(info->flags);
}

std::optional<std::string> parse_axes_line(std::string_view line) {
  re2::StringPiece g[3];
  if (!patterns::search(patterns::grbl_axs_re(), line, g, 3)) return std::nullopt;
  auto count = parse_i64(patterns::view(g[1]));
  std::string_view letters = patterns::view(g[2]);
  // The letters must agree with the announced count: "[AXS:3:XYZ]" gives "XYZ", "[AXS:4:XYZ]"
  // nothing. The pattern admits no sign, so the cast never sees a negative count.
  if (!count || static_cast<std::size_t>(*count) != letters.size()) return std::nullopt;
  return std::string(letters);
}

bool is_grblhal_line(std::string_view line) {
  return line.starts_with("GrblHAL ") || text::ascii_lower(line) == "[firmware:grblhal]";
}

std::optional<MessageLine> parse_msg(std::string_view line) {
  constexpr std::string_view prefix = "[MSG:";
  if (!line.starts_with(prefix)) return std::nullopt;
  std::string_view rest = line.substr(prefix.size());
  std::size_t end = rest.find_last_not_of(']');
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(0, end + 1);
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;  // "[MSG:Reset to continue]"
  // Only the first colon separates, so "[MSG:ERR: a:b]" gives "ERR" and "a:b".
  return MessageLine{std::string(text::trim(rest.substr(0, colon))), std::string(text::trim(rest.substr(colon + 1)))};
}

namespace {

// The comma-separated numbers of a pattern group, each read whole, or nothing when one does not.
std::optional<std::vector<double>> axis_numbers(std::string_view list) {
  std::vector<double> values;
  values.reserve(kMaxLineAxes);
  while (true) {
    std::size_t comma = list.find(',');
    auto value = parse_f64(list.substr(0, comma));
    // The patterns accept any run of digits, dots and minus signs, so text such as "1-2" or
    // "1.2.3" gets this far. One bad number discards the whole list, because skipping it would
    // shift later values onto the wrong axes.
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (comma == std::string_view::npos) return values;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<WcsOffset> parse_wcs_line(std::string_view line) {
  re2::StringPiece g[3];
  if (!patterns::search(patterns::wcs_re(), line, g, 3)) return std::nullopt;
  auto values = axis_numbers(patterns::view(g[2]));
  if (!values) return std::nullopt;
  // A two-axis offset gets a zero third value, so "[G54:1,2]" yields 1, 2, 0 and callers find at
  // least three entries.
  if (values->size() == 2) values->push_back(0.0);
  return WcsOffset{std::string(patterns::view(g[1])), std::move(*values)};
}

std::optional<ProbeResult> parse_probe_line(std::string_view line) {
  re2::StringPiece g[3];
  if (!patterns::search(patterns::prb_re(), line, g, 3)) return std::nullopt;
  auto position = axis_numbers(patterns::view(g[1]));
  if (!position) return std::nullopt;
  // The pattern takes any single digit here; only 1 counts as success.
  return ProbeResult{std::move(*position), patterns::view(g[2]) == "1"};
}

// The first line that holds a G54..G59 decides; later lines are not read.
std::optional<std::string> parse_grbl_parser_state(std::span<const std::string> response_lines) {
  for (const std::string& line : response_lines) {
    re2::StringPiece g[2];
    // The leading `.*` is greedy, so the group lands on the line's last G54..G59.
    if (patterns::search(patterns::grbl_parser_state_re(), line, g, 2)) return std::string(patterns::view(g[1]));
  }
  return std::nullopt;
}

}  // namespace emberlink::grbl::parser
