// The status-report parser: "<Run|MPos:1,2,3|FS:500,0|WCO:0,0,0>" over the previous state.
#include "grbl/parser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "grbl/errors.hpp"
#include "grbl/parser_fields.hpp"
#include "grbl/parser_numbers.hpp"
#include "grbl/parser_patterns.hpp"

namespace emberlink::grbl::parser {
namespace {

using types::DeviceState;
using types::DeviceStatus;
using types::Position;

// A prefix test the compiler can unroll (a literal's length is known), for the per-field tests
// of every report.
template <std::size_t N>
bool has_prefix(std::string_view s, const char (&prefix)[N]) {
  constexpr std::size_t n = N - 1;
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] != prefix[i]) return false;
  }
  return true;
}

bool all_present(const Position& p) {
  return std::all_of(p.begin(), p.end(), [](const std::optional<double>& v) { return v.has_value(); });
}

void scale(Position& p, double factor) {
  for (auto& v : p) {
    if (v) *v *= factor;
  }
}

void apply_status(std::string_view field, DeviceState& state) {
  std::size_t colon = field.find(':');
  std::string_view name = field.substr(0, colon);
  state.status = types::device_status_from_name(name);
  state.sub_state.reset();
  if (colon == std::string_view::npos) return;
  const std::string_view rest = field.substr(colon + 1);
  // "Alarm:" with nothing after it still names an alarm (one the table does not know); a bare
  // "Alarm" carries no code and keeps whatever alarm was already known.
  if (state.status == DeviceStatus::Alarm) {
    state.error = errors::alarm_code_to_device_error(rest);
  } else if (state.status != DeviceStatus::Unknown && fields::digits_end(rest, 0) == rest.size()) {
    state.sub_state = parse_i64(rest);
  }
}

// "Ov:feed,rapid,spindle", each a percentage.
std::optional<std::array<std::int64_t, 3>> read_overrides(std::string_view field) {
  field.remove_prefix(3);
  std::array<std::int64_t, 3> values{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t comma = i < 2 ? field.find(',') : field.size();
    if (comma == std::string_view::npos) return std::nullopt;
    auto value = parse_i64(field.substr(0, comma));
    if (!value) return std::nullopt;
    values[i] = *value;
    field.remove_prefix(std::min(field.size(), comma + 1));
  }
  return values;
}

void apply_overrides(std::string_view field, DeviceState& state) {
  const auto values = read_overrides(field);
  if (!values) return;
  state.feed_override = (*values)[0];
  state.rapid_override = (*values)[1];
  state.spindle_override = (*values)[2];
}

// The letters of "Pn:" or "A:"; a field holding anything else tells nothing.
std::optional<std::string> read_letters(std::string_view text) {
  const bool letters = std::ranges::all_of(text, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
  if (!letters) return std::nullopt;
  return std::string(text);
}

void apply_tool_length_reference(std::string_view text, DeviceState& state) {
  if (text == "0" || text == "1") state.tool_length_reference = text == "1";
}

// FS_RE / BF_RE on a field that begins with their prefix: the exact anchored reader, and the
// RE2 search for whatever it does not take.
bool digit_pair(std::string_view field, const RE2& re, std::string_view& first, std::string_view& second) {
  if (fields::digit_pair_at(field, 3, first, second)) return true;
  re2::StringPiece g[3];
  if (!patterns::search(re, field, g, 3)) return false;
  first = patterns::view(g[1]);
  second = patterns::view(g[2]);
  return true;
}

// A feed as GRBL prints it: whole in millimetre mode, with a decimal in inch mode ("59.1"),
// kept to the nearest whole unit. An integer beyond 64 bits is no feed.
std::optional<std::int64_t> read_feed(std::string_view text) {
  if (text.find('.') == std::string_view::npos) return parse_i64(text);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc{} || end != text.data() + text.size() || !(value < 9.2e18)) return std::nullopt;
  return std::llround(value);
}

bool is_feed_text(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  const auto digits = [](std::string_view t) { return std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; }); };
  return !whole.empty() && digits(whole) && digits(fraction);
}

