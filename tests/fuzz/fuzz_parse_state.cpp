// Status reports straight off the wire: any bytes, over a few kinds of base state.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grbl/errors.hpp"
#include "grbl/parser.hpp"
#include "grbl/parser_numbers.hpp"
#include "grbl/parser_patterns.hpp"

namespace parser = emberlink::grbl::parser;
namespace types = emberlink::grbl::types;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

types::DeviceState base_for(std::uint8_t selector) {
  types::DeviceState base;
  switch (selector % 5) {
    case 1:  // a known position and offset
      base.machine_pos = {1.0, 2.0, 3.0};
      base.work_pos = {0.5, 1.5, 2.5};
      base.wco = {0.5, 0.5, 0.5};
      base.feed_rate = 100;
      break;
    case 2:  // lists of unusual lengths
      base.machine_pos = {};
      base.work_pos = {1.0, std::nullopt, 3.0, 4.0, 5.0};
      base.wco = {0.0};
      break;
    case 3:  // an alarm already known
      base.status = types::DeviceStatus::Alarm;
      base.error = types::DeviceError::make(1, "t", "d");
      break;
    case 4:  // values that compare unequal to themselves
      base.wco = {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0};
      break;
    default:
      break;
  }
  base.spindle_speed = selector;
  return base;
}

// The report read the plain way: every pattern searched unanchored with all its capture
// groups. The parser takes shortcuts on this hot path; they must never change a result.
std::optional<types::Position> reference_position(std::string_view attr, std::string_view name) {
  if (!(attr.size() > name.size() && attr.starts_with(name) && attr[name.size()] == ':')) return std::nullopt;
  re2::StringPiece g[7];
  if (!parser::patterns::search(parser::patterns::pos_re(), attr, g, 7)) return std::nullopt;
  types::Position out;
  for (int i = 1; i <= 6; ++i) {
    if (!parser::patterns::took_part(g[i])) {
      out.emplace_back(0.0);
      continue;
    }
    auto v = parser::parse_f64(parser::patterns::view(g[i]));
    if (!v) return std::nullopt;
    out.emplace_back(*v);
  }
  // Only a missing third counts (as 0.0); the later groups are absent when they did not match.
  for (int i = 6; i > 3 && !parser::patterns::took_part(g[i]); --i) out.pop_back();
  return out;
}

// A feed as GRBL prints it: whole, or with a decimal in inch mode, to the nearest whole.
std::optional<std::int64_t> reference_feed(std::string_view text) {
  if (text.find('.') == std::string_view::npos) return parser::parse_i64(text);
  auto v = parser::parse_f64(text);
  if (!v || !(*v < 9.2e18)) return std::nullopt;
  return std::llround(*v);
}

