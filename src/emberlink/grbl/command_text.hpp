// The rule for text that the host sends to the controller as one command line.
//
// GRBL reads certain bytes out of the stream before its line parser sees them: "?", "!" and
// "~" (status, hold, resume), 0x18 (soft reset) and, in GRBL 1.1, the bytes 0x80 to 0xFF
// (overrides, spindle and coolant toggles); grblHAL takes several other control bytes the
// same way. A line break inside a command makes two lines and two answers. Any of these in
// a command line would act on the machine or upset the answer accounting, so a command line
// holds only printable ASCII and tabs (which GRBL skips).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "compat/expected.hpp"
#include "grbl/types.hpp"

namespace emberlink::grbl::command_text {

// Why `line` (without its terminator) is not one plain GRBL line, or nothing when it is.
// The reason names the first offending byte and its position.
std::optional<std::string> line_fault(std::string_view line);

// Drops one trailing "\n", "\r" or "\r\n" (the write paths add their own terminator) and
// checks the rest with `line_fault`. Returns the line without terminator, or the reason.
emberlink::expected<std::string_view, std::string> single_line(std::string_view text);

// The check of a command that an application hands to execute_command or
// execute_interactive_command: the line without terminator, or the whole refusal, which says
// where realtime actions went (they are not lines), or that the line keeps more characters than
// kGrblLineLimit.
// With `kind` GrblHal the count and limit are grblHAL's (grblhal_kept_length, kGrblHalLineLimit).
emberlink::expected<std::string, std::string> command_line(std::string_view text,
                                                           types::FirmwareKind kind = types::FirmwareKind::Grbl);

// GRBL 1.1 keeps at most 79 characters of a line (its line buffer is 80 with the terminator) and
// answers error:11 for the rest. grblHAL's line buffer is larger; callers that know the
// controller's own limit pass it instead.
inline constexpr std::size_t kGrblLineLimit = 79;

// The number of characters of `line` (without terminator) that GRBL's line reader keeps: it
// drops spaces and control characters (every byte up to ' '), '/' (block delete), and comments
// in parentheses or after ';', exactly as the firmware does while it reads, so a line is refused
// for length only where the controller would refuse it.
std::size_t kept_length(std::string_view line);

// grblHAL's line buffer keeps 256 characters, and it counts every character it stores: spaces
// and comments too; only leading spaces and control characters are dropped as it reads.
inline constexpr std::size_t kGrblHalLineLimit = 256;
std::size_t grblhal_kept_length(std::string_view line);

// How one controller takes a line: the characters it keeps of it (its own count) and how many
// its line buffer holds. Every length check of a line for a known controller goes through
// this, so the command path, job lines and machine operations refuse the same lines.
struct LineRule {
  types::FirmwareKind kind = types::FirmwareKind::Grbl;
  std::size_t limit = kGrblLineLimit;
  std::size_t kept(std::string_view line) const {
    return kind == types::FirmwareKind::GrblHal ? grblhal_kept_length(line) : kept_length(line);
  }
  bool fits(std::string_view line) const { return kept(line) <= limit; }
};
// The rule of `kind` with that firmware's own line buffer.
constexpr LineRule line_rule(types::FirmwareKind kind) {
  return {kind, kind == types::FirmwareKind::GrblHal ? kGrblHalLineLimit : kGrblLineLimit};
}

}  // namespace emberlink::grbl::command_text
