#include "grbl/resume.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "grbl/command_text.hpp"
#include "grbl/job_estimate.hpp"
#include "grbl/program_model.hpp"

namespace emberlink::grbl::resume {
namespace {

std::string format_number(double v, bool inches) {
  char buf[48];
  std::snprintf(buf, sizeof buf, inches ? "%.5f" : "%.4f", v);
  std::string s(buf);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

std::string refuse(std::int64_t line, const std::string& why) {
  return "cannot resume at line " + std::to_string(line) + ": " + why;
}

// What the lines before the resume line left behind, beyond GRBL's own modal state.
struct History {
  bool canned_cycle = false;
  std::optional<std::size_t> probe_line;
  std::array<bool, 3> known{};            // the axis's position follows from the program
  std::array<bool, 3> unknown_increment{};  // moved in G91 from a place the program never named
  std::optional<float> highest_z;     // machine Z
  bool arc_incremental = false;       // G91.1 written
  bool tool_set = false;
  bool spindle_speed_set = false;
  bool g92_used = false;
  float units_feed = 0;  // the last feed rate in G94, mm/min
  std::array<std::array<bool, 3>, 6> offsets_written{};  // G10 writes, by slot and axis
};

bool mentions(std::string_view line, std::string_view code) {
  // The cleaned line is upper case without spaces; a code matches when no digit follows it.
  for (std::size_t at = line.find(code); at != std::string_view::npos; at = line.find(code, at + 1)) {
    const std::size_t end = at + code.size();
    if (end >= line.size() || !(std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '.')) return true;
  }
  return false;
}

std::string upper_clean(std::string_view raw) {
  std::string s;
  bool paren = false;
  for (char c : raw) {
    if (paren) {
      paren = c != ')';
      continue;
    }
    if (c == ';') break;
    if (c == '(') {
      paren = true;
      continue;
    }
    if (static_cast<unsigned char>(c) <= ' ') continue;
    s.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return s;
}

// True when the cleaned line has a motion word: G0..G3 or G38.x (with or without leading zeros).
bool names_motion(const std::string& clean) {
  for (std::size_t at = clean.find('G'); at != std::string::npos; at = clean.find('G', at + 1)) {
    std::size_t end = at + 1;
    int value = 0;
    bool digits = false;
    while (end < clean.size() && std::isdigit(static_cast<unsigned char>(clean[end]))) {
      value = std::min(1000, value * 10 + (clean[end] - '0'));
      digits = true;
      ++end;
    }
    const bool fraction = end < clean.size() && clean[end] == '.';
    if (digits && ((value <= 3 && !fraction) || value == 38)) return true;
  }
  return false;
}

}  // namespace

emberlink::expected<ResumePlan, std::string> resume_program(std::string_view gcode, std::int64_t line,
                                                            types::FirmwareKind firmware) {
  const std::vector<std::string_view> lines = estimate::split_lines(gcode);
  if (line < 0 || static_cast<std::uint64_t>(line) >= lines.size())
    return emberlink::unexpected(refuse(line, "the program has " + std::to_string(lines.size()) + " lines"));
  const auto at = static_cast<std::size_t>(line);

  program::Settings settings;
  settings.firmware = firmware;
  const command_text::LineRule rule = command_text::line_rule(firmware);
  program::State state;
  History h;
  std::vector<planner::Move> moves;
  const program::MoveSink sink = [&moves](const planner::Move& m) { moves.push_back(m); };
  for (std::size_t i = 0; i < at; ++i) {
    if (!rule.fits(lines[i])) continue;
    const std::string clean = upper_clean(lines[i]);
    const bool g80 = mentions(clean, "G80");
    moves.clear();
    const program::State before = state;
    const program::Effect fx = program::execute_line(lines[i], state, settings, sink, i);
    if (fx.canned_cycle) h.canned_cycle = true;
    if (g80 && !fx.error) h.canned_cycle = false;
    if (fx.error) continue;
    if (!state.modal.inverse_time && state.feed > 0) h.units_feed = state.feed;
    if (fx.probe) h.probe_line = i;
    // Homing and G28/G30 go where the controller alone knows.
    if (fx.home) h.known = {false, false, false};
    if (mentions(clean, "G91.1")) h.arc_incremental = true;
    if (clean.find('T') != std::string::npos) h.tool_set = true;
    if (clean.find('S') != std::string::npos) h.spindle_speed_set = true;
    if (state.g92 != before.g92) h.g92_used = true;
    for (int slot = 0; slot < 6; ++slot)
      for (int a = 0; a < 3; ++a)
        if (state.wcs[slot][a] != before.wcs[slot][a]) h.offsets_written[slot][a] = true;
    for (int a = 0; a < 3; ++a) {
      const bool moved = state.position[a] != before.position[a];
      if (fx.stored_position && moved) {
        h.known[a] = false;
      } else if (fx.absolute_axes & (1u << a)) {
        h.known[a] = true;
        h.unknown_increment[a] = false;
      } else if (fx.incremental_motion && moved && !h.known[a]) {
        h.unknown_increment[a] = true;
      }
    }
    // an absolute arc or a G28 may pass above both of its ends
    if (h.known[2]) {
      for (const planner::Move& m : moves) {
        const float z = static_cast<float>(m.target[2]);
        if (!h.highest_z || z > *h.highest_z) h.highest_z = z;
      }
      if (fx.moved && (!h.highest_z || state.position[2] > *h.highest_z)) h.highest_z = state.position[2];
    }
  }

  if (h.canned_cycle) return emberlink::unexpected(refuse(line, "it is inside a canned cycle"));
  if (h.probe_line)
    return emberlink::unexpected(refuse(
        line, "it follows the probe move on line " + std::to_string(*h.probe_line) +
                  ", whose end depends on where the probe touched"));
  if (state.modal.incremental && (h.unknown_increment[0] || h.unknown_increment[1] || h.unknown_increment[2]))
    return emberlink::unexpected(refuse(line, "it is inside a G91 incremental run whose origin is unknown"));

  for (int a = 0; a < 3; ++a) {
    const program::Vec w = program::work_position(state);
    if (!std::isfinite(state.position[a]) || !std::isfinite(w[a]) || std::fabs(w[a]) > 1e7f)
      return emberlink::unexpected(refuse(line, "the position before it is beyond any machine"));
  }
  if (state.modal.motion == 2 || state.modal.motion == 3) {
    // An arc mode cannot be set without an arc: the rest must name its motion before its first move.
    for (std::size_t i = at; i < lines.size(); ++i) {
      const std::string clean = upper_clean(lines[i]);
      const bool axes = clean.find_first_of("XYZ") != std::string::npos;
      if (names_motion(clean)) break;
      if (axes)
        return emberlink::unexpected(refuse(
            line, "line " + std::to_string(i) + " continues an arc (G" + std::to_string(state.modal.motion) +
                      ") that a preamble cannot set without moving"));
    }
  }
  const bool inches = state.modal.inches;
  const float unit = inches ? 25.4f : 1.0f;
  auto num = [inches, unit](float mm) { return format_number(mm / unit, inches); };
  const program::Vec work = program::work_position(state);
  std::string p;
  auto emit = [&p](const std::string& l) { p += l + "\n"; };

  emit(inches ? "G20" : "G21");
  emit("G90");
  // The offsets the program wrote before the line, as it left them.
  static constexpr char kAxisLetters[] = {'X', 'Y', 'Z'};
  for (int slot = 0; slot < 6; ++slot) {
    std::string words;
    for (int a = 0; a < 3; ++a)
      if (h.offsets_written[slot][a]) words += std::string(" ") + kAxisLetters[a] + num(state.wcs[slot][a]);
    if (!words.empty()) emit("G10 L2 P" + std::to_string(slot + 1) + words);
  }
  if (h.arc_incremental) emit("G91.1");
  emit("G" + std::to_string(state.modal.plane));
  emit("G" + std::to_string(54 + state.modal.wcs));
  emit("G94");
  if (state.modal.tool_length) emit("G43.1 Z" + num(state.tool_length_offset));
  if (h.g92_used) emit("G92.1");
  // Positions below are in the work frame without the G92 shift, which is put back at the end.
  program::Vec frame = work;
  for (int a = 0; a < 3; ++a) frame[a] += state.g92[a];
  if (h.tool_set) emit("T" + std::to_string(state.tool));

  if (h.known[2]) {
    const float start_z = state.position[2];
    if (h.highest_z && *h.highest_z > start_z) {
      const float safe_frame = frame[2] + (*h.highest_z - start_z);
      emit("G0 Z" + num(safe_frame));
    } else {
      emit("G53 G0 Z0");
    }
  } else {
    emit("G53 G0 Z0");
  }
  std::string xy;
  if (h.known[0]) xy += " X" + num(frame[0]);
  if (h.known[1]) xy += " Y" + num(frame[1]);
  if (!xy.empty()) emit("G0" + xy);
  const std::string speed = format_number(state.spindle_speed, false);
  if (state.modal.spindle != 5) {
    emit("M" + std::to_string(state.modal.spindle) + " S" + speed);
    emit("G4 P" + format_number(kSpinUpSeconds, false));
  } else if (h.spindle_speed_set) {
    emit("S" + speed);
  }
  if (state.modal.flood) emit("M8");
  // In G93 the feed is per line; the way down takes the last feed the program had in G94.
  const float descent_feed = state.modal.inverse_time ? h.units_feed : state.feed;
  const bool feed_known = descent_feed > 0;
  if (h.known[2]) {
    if (feed_known) emit("G1 Z" + num(frame[2]) + " F" + format_number(descent_feed / unit, inches));
    else emit("G0 Z" + num(frame[2]));
  } else if (feed_known) {
    emit("F" + format_number(descent_feed / unit, inches));
  }
  // The motion mode, while G94 still holds (a G1 without F is refused in G93).
  const bool descended_in_g1 = h.known[2] && feed_known;
  switch (state.modal.motion) {
    case 0: emit("G0"); break;
    case 1: if (!descended_in_g1 && feed_known) emit("G1"); break;
    case 80: emit("G80"); break;
    default: break;  // an arc mode: the rest names it before it moves (checked above)
  }
  if (h.g92_used) {
    emit("G92 X" + num(work[0]) + " Y" + num(work[1]) + " Z" + num(work[2]));
  }
  if (state.modal.incremental) emit("G91");
  if (state.modal.inverse_time) emit("G93");

  ResumePlan plan;
  plan.preamble = std::move(p);
  const std::size_t offset = static_cast<std::size_t>(lines[at].data() - gcode.data());
  plan.rest = std::string(gcode.substr(offset));
  return plan;
}

}  // namespace emberlink::grbl::resume
