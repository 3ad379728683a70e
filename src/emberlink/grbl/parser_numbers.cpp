#include "grbl/parser_numbers.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace emberlink::grbl::parser {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// from_chars reports a decimal out of range only when the correctly rounded value would be
// zero or infinite; without an exponent, a nonzero digit before the point means infinite.
double saturated(std::string_view text) {
  const bool negative = text.front() == '-';
  bool large = false;
  for (char c : text) {
    if (c == '.') break;
    if (c >= '1' && c <= '9') large = true;
  }
  const double magnitude = large ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view text) {
  // from_chars takes a '-' itself but never a '+'; after a stripped '+' a digit must follow.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || !(is_digit(text.front()) || (!plus && text.front() == '-'))) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<double> parse_f64(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  // Only decimal digits and one point: from_chars alone would also take exponents, "inf" and
  // "nan", which none of the device's number fields can hold.
  //
  // Status reports carry a dozen short decimals several times a second per session, so the
  // common case skips the general reader: when the digits form an integer m below 2^53 and
  // there are at most 22 decimals, m and 10^k are exact doubles and one IEEE division m / 10^k
  // is the correctly rounded value (Clinger's fast path).
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
  const bool negative = text.front() == '-';
  bool point = false;
  bool digit = false;
  bool exact = true;
  std::uint64_t mantissa = 0;
  int decimals = 0;
  for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      digit = true;
      if (exact) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
        decimals += point ? 1 : 0;
        exact = mantissa < kExactLimit && decimals <= 22;
      }
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  if (exact) {
    const double value = static_cast<double>(mantissa) / kPow10[decimals];
    return negative ? -value : value;
  }
  double value = 0.0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return saturated(text);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace emberlink::grbl::parser
