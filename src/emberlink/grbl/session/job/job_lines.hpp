// A job's program as the sender uses it: every line already stripped of its comments and
// terminated, back to back in one buffer, and checked before the first byte goes out.
//
// One buffer with a length per line (instead of a string per line) keeps a million-line job at
// about the size of its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compat/expected.hpp"
#include "grbl/command_text.hpp"

namespace emberlink::grbl::session::job {

class JobLines {
 public:
  // What a line must fit in the controller: its receive buffer (bytes with the terminator) and
  // its line buffer (the characters the firmware keeps of a line, counted by its own rule).
  struct Limits {
    std::size_t rx_buffer_size;
    command_text::LineRule line_rule;
  };
  // Splits `gcode` at each "\n" (a "\r" right before it is dropped; a terminator at the very end
  // adds no empty line), strips each line's comments and checks it: every line must be one
  // plain GRBL line that fits both of `limits`. Returns the refusal naming the first offending
  // line (1-based) otherwise.
  static emberlink::expected<JobLines, std::string> prepare(std::string gcode, Limits limits);
  // The same for lines that were split already (run_raw).
  static emberlink::expected<JobLines, std::string> prepare(const std::vector<std::string>& lines, Limits limits);

  // Every line of the program, blank ones included (they count in line indices).
  std::size_t total() const { return lengths_.size(); }
  // The bytes line i occupies in the controller's buffer, terminator included; 0 for a line with
  // nothing to send.
  std::size_t length(std::size_t i) const { return lengths_[i]; }
  // The text of line i, terminator included, given the offset of its first byte (the sum of the
  // lengths before it, which the sender keeps as it goes).
  std::string_view text(std::size_t offset, std::size_t i) const {
    return std::string_view(text_).substr(offset, lengths_[i]);
  }
  // `size` bytes of consecutive lines from `offset` on: the lines lie back to back (a blank line
  // takes no bytes), so several of them go out in one write.
  std::string_view span(std::size_t offset, std::size_t size) const {
    return std::string_view(text_).substr(offset, size);
  }

 private:
  std::string text_;                   // stripped lines, each followed by "\n"
  std::vector<std::uint32_t> lengths_;  // per line: its bytes in text_, 0 when blank
};

// The op of each line, looked up in line order with a cursor (the sender asks for increasing
// line indices, so a lookup is constant time on average).
class OpLookup {
 public:
  explicit OpLookup(std::vector<std::pair<std::uint64_t, std::int64_t>> map);
  std::optional<std::int64_t> op_of(std::size_t line);

 private:
  std::vector<std::pair<std::uint64_t, std::int64_t>> map_;  // sorted by line
  std::size_t cursor_ = 0;
};

}  // namespace emberlink::grbl::session::job
