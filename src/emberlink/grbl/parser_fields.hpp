// Exact readers for the anchored matches of the status-report field patterns.
//
// A status report arrives several times a second per session, and RE2's fixed cost per search
// is larger than the whole of a well-formed field. These readers give, for a match that begins
// where the field's numbers begin, precisely the groups RE2 gives for POS_RE, FS_RE and BF_RE
// (see parser_patterns.cpp); when they find no match there, the caller runs the RE2 search,
// which alone decides every other case. Leftmost-first and greedy: the numbers of the patterns
// can never give back characters to a later token, because every later token starts with ','
// and a number cannot end right before a ',' it could also have consumed. tests/fuzz
// (fuzz_parse_state) checks them against the RE2 searches on arbitrary input.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace emberlink::grbl::parser::fields {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// End of the greedy `-?\d+\.?\d*` at `i`, or npos when none starts there.
inline std::size_t number_end(std::string_view s, std::size_t i) {
  std::size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  const std::size_t digits = j;
  while (j < s.size() && is_digit(s[j])) ++j;
  if (j == digits) return std::string_view::npos;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && is_digit(s[j])) ++j;
  }
  return j;
}

// End of the greedy `\d+` at `i`, or npos.
inline std::size_t digits_end(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && is_digit(s[j])) ++j;
  return j == i ? std::string_view::npos : j;
}

struct PositionGroups {
  std::array<std::string_view, 6> group{};
  std::size_t count = 0;  // 2 to 6 groups took part, in order
};

// POS_RE `:(num),(num)(?:,(num))?` and three more optional groups, anchored at s[colon] == ':'.
inline bool position_at(std::string_view s, std::size_t colon, PositionGroups& out) {
  constexpr auto npos = std::string_view::npos;
  std::size_t start = colon + 1;
  std::size_t end = number_end(s, start);
  if (end == npos || end >= s.size() || s[end] != ',') return false;
  out.group[0] = s.substr(start, end - start);
  start = end + 1;
  end = number_end(s, start);
  if (end == npos) return false;
  out.group[1] = s.substr(start, end - start);
  out.count = 2;
  // The optional groups: each takes ",num" when it is there; a later one cannot take part
  // without the one before, since it would have to match the very text that one refused.
  while (out.count < out.group.size() && end < s.size() && s[end] == ',') {
    start = end + 1;
    std::size_t next = number_end(s, start);
    if (next == npos) break;
    out.group[out.count++] = s.substr(start, next - start);
    end = next;
  }
  return true;
}

// FS_RE / BF_RE `XX:(\d+),(\d+)` anchored at 0, for a field known to begin with the prefix of
// length `prefix`.
inline bool digit_pair_at(std::string_view s, std::size_t prefix, std::string_view& first, std::string_view& second) {
  constexpr auto npos = std::string_view::npos;
  std::size_t end = digits_end(s, prefix);
  if (end == npos || end >= s.size() || s[end] != ',') return false;
  first = s.substr(prefix, end - prefix);
  std::size_t start = end + 1;
  end = digits_end(s, start);
  if (end == npos) return false;
  second = s.substr(start, end - start);
  return true;
}

}  // namespace emberlink::grbl::parser::fields
