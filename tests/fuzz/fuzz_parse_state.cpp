// Status reports straight off the wire: any bytes, over a few kinds of base state.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "grbl/parser.hpp"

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

bool lists_hold_nan(const types::DeviceState& s) {
  for (const auto* list : {&s.machine_pos, &s.work_pos, &s.wco}) {
    for (const auto& v : *list) {
      if (v && std::isnan(*v)) return true;
    }
  }
  return false;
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
    check(lists_hold_nan(base) || s == base);
    return 0;
  }
  // A read report always leaves three lists of one length, at least three entries long.
  check(s.machine_pos.size() == s.work_pos.size() && s.work_pos.size() == s.wco.size());
  check(s.machine_pos.size() >= 3 && s.machine_pos.size() >= base.machine_pos.size());
  if (s.error != base.error) check(s.status == types::DeviceStatus::Alarm && s.error.has_value());

  for (std::string_view name : {"MPos", "WPos", "WCO"}) {
    if (auto p = parser::parse_position_attribute(report, name)) {
      check(p->size() == 3 || p->size() == 4);
      for (const auto& v : *p) check(v.has_value());
    }
  }
  return 0;
}
