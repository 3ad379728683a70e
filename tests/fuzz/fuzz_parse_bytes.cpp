// Raw serial output: the discovery search against a byte-by-byte reference, and the device
// name extraction, whose text must always come out as valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "grbl/parser.hpp"

namespace parser = emberlink::grbl::parser;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool word(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// lower_text must already be lower case, as only s is folded. The length test comes first to keep
// s[i + k] in range.
bool at(std::string_view s, std::size_t i, std::string_view lower_text) {
  if (i + lower_text.size() > s.size()) return false;
  for (std::size_t k = 0; k < lower_text.size(); ++k) {
    if (lower(s[i + k]) != lower_text[k]) return false;
  }
  return true;
}

// The discovery pattern spelled out: \bgrbl(hal)?\b | <(idle|run|hold|alarm|home)[,|>] |
// \[(ver|opt|msg|gc): with ASCII case folding and ASCII word characters.
bool reference_discovery(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (at(s, i, "grbl") && (i == 0 || !word(s[i - 1]))) {
      // In "Grbl 1.1" the space at i + 4 ends the word. In "grblHAL" the H does not, so hal is
      // tried and the boundary is looked for at i + 7; the end of the input counts as one.
      if (i + 4 == s.size() || !word(s[i + 4])) return true;
      if (at(s, i + 4, "hal") && (i + 7 == s.size() || !word(s[i + 7]))) return true;
    }
    if (s[i] == '<') {
      for (std::string_view w : {"idle", "run", "hold", "alarm", "home"}) {
        // j is the index just after the word: 5 for "<Idle|", where the bar is found. A report cut
        // off as "<Idle" has j == s.size() and does not match.
        std::size_t j = i + 1 + w.size();
        if (at(s, i + 1, w) && j < s.size() && (s[j] == ',' || s[j] == '|' || s[j] == '>')) return true;
      }
    }
    if (s[i] == '[') {
      for (std::string_view w : {"ver", "opt", "msg", "gc"}) {
        std::size_t j = i + 1 + w.size();
        if (at(s, i + 1, w) && j < s.size() && s[j] == ':') return true;
      }
    }
  }
  return false;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. 0 marks a
    // stray continuation byte or a lead from 0xF8 up.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point for each length, indexed by n, to refuse overlong forms: C0 AF decodes
    // to 0x2F, which is below 0x80.
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  bool grbl = parser::is_grbl_output(bytes);
  check(grbl == reference_discovery(text));

  if (auto name = parser::extract_device_name_from_output(bytes)) {
    check(valid_utf8(*name));
    // An empty name is accepted only when the output has an opening bracket somewhere.
    check(!name->empty() || text.find("[") != std::string_view::npos);
  }
  return 0;
}