types::DeviceState reference_parse(std::string_view report, const types::DeviceState& base, bool inches) {
  types::DeviceState s = base;
  std::string_view inner = report.substr(1, report.size() - 2);
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (true) {
    std::size_t bar = inner.find('|', pos);
    std::string_view piece = inner.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
    if (!piece.empty()) pieces.push_back(piece);
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  bool m = false, w = false, c = false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view f = pieces[i];
    if (i == 0) {
      std::size_t colon = f.find(':');
      s.status = types::device_status_from_name(f.substr(0, colon));
      if (s.status == types::DeviceStatus::Alarm && colon != std::string_view::npos) {
        s.error = emberlink::grbl::errors::alarm_code_to_device_error(f.substr(colon + 1));
      }
    } else if (auto p = reference_position(f, "MPos")) {
      s.machine_pos = *p;
      m = true;
    } else if (auto p = reference_position(f, "WPos")) {
      s.work_pos = *p;
      w = true;
    } else if (auto p = reference_position(f, "WCO")) {
      s.wco = *p;
      c = true;
    } else if (f.size() > 2 && f.starts_with("FS:")) {
      re2::StringPiece g[3];
      if (parser::patterns::search(parser::patterns::fs_re(), f, g, 3)) {
        if (auto v = reference_feed(parser::patterns::view(g[1]))) s.feed_rate = *v;
      }
    } else if (f.size() > 2 && f.starts_with("F:")) {
      const std::string_view t = f.substr(2);
      if (RE2::FullMatch(re2::StringPiece(t.data(), t.size()), R"(\d+(?:\.\d*)?)")) {
        if (auto v = reference_feed(t)) s.feed_rate = *v;
      }
    } else if (f.size() > 2 && f.starts_with("Bf:")) {
      re2::StringPiece g[3];
      if (parser::patterns::search(parser::patterns::bf_re(), f, g, 3)) {
        auto a = parser::parse_i64(parser::patterns::view(g[1]));
        auto b = parser::parse_i64(parser::patterns::view(g[2]));
        if (a && b) {
          s.buffer_available = *a;
          s.buffer_rx_available = *b;
        }
      }
    }
  }
  auto scale = [](types::Position& p) {
    for (auto& v : p) {
      if (v) *v *= 25.4;
    }
  };
  if (inches && m) scale(s.machine_pos);
  if (inches && w) scale(s.work_pos);
  if (inches && c) scale(s.wco);
  parser::recalculate_positions(s, m, w, c);
  return s;
}

// Equality in which NaN equals NaN: inf - inf in a derived position is a legitimate result.
bool same(const types::Position& a, const types::Position& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].has_value() != b[i].has_value()) return false;
    if (a[i] && !(*a[i] == *b[i] || (std::isnan(*a[i]) && std::isnan(*b[i])))) return false;
  }
  return true;
}

bool same(const types::DeviceState& a, const types::DeviceState& b) {
  return a.status == b.status && a.error == b.error && same(a.machine_pos, b.machine_pos) &&
         same(a.work_pos, b.work_pos) && same(a.wco, b.wco) && a.feed_rate == b.feed_rate &&
         a.spindle_speed == b.spindle_speed && a.buffer_available == b.buffer_available &&
         a.buffer_rx_available == b.buffer_rx_available;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  std::string_view report(reinterpret_cast<const char*>(data + 1), size - 1);
  const types::DeviceState base = base_for(selector >> 1);
  const bool inches = (selector & 1) != 0;

  types::DeviceState s = parser::parse_state(report, base, inches);

  check(s.spindle_speed == base.spindle_speed);  // never read from a report
  const bool framed = report.size() >= 2 && report.front() == '<' && report.back() == '>';
  if (!framed) {
    check(same(s, base));
    return 0;
  }
  // A read report always leaves three lists of one length, at least three entries long.
  check(s.machine_pos.size() == s.work_pos.size() && s.work_pos.size() == s.wco.size());
  check(s.machine_pos.size() >= 3 && s.machine_pos.size() >= base.machine_pos.size());
  if (s.error != base.error) check(s.status == types::DeviceStatus::Alarm && s.error.has_value());

  check(same(s, reference_parse(report, base, inches)));

  // The input after the first byte, spelled in the alphabet of number lists, as the body of each
  // kind of field: the field readers' shortcuts must meet every shape of list, and coverage
  // alone would not lead there (the RE2 reference is not instrumented).
  static constexpr char kAlphabet[] = "0123456789--..,,,:x ";
  std::string body;
  for (char c : report) body += kAlphabet[static_cast<unsigned char>(c) % (sizeof kAlphabet - 1)];
  for (std::string_view name : {"MPos", "WPos", "WCO"}) {
    std::string field = std::string(name) + ":" + body;
    auto p = parser::parse_position_attribute(field, name);
    check(p == reference_position(field, name));
    if (p) check(p->size() >= 3 && p->size() <= 6);
  }
  {
    std::string built = "<Idle|MPos:" + body + "|FS:" + body + "|Bf:" + body + "|WCO:" + body + ">";
    check(same(parser::parse_state(built, base, inches), reference_parse(built, base, inches)));
  }
  return 0;
}
