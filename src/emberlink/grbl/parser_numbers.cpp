#include "grbl/parser_numbers.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace emberlink::grbl::parser::detail {
namespace {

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

std::optional<double> parse_long_decimal(std::string_view text) {
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes '-' but never '+'
  double value = 0.0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return saturated(text);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace emberlink::grbl::parser::detail
