/*
 * Lowercases ASCII letters in a copy of the given text.
 */
#include "grbl/parser_text.hpp"

namespace emberlink::grbl::parser::text {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Independent of locale; 'G' becomes 71 - 65 + 97 = 103, 'g'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace emberlink::grbl::parser::text
