/*
 * Decodes UTF-8 one sequence at a time and builds validation, lossy repair, prefix cutting and
 * trimming on that one decoder. Forward scans advance by the length decode_one reports, which is
 * at least 1 even for malformed bytes, so they cannot stall. Trimming from the end steps back to a
 * candidate start and confirms it by decoding forward. The views returned point into the caller's
 * bytes, which must outlive them.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace emberlink::text {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool all_ascii(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    // The mask picks the top bit of each of the eight bytes, so byte order does not matter.
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i) {
    if (p[i] & 0x80) return false;
  }
  return true;
}

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Start of the character that ends at s[end - 1]; a byte that ends no well-formed sequence
// counts as one character on its own.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  std::size_t back = 0;
  // Three steps back suffice, since the longest sequence has four bytes.
  while (start > 0 && back < 3 && is_continuation(static_cast<unsigned char>(s[start]))) {
    --start;
    ++back;
  }
  std::size_t len = 0;
  // The sequence must end exactly at `end`: for C2 A0 80 the walk reaches C2, but its length is 2,
  // not 3, so the stray 80 stands alone.
  if (decode_one(s, start, len) != kInvalid && start + len == end) return start;
  return end - 1;
}

}  // namespace

char32_t decode_one(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kInvalid;  // a continuation byte, C0/C1 (always overlong) or F5..FF
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return kInvalid;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) return kInvalid;
    // Each continuation byte adds six bits: E2 82 AC gives 0x02, 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    // Grows only after a byte is accepted, so on failure it covers the valid prefix: E2 82 41
    // reports 2 and leaves 41 to be decoded next.
    len = k + 1;
  }
  return cp;
}

bool valid_utf8(std::string_view s) {
  if (all_ascii(reinterpret_cast<const unsigned char*>(s.data()), s.size())) return true;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (decode_one(s, i, len) == kInvalid) return false;
    i += len;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: a single bad byte becomes three, so the output can outgrow it.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = 0;
    if (decode_one(bytes, i, len) == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < s.size(); ++n) {
    std::size_t len = 0;
    decode_one(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // the common case: no decoding
      if (!ascii_space(b)) break;
      ++i;
      continue;
    }
    std::size_t len = 0;
    const char32_t c = decode_one(s, i, len);
    if (c == kInvalid || !is_white_space(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!ascii_space(b)) break;
      // An ASCII byte is never part of a longer sequence, so it can be dropped without looking
      // back.
      --end;
      continue;
    }
    const std::size_t start = previous_start(s, end);
    std::size_t len = 0;
    const char32_t c = decode_one(s, start, len);
    if (c == kInvalid || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace emberlink::text
