// The framing of the controller's byte stream written the slow, literal way: cut a line, erase it,
// decode and trim it by scalar values, classify it (the damaged acknowledgement with RE2). The
// tests and the fuzz harness compare FlowControl::parse_incoming with it on random input, which is
// what shows the in-place scanner's semantics are the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "grbl/flow.hpp"

namespace framing_reference {

using emberlink::grbl::flow::GrblResponse;
using emberlink::grbl::flow::GrblResponseKind;
using emberlink::grbl::flow::PendingCommand;

// Decodes one scalar value; false for anything that is not strict UTF-8.
inline bool decode(std::string_view s, std::size_t& i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // 0 marks a byte that can't start a character: a continuation byte (0x80 to 0xBF) or 0xF8 and
  // up.
  std::size_t len = c < 0x80 ? 1 : c < 0xC0 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: C2 A0 starts as 2 and becomes (2 << 6) | 0x20 = 0xA0.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest value per length, so overlong forms fail: C0 80 decodes to 0, below the 0x80 that two
  // bytes need. Surrogates fail too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  char32_t cp = 0;
  while (i < s.size()) {
    if (!decode(s, i, cp)) return false;
  }
  return true;
}

inline bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims valid UTF-8 by decoding it into scalar values.
inline std::string trim(std::string_view s) {
  std::vector<std::pair<std::size_t, char32_t>> chars;  // (offset, value)
  std::size_t i = 0;
  char32_t cp = 0;
  while (i < s.size()) {
    std::size_t at = i;
    // The result is ignored because callers check valid_utf8 first; on a bad byte i would not move
    // and this loop would never end.
    decode(s, i, cp);
    chars.emplace_back(at, cp);
  }
  std::size_t first = 0, last = chars.size();
  while (first < last && white_space(chars[first].second)) ++first;
  while (last > first && white_space(chars[last - 1].second)) --last;
  if (first == last) return {};
  std::size_t begin = chars[first].first;
  // The end is the offset of the first trimmed character, which keeps a multi-byte last character
  // whole.
  std::size_t end = last == chars.size() ? s.size() : chars[last].first;
  return std::string(s.substr(begin, end - begin));
}

inline RE2::Options latin1() {
  RE2::Options options;
  // The buffer may hold any bytes; Latin-1 makes each byte one character, so invalid UTF-8 can't
  // hide an ok.
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

struct ReferenceFlow {
  std::string raw;
  std::deque<PendingCommand> pending;
  std::size_t buffered = 0;
  std::size_t releases = 0;
  std::size_t hardware_faults = 0;
  std::size_t dropped_lines = 0;

  void track(std::size_t bytes, std::optional<std::int64_t> op, std::string command) {
    pending.push_back({op, std::move(command), bytes});
    buffered += bytes;
  }

  // Answers belong to commands in the order tracked, so the front one goes. An answer with nothing
  // pending still counts in releases.
  std::optional<PendingCommand> release() {
    ++releases;
    if (pending.empty()) return std::nullopt;
    PendingCommand p = pending.front();
    pending.pop_front();
    buffered = buffered > p.bytes ? buffered - p.bytes : 0;
    return p;
  }

  std::vector<GrblResponse> feed(std::string_view data) {
    std::vector<GrblResponse> out;
    raw.append(data);
    static const RE2 corrupted_ack("o\\x00+k", latin1());
    for (std::size_t lf; (lf = raw.find('\n')) != std::string::npos;) {
      std::string line = raw.substr(0, lf + 1);
      raw.erase(0, lf + 1);
      if (!valid_utf8(line)) {
        ++dropped_lines;
        continue;
      }
      std::string text = trim(line);
      if (text.empty()) continue;
      if (text == "ok") {
        out.push_back({GrblResponseKind::Ok, "ok", release()});
      } else if (RE2::FullMatch(text, corrupted_ack)) {
        ++hardware_faults;
        out.push_back({GrblResponseKind::Ok, "ok", release()});
      } else if (text.size() >= 6 && text.starts_with("error:")) {
        release();
        out.push_back({GrblResponseKind::Error, text, std::nullopt});
      } else {
        out.push_back({GrblResponseKind::Line, text, std::nullopt});
      }
    }
    return out;
  }
};

}  // namespace framing_reference
