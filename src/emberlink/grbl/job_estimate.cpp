/*
 * Estimates a job's running time by feeding its moves through a model of the firmware's planner
 * and summing the seconds of each line. The settings come first, built from key and value pairs,
 * and fix the limits and block count the planner is created with. The job is then split into
 * lines, each line is interpreted into moves and waits, and the moves enter a bounded timeline. A
 * block's time is booked to the line that produced it, even when the block runs while a later line
 * is read. The total is therefore summed only after the timeline has been drained.
 */
#include "grbl/job_estimate.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include "grbl/command_text.hpp"
#include "planner/planner.hpp"

namespace emberlink::grbl::estimate {
namespace {

constexpr double kMaxBlocks = 1000;  // grblHAL's own bound for its planner buffer

// The whole text must be one finite number: "12abc", "" and "inf" all give none. The leading plus
// is stripped by hand because from_chars does not accept one.
std::optional<double> number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Runs the planner the way the firmware's steppers take blocks from it: the oldest block is
// fixed when the buffer is full (or must run empty), and its time goes to the line it came from.
class Timeline {
 public:
  Timeline(const program::Settings& settings, std::vector<double>& line_s)
      : settings_(settings),
        stalls_(settings.firmware == types::FirmwareKind::Grbl),
        planner_(settings.limits),
        line_s_(line_s) {}

  // Blocks run only when room is needed, so each one is timed with as much look-ahead as the
  // buffer allows.
  void push(const planner::Move& move) {
    while (planner_.full()) run_front();
    planner_.push(move);
  }

  // The planner runs empty; the board then waits its step idle delay before it goes on.
  void stop(std::size_t line) {
    while (!planner_.empty()) run_front();
    // At $1=255 the steppers stay enabled and there is no delay to add; a value of 25 adds 0.025
    // s. Requiring moved_ keeps back-to-back stops from charging the delay twice.
    if (moved_ && stalls_ && settings_.idle_lock_ms != 255) line_s_[line] += settings_.idle_lock_ms / 1000.0;
    moved_ = false;
  }

  void finish() {
    while (!planner_.empty()) run_front();
  }

 private:
  void run_front() {
    const planner::Block* front = planner_.front();
    // The tag indexes line_s_, so it must be a valid job line number. The profile is read before
    // the pop, while the block is still in front.
    line_s_[front->tag] += planner_.front_profile().minutes() * 60.0;
    planner_.pop_front();
    moved_ = true;
  }

