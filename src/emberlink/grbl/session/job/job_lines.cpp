/*
 * Packs a program into one buffer of stripped, terminated lines with a length per line, and finds
 * the op that belongs to a line. Both prepare overloads strip a line, pass it through line_refusal
 * and append it, so a caller gets either the whole checked job or the first refusal. A blank line
 * keeps its entry with length 0, so indices still match the input lines, which is what OpLookup is
 * asked with.
 */
#include "grbl/session/job/job_lines.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "grbl/command_text.hpp"
#include "grbl/gcode.hpp"

namespace emberlink::grbl::session::job {

namespace {

// Why the stripped line `stripped` (without terminator) cannot be streamed, if it cannot.
std::optional<std::string> line_refusal(std::size_t index, std::string_view stripped, JobLines::Limits limits) {
  // The extra byte is the terminator: 127 characters need 128 bytes and just fit a 128-byte
  // buffer. The second bound keeps the later casts to uint32_t lossless.
  const std::size_t bytes = stripped.size() + 1;
  if (bytes > limits.rx_buffer_size || bytes > std::numeric_limits<std::uint32_t>::max())
    return fmt::format("line {} needs {} bytes but the controller's receive buffer holds {}", index + 1, bytes,
                       limits.rx_buffer_size);
  if (auto fault = command_text::line_fault(stripped))
    return fmt::format("line {} is not one plain GRBL line: {}", index + 1, *fault);
  // The controller would answer error:11 and the job would stop there, after its first lines ran.
  if (const std::size_t kept = limits.line_rule.kept(stripped); kept > limits.line_rule.limit)
    return fmt::format("line {} has {} characters but the controller's line buffer holds {}", index + 1, kept,
                       limits.line_rule.limit);
  return std::nullopt;
}

}  // namespace

emberlink::expected<JobLines, std::string> JobLines::prepare(std::string gcode, Limits limits) {
  JobLines job;
  // Every line gets its terminator in place, so the stripped text (never longer than the line)
  // is compacted into the program's own buffer instead of a second copy.
  if (!gcode.empty() && gcode.back() != '\n') gcode.push_back('\n');
  // The last line is terminated by now, so the newline count is exactly the number of entries.
  job.lengths_.reserve(static_cast<std::size_t>(std::count(gcode.begin(), gcode.end(), '\n')));
  std::size_t read = 0;
  std::size_t write = 0;
  // With "G21\r\nM5", and nothing to strip, the buffer becomes "G21\nM5\n" and the lengths 4 and
  // 3.
  while (read < gcode.size()) {
    const std::size_t end = gcode.find('\n', read);
    std::string_view line(gcode.data() + read, end - read);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string stripped = parser::strip_gcode_comments(line);
    if (auto refusal = line_refusal(job.lengths_.size(), stripped, limits))
      return emberlink::unexpected(std::move(*refusal));
    if (stripped.empty()) {
      job.lengths_.push_back(0);
    } else {
      std::memcpy(gcode.data() + write, stripped.data(), stripped.size());
      write += stripped.size();
      // Lands at or before `end`, so text not yet read is never overwritten.
      gcode[write++] = '\n';
      job.lengths_.push_back(static_cast<std::uint32_t>(stripped.size() + 1));
    }
    read = end + 1;
  }
  // Cuts off what compaction left behind the last written line.
  gcode.resize(write);
  job.text_ = std::move(gcode);
  return job;
}

emberlink::expected<JobLines, std::string> JobLines::prepare(const std::vector<std::string>& lines, Limits limits) {
  JobLines job;
  job.lengths_.reserve(lines.size());
  for (const auto& line : lines) {
    const std::string stripped = parser::strip_gcode_comments(line);
    if (auto refusal = line_refusal(job.lengths_.size(), stripped, limits))
      return emberlink::unexpected(std::move(*refusal));
    job.text_ += stripped;
    if (!stripped.empty()) job.text_ += '\n';
    job.lengths_.push_back(stripped.empty() ? 0 : static_cast<std::uint32_t>(stripped.size() + 1));
  }
  return job;
}

OpLookup::OpLookup(std::vector<std::pair<std::uint64_t, std::int64_t>> map) : map_(std::move(map)) {
  std::sort(map_.begin(), map_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::optional<std::int64_t> OpLookup::op_of(std::size_t line) {
  while (cursor_ < map_.size() && map_[cursor_].first < line) ++cursor_;
  if (cursor_ < map_.size() && map_[cursor_].first == line) return map_[cursor_].second;
  return std::nullopt;
}

}  // namespace emberlink::grbl::session::job
