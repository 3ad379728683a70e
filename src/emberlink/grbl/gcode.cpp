/*
 * Cuts comments from single G-code lines and sorts a list into realtime and ordinary commands.
 * Neither function calls the other, and the sort compares whole lines: "? " with its blank goes to
 * the G-code list unless it was stripped first.
 */
#include "grbl/gcode.hpp"

#include "grbl/parser_patterns.hpp"
#include "grbl/parser_text.hpp"

namespace emberlink::grbl::parser {
namespace {

bool is_realtime(std::string_view line) {
  return line.size() == 1 && (line[0] == '?' || line[0] == '~' || line[0] == '!');
}

}  // namespace

std::string strip_gcode_comments(std::string_view line) {
  std::string out(line);
  // Parentheses first: "(a;b) G0" is a command, not a comment.
  if (out.find('(') != std::string::npos) RE2::GlobalReplace(&out, patterns::gcode_comment_re(), "");
  if (std::size_t semicolon = out.find(';'); semicolon != std::string::npos) out.resize(semicolon);
  std::string_view trimmed = text::trim(out);
  // Equal sizes mean nothing was trimmed, so the buffer is returned without another copy.
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

SplitCommands split_realtime_commands(std::vector<std::string> lines) {
  SplitCommands split;
  for (std::string& line : lines) {
    (is_realtime(line) ? split.realtime : split.gcode).push_back(std::move(line));
  }
  return split;
}

}  // namespace emberlink::grbl::parser
