// Resuming a program from one of its lines: the preamble that puts the machine where the
// uninterrupted run would be at that line (modal state restored, position reached safely), and
// the program from that line on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "compat/expected.hpp"
#include "grbl/types.hpp"

namespace emberlink::grbl::resume {

struct ResumePlan {
  std::string preamble;  // lines, each ended by "\n"
  std::string rest;      // the program's own text from the line on
};

// Seconds the spindle gets to come up to speed before the tool goes down.
inline constexpr double kSpinUpSeconds = 3.0;

// `line` is a 0-based job line (blank lines count, as the sender numbers them). The lines before
// it are read as `firmware` takes them (a line its line buffer cannot hold is refused and left no
// trace). Refuses, naming the line and the reason, where no safe resume can be computed.
emberlink::expected<ResumePlan, std::string> resume_program(std::string_view gcode, std::int64_t line,
                                                            types::FirmwareKind firmware = types::FirmwareKind::Grbl);

}  // namespace emberlink::grbl::resume
