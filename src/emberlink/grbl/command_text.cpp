#include "grbl/command_text.hpp"

#include <fmt/format.h>

namespace emberlink::grbl::command_text {
namespace {

// The byte as a reader would look for it in their text: a printable character quoted, any
// other byte in hex.
std::string describe(unsigned char byte) {
  switch (byte) {
    case '\n': return "a line feed";
    case '\r': return "a carriage return";
    case '?': return "the realtime character '?' (status report)";
    case '!': return "the realtime character '!' (feed hold)";
    case '~': return "the realtime character '~' (cycle start)";
    case 0x18: return "the control byte 0x18 (soft reset)";
    default: break;
  }
  if (byte >= 0x80) return fmt::format("the non-ASCII byte 0x{:02X}", byte);
  return fmt::format("the control byte 0x{:02X}", byte);
}

bool allowed(unsigned char byte) {
  if (byte == '\t') return true;
  if (byte < 0x20 || byte >= 0x7F) return false;  // control bytes, DEL and everything non-ASCII
  return byte != '?' && byte != '!' && byte != '~';
}

}  // namespace

std::optional<std::string> line_fault(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and spoil the
    // comparisons in allowed and describe.
    auto byte = static_cast<unsigned char>(line[i]);
    if (allowed(byte)) continue;
    return fmt::format("{} at position {}; a command must be one line of printable ASCII",
                       describe(byte), i);
  }
  return std::nullopt;
}

emberlink::expected<std::string_view, std::string> single_line(std::string_view text) {
  // The pair is tested first, since the branch below would take only the '\n' of "G0\r\n" and
  // leave a '\r' to be refused. Just one ending goes: "G0\n\n" still fails, at position 2.
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n') || text.ends_with('\r')) {
    text.remove_suffix(1);
  }
  if (auto fault = line_fault(text)) return emberlink::unexpected(std::move(*fault));
  // The view points into the caller's buffer and is valid only as long as that is.
  return text;
}

emberlink::expected<std::string, std::string> command_line(std::string_view text, types::FirmwareKind kind) {
  auto line = single_line(text);
  if (!line) {
    return emberlink::unexpected(line.error() +
                                 "; realtime actions have their own methods: hold, cancel, run_raw");
  }
  // GRBL would answer error:11 for the line, and a line longer than the receive buffer would
  // not even fit the accounting.
  const LineRule rule = line_rule(kind);
  if (const std::size_t kept = rule.kept(*line); kept > rule.limit) {
    if (kind == types::FirmwareKind::GrblHal)
      return emberlink::unexpected(std::to_string(kept) + " characters, more than the " + std::to_string(rule.limit) +
                                   " a grblHAL line holds");
    return emberlink::unexpected(std::to_string(kept) + " characters once spaces and comments are dropped, more than the " +
                                 std::to_string(rule.limit) + " a GRBL line holds");
  }
  return std::string(*line);
}

std::size_t grblhal_kept_length(std::string_view line) {
  std::size_t kept = 0;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < ' ' || (byte == ' ' && kept == 0)) continue;
    ++kept;
  }
  return kept;
}

std::size_t kept_length(std::string_view line) {
  std::size_t kept = 0;
  bool in_parentheses = false;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (in_parentheses) {
      // A ')' ends the comment; GRBL does not nest comments.
      if (byte == ')') in_parentheses = false;
      continue;
    }
    if (byte <= ' ' || byte == '/') continue;
    if (byte == '(') {
      in_parentheses = true;
      continue;
    }
    if (byte == ';') break;  // the rest of the line is a comment
    ++kept;
  }
  return kept;
}

}  // namespace emberlink::grbl::command_text