void apply_feed(std::string_view field, DeviceState& state, bool read_spindle_speed) {
  std::string_view feed, speed;
  if (!digit_pair(field, patterns::fs_re(), feed, speed)) return;
  if (auto value = read_feed(feed)) state.feed_rate = *value;
  if (!read_spindle_speed) return;
  if (auto value = read_feed(speed)) state.spindle_speed = *value;
}

// "F:500": the feed of a build without a variable spindle.
void apply_feed_only(std::string_view field, DeviceState& state) {
  const std::string_view text = field.substr(2);
  if (!is_feed_text(text)) return;
  if (auto value = read_feed(text)) state.feed_rate = *value;
}

void apply_buffer(std::string_view field, DeviceState& state) {
  std::string_view first, second;
  if (!digit_pair(field, patterns::bf_re(), first, second)) return;
  auto blocks = parse_i64(first);
  auto bytes = parse_i64(second);
  if (!blocks || !bytes) return;  // both or neither
  state.buffer_available = *blocks;
  state.buffer_rx_available = *bytes;
}

// The numbers of one position field, without a heap allocation (this runs for every report).
struct Numbers {
  std::array<double, 6> value{};
  std::size_t count = 0;

  void assign_to(Position& out) const {
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = value[i];
  }
};

// POS_RE on a field that begins with its name and ':' at `colon`. No match can begin before
// that ':', so the anchored reader there is tried first and RE2 searches the rest.
std::optional<Numbers> read_numbers(std::string_view attr, std::size_t colon) {
  Numbers out;
  fields::PositionGroups groups;
  if (fields::position_at(attr, colon, groups)) {
    for (std::size_t i = 0; i < groups.count; ++i) {
      auto v = parse_f64(groups.group[i]);
      if (!v) return std::nullopt;
      out.value[out.count++] = *v;
    }
    if (out.count == 2) out.value[out.count++] = 0.0;  // group 3 did not take part
    return out;
  }
  re2::StringPiece g[7];
  if (!patterns::search(patterns::pos_re(), attr, g, 7)) return std::nullopt;
  for (int i = 1; i <= 6; ++i) {
    // A missing third reads 0.0; the groups after it take part only one after the other.
    if (i > 3 && !patterns::took_part(g[i])) break;
    std::optional<double> v = 0.0;
    if (patterns::took_part(g[i])) v = parse_f64(patterns::view(g[i]));
    if (!v) return std::nullopt;
    out.value[out.count++] = *v;
  }
  return out;
}

template <std::size_t N>
std::optional<Numbers> read_position(std::string_view attr, const char (&name_colon)[N]) {
  if (!has_prefix(attr, name_colon)) return std::nullopt;
  return read_numbers(attr, N - 2);
}

// The text between a report's brackets, or nothing for text that is not a framed report.
std::optional<std::string_view> report_inner(std::string_view report) {
  if (report.size() < 2 || report.front() != '<' || report.back() != '>') return std::nullopt;
  return report.substr(1, report.size() - 2);
}

// Each non-empty '|'-separated field of `inner`, in order, until `visit` returns false.
template <class Visit>
void for_each_field(std::string_view inner, Visit&& visit) {
  std::size_t pos = 0;
  while (pos <= inner.size()) {
    std::size_t bar = inner.find('|', pos);
    if (bar == std::string_view::npos) bar = inner.size();
    const std::string_view field = inner.substr(pos, bar - pos);
    pos = bar + 1;
    if (!field.empty() && !visit(field)) return;
  }
}

}  // namespace

std::optional<Position> parse_position_attribute(std::string_view attr, std::string_view name) {
  if (attr.size() <= name.size() || attr.substr(0, name.size()) != name || attr[name.size()] != ':') {
    return std::nullopt;
  }
  auto numbers = read_numbers(attr, name.size());
  if (!numbers) return std::nullopt;
  Position out;
  numbers->assign_to(out);
  return out;
}

