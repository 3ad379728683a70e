#include "grbl/float_format.hpp"

#include <charconv>
#include <cmath>

namespace emberlink::grbl::dialect {
namespace {

// Enough for every double in shortest fixed form: 309 integral digits for DBL_MAX, or "0."
// plus 323 zeros and a digit for the smallest subnormal, and a sign.
constexpr std::size_t kShortestMax = 400;
// Integral digits of DBL_MAX, sign and point, added to the requested decimals.
constexpr std::size_t kFixedOverhead = 320;

bool integral_below_1e16(double value) {
  return std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e16;
}

// NaN and infinities, which to_chars would spell "nan" / "-nan".
bool special(double value, std::string& out) {
  if (std::isnan(value)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out = value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

std::string fixed(double value, std::uint32_t precision) {
  std::string out(kFixedOverhead + precision, '\0');
  auto result = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed,
                              static_cast<int>(precision));
  out.resize(static_cast<std::size_t>(result.ptr - out.data()));
  return out;
}

}  // namespace

std::string format_shortest(double value) {
  std::string out;
  if (special(value, out)) return out;
  char buf[kShortestMax];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, result.ptr);
}

std::string format_float(double value) {
  return integral_below_1e16(value) ? fixed(value, 1) : format_shortest(value);
}

std::string format_number(double value) {
  return integral_below_1e16(value) ? fixed(value, 0) : format_shortest(value);
}

std::string format_fixed(double value, std::uint32_t precision) {
  std::string out;
  if (special(value, out)) return out;
  return fixed(value, precision > kMaxPrecision ? kMaxPrecision : precision);
}

}  // namespace emberlink::grbl::dialect
