// The number readings every GRBL parser shares. Both refuse rather than guess: a field that
// does not read as a whole number is treated as absent by its caller.
//
// Defined inline: a status report carries up to a dozen numbers and arrives several times a
// second per session, so the readers should cost no more than the loop over their digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace emberlink::grbl::parser {

namespace detail {
// The general reader for what the short-decimal path below leaves: validated text whose
// digits exceed 2^53 or which has more than 22 decimals.
std::optional<double> parse_long_decimal(std::string_view text);
}  // namespace detail

// Optional '+' or '-', then one or more ASCII digits, nothing else, within 64 signed bits.
inline std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) return std::nullopt;
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? static_cast<std::int64_t>(std::uint64_t{0} - value) : static_cast<std::int64_t>(value);
}

// The whole text as a decimal floating-point number (optional sign, digits with at most one
// point, at least one digit; correctly rounded). Magnitudes beyond the range of a double read
// as infinity, those below its smallest step as zero, as a decimal reader does. Exponents,
// "inf" and "nan" are refused: none of the device's number fields can hold them.
//
// The common case skips the general reader: when the digits form an integer m below 2^53 and
// there are at most 22 decimals, m and 10^k are exact doubles and one IEEE division m / 10^k
// is the correctly rounded value (Clinger's fast path).
inline std::optional<double> parse_f64(std::string_view text) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  bool point = false;
  bool digit = false;
  bool exact = true;
  std::uint64_t mantissa = 0;
  int decimals = 0;
  for (; i < text.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (d <= 9) {
      digit = true;
      if (exact) {
        mantissa = mantissa * 10 + d;
        decimals += point ? 1 : 0;
        exact = mantissa < kExactLimit && decimals <= 22;
      }
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  if (!exact) return detail::parse_long_decimal(text);
  const double value = static_cast<double>(mantissa) / kPow10[decimals];
  return negative ? -value : value;
}

}  // namespace emberlink::grbl::parser