void recalculate_positions(DeviceState& state, bool mpos_seen, bool wpos_seen, bool wco_seen) {
  Position& mpos = state.machine_pos;
  Position& wpos = state.work_pos;
  Position& wco = state.wco;
  std::size_t n = std::max({std::size_t{3}, mpos.size(), wpos.size(), wco.size()});
  mpos.resize(n, 0.0);
  wpos.resize(n, 0.0);
  wco.resize(n, 0.0);

  // A report with both positions and no offset tells the offset.
  if (mpos_seen && wpos_seen && !wco_seen && all_present(mpos) && all_present(wpos)) {
    for (std::size_t i = 0; i < n; ++i) wco[i] = *mpos[i] - *wpos[i];
  }
  if (mpos_seen && all_present(mpos) && all_present(wco)) {
    for (std::size_t i = 0; i < n; ++i) wpos[i] = *mpos[i] - *wco[i];
  } else if (wpos_seen && all_present(wpos) && all_present(wco)) {
    for (std::size_t i = 0; i < n; ++i) mpos[i] = *wpos[i] + *wco[i];
  }
}

std::optional<std::array<std::int64_t, 3>> parse_overrides(std::string_view report) {
  const auto inner = report_inner(report);
  if (!inner) return std::nullopt;
  std::optional<std::array<std::int64_t, 3>> out;
  for_each_field(*inner, [&](std::string_view field) {
    if (!has_prefix(field, "Ov:")) return true;
    out = read_overrides(field);
    return false;
  });
  return out;
}

DeviceState parse_state(std::string_view state_str, const DeviceState& base, bool report_in_inches,
                        bool read_spindle_speed) {
  DeviceState state = base;
  const auto inner = report_inner(state_str);
  if (!inner) return state;

  bool status_done = false;
  bool mpos_seen = false, wpos_seen = false, wco_seen = false;
  bool pins_seen = false, accessories_seen = false, overrides_seen = false;
  for_each_field(*inner, [&](std::string_view field) {
    if (!status_done) {
      apply_status(field, state);
      status_done = true;
    } else if (auto mpos = read_position(field, "MPos:")) {
      mpos->assign_to(state.machine_pos);
      mpos_seen = true;
    } else if (auto wpos = read_position(field, "WPos:")) {
      wpos->assign_to(state.work_pos);
      wpos_seen = true;
    } else if (auto wco = read_position(field, "WCO:")) {
      wco->assign_to(state.wco);
      wco_seen = true;
    } else if (has_prefix(field, "FS:")) {
      apply_feed(field, state, read_spindle_speed);
    } else if (has_prefix(field, "F:")) {
      apply_feed_only(field, state);
    } else if (has_prefix(field, "Bf:")) {
      apply_buffer(field, state);
    } else if (has_prefix(field, "Ov:")) {
      apply_overrides(field, state);
      overrides_seen = true;
    } else if (has_prefix(field, "Pn:")) {
      if (auto pins = read_letters(field.substr(3))) state.pins = std::move(*pins);
      pins_seen = true;
    } else if (has_prefix(field, "A:")) {
      if (auto on = read_letters(field.substr(2))) state.accessories = std::move(*on);
      accessories_seen = true;
    } else if (has_prefix(field, "T:")) {
      if (auto tool = parse_i64(field.substr(2))) state.tool = *tool;
    } else if (has_prefix(field, "TLR:")) {
      apply_tool_length_reference(field.substr(4), state);
    }
    // Every other field (Ln:, a position field that does not read, one this build does not
    // know) is not part of the device state.
    return true;
  });

  // GRBL and grblHAL print "Pn:" in every report in which an input is active, and "A:" with
  // "Ov:" whenever a spindle or coolant is on: a report without them says none is.
  if (status_done && !pins_seen) state.pins = std::string();
  if (overrides_seen && !accessories_seen) state.accessories = std::string();

  // Only what this report carried is in inches; the rest came from `base`, already in mm.
  if (report_in_inches) {
    if (mpos_seen) scale(state.machine_pos, kMillimetresPerInch);
    if (wpos_seen) scale(state.work_pos, kMillimetresPerInch);
    if (wco_seen) scale(state.wco, kMillimetresPerInch);
  }
  recalculate_positions(state, mpos_seen, wpos_seen, wco_seen);
  return state;
}

}  // namespace emberlink::grbl::parser