  const program::Settings& settings_;
  const bool stalls_;  // GRBL waits out its step idle delay; grblHAL only starts a timer
  planner::Planner planner_;
  // Refers to the caller's vector, which must outlive the timeline and already hold one entry per
  // line.
  std::vector<double>& line_s_;
  bool moved_ = false;
};

}  // namespace

// The views point into `gcode`, which must outlive them. "G0\r\n\nM2\n" gives "G0", "" and "M2".
std::vector<std::string_view> split_lines(std::string_view gcode) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < gcode.size()) {
    std::size_t end = gcode.find('\n', start);
    if (end == std::string_view::npos) end = gcode.size();
    std::string_view line = gcode.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::size_t default_planner_blocks(types::FirmwareKind kind) {
  return kind == types::FirmwareKind::GrblHal ? 100 : 15;
}

emberlink::expected<program::Settings, std::string> settings_from_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs, const types::FirmwareInfo& firmware) {
  program::Settings s;
  s.firmware = firmware.kind;
  const bool hal = firmware.kind == types::FirmwareKind::GrblHal;
  std::optional<std::size_t> opt_blocks, setting_blocks;
  auto block_count = [](std::optional<double> v) -> std::optional<std::size_t> {
    // Accepts whole numbers from 1 to 1000: 15 passes, while 0, 15.5 and 1001 give none.
    if (!v || *v < 1 || *v > kMaxBlocks || std::trunc(*v) != *v) return std::nullopt;
    return static_cast<std::size_t>(*v);
  };
  for (const auto& pair : pairs) {
    // clang 14 cannot capture structured bindings in a lambda
    const std::string& raw_key = pair.first;
    const std::string& raw_value = pair.second;
    std::string_view key = raw_key;
    if (!key.empty() && key.front() == '$') key.remove_prefix(1);
    auto bad = [&](const char* why) {
      return emberlink::unexpected(std::string("setting ") + raw_key + "=" + raw_value + ": " + why);
    };
    if (key == "OPT") {
      // "V,15,128": option letters, block count, receive buffer size
      const std::size_t first = raw_value.find(',');
      if (first == std::string::npos) return bad("expected the [OPT:] fields");
      const std::size_t second = raw_value.find(',', first + 1);
      // In "V,15,128" the commas are at 1 and 4, so this reads "15". Without a second comma it
      // reads to the end.
      opt_blocks = block_count(number(std::string_view(raw_value).substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1)));
      if (!opt_blocks) return bad("expected a block count");
      continue;
    }
    if (hal && key == "398") {  // grblHAL's planner buffer blocks (taking effect at its next boot)
      setting_blocks = block_count(number(raw_value));
      if (!setting_blocks) return bad("expected a block count");
      continue;
    }
    static constexpr std::string_view kKnown[] = {"1", "11", "12", "32", "100", "101", "102",
                                                  "110", "111", "112", "120", "121", "122"};
    bool known = false;
    for (auto k : kKnown) known = known || k == key;
    // Unknown keys are skipped before their value is parsed, so a text value there is no error.
    if (!known) continue;
    const auto v = number(raw_value);
    if (!v) return bad("not a number");
    if (std::fabs(*v) > 1e9) return bad("out of range");
    // The last digit of a three-digit key picks the axis: "110" gives 0, "122" gives 2.
    const int index = key[0] == '1' && key.size() == 3 ? key[2] - '0' : 0;
    if (key == "1") {
      if (*v < 0 || *v > 255) return bad("out of range");
      s.idle_lock_ms = static_cast<int>(*v);
    } else if (key == "11") {
      if (*v < 0) return bad("out of range");
      s.limits.junction_deviation = *v;
    } else if (key == "12") {
      if (!(*v > 0)) return bad("out of range");
      s.arc_tolerance = static_cast<float>(*v);
    } else if (key == "32") {
      s.laser_mode = *v != 0;
    } else {
      if (!(*v > 0)) return bad("out of range");
      if (key.substr(0, 2) == "10") s.limits.steps_per_mm[index] = *v;
      else if (key.substr(0, 2) == "11") s.limits.max_rate[index] = *v;
      else s.limits.acceleration[index] = *v * 3600.0;
    }
  }
  std::optional<std::size_t> reported;
  // An unusable reported count falls through to the next source, whereas a bad OPT or $398 entry
  // is refused above.
  if (firmware.planner_blocks) reported = block_count(static_cast<double>(*firmware.planner_blocks));
  s.limits.blocks = opt_blocks ? *opt_blocks
                    : reported ? *reported
                    : setting_blocks ? *setting_blocks
                                     : default_planner_blocks(firmware.kind);
  return s;
}

JobEstimate estimate_job(std::string_view gcode, const program::Settings& settings) {
  JobEstimate out;
  const std::vector<std::string_view> lines = split_lines(gcode);
  out.line_s.assign(lines.size(), 0.0);
  Timeline timeline(settings, out.line_s);
  const command_text::LineRule rule = command_text::line_rule(settings.firmware);
  program::State state;
  std::vector<planner::Move> moves;
  const program::MoveSink sink = [&moves](const planner::Move& m) { moves.push_back(m); };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A skipped line keeps its slot at zero seconds, so later indices still match the sender's
    // numbering.
    if (!rule.fits(lines[i])) continue;  // refused for its length
    moves.clear();
    const program::Effect fx = program::execute_line(lines[i], state, settings, sink, i);
    if (fx.error) continue;
    // Spindle, coolant, dwell and offset changes wait for the planner before the line's moves.
    if (fx.sync && !fx.probe) timeline.stop(i);
    out.line_s[i] += fx.dwell_s;
    if (fx.probe) timeline.stop(i);
    for (const planner::Move& m : moves) timeline.push(m);
    // Draining after the moves makes the next line's motion start from rest, with no look-ahead
    // across this point.
    if (fx.probe || fx.program_flow || fx.home) timeline.stop(i);
  }
  timeline.finish();
  for (double s : out.line_s) out.total_s += s;
  return out;
}

}  // namespace emberlink::grbl::estimate
