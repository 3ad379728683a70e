#include "grbl/parser_numbers.hpp"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <string>
#include <system_error>

#include <locale.h>

namespace emberlink::grbl::parser {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// strtod in the "C" locale, whatever locale the host process has set.
double strtod_c(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars takes a '-' itself but never a '+'; after a stripped '+' a digit must follow.
  if (text.empty() || !(is_digit(text.front()) || text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<double> parse_f64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  // Only decimal digits and one point: from_chars alone would also take exponents, "inf" and
  // "nan", which none of the device's number fields can hold.
  std::size_t start = text.front() == '-' ? 1 : 0;
  bool point = false;
  bool digit = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (is_digit(c)) {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  double value = 0.0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return strtod_c(std::string(text));  // inf or 0, signed
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace emberlink::grbl::parser
