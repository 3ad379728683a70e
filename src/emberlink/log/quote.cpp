/*
 * Decodes the text character by character and copies it between double quotes, escaping what would
 * end the literal, break the line or not be seen.
 */
#include "log/quote.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace emberlink::log {
namespace {

bool invisible(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  // Room for the text and both quotes; escapes may make it grow.
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t cp = ::emberlink::text::decode_one(text, i, len);
    if (cp == ::emberlink::text::kInvalid) {
      // Byte by byte, so that every byte of an invalid subpart shows.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      // 0xFF alone gives \xff, and decoding resumes at the very next byte.
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (invisible(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace emberlink::log
