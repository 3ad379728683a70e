// G-code line helpers of job streaming. Part of `emberlink::grbl::parser` (see parser.hpp).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emberlink::grbl::parser {

// Removes "(...)" comments (not nested; an unclosed '(' stays), then everything from the
// first ';', then surrounding whitespace. A ';' inside parentheses does not cut the line.
std::string strip_gcode_comments(std::string_view line);

struct SplitCommands {
  std::vector<std::string> gcode;     // every other line, in order
  std::vector<std::string> realtime;  // lines that are exactly "?", "~" or "!", in order
};

// Realtime characters bypass the controller's line buffer, so they must not be sent as lines.
SplitCommands split_realtime_commands(std::vector<std::string> lines);

}  // namespace emberlink::grbl::parser
