// Text signatures read at compile time: a row of the binding kit names its callable once, in
// the signature its docstring starts with, and the keyword list, the argument format and the
// docstring are all derived from that one text.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace emberlink::python::bind {

// A string literal usable as a template argument: bind::method<"name($self, x)", ...>.
template <std::size_t N>
struct Text {
  char chars[N]{};
  constexpr Text(const char (&s)[N]) { std::copy_n(s, N, chars); }
  constexpr std::string_view view() const { return std::string_view(chars, N - 1); }
  static constexpr std::size_t size = N - 1;
};

namespace detail {

inline constexpr std::size_t kMaxParameters = 16;

struct ParsedSignature {
  bool valid = false;
  bool has_self = false;
  std::string_view name;
  std::array<std::string_view, kMaxParameters> params{};
  std::size_t count = 0;     // parameters other than $self
  std::size_t required = 0;  // the leading ones without a default
  std::size_t kwonly = kMaxParameters;  // the first keyword-only one (after a bare `*`)
};

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t'; }

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Plain loops rather than string_view::find and ==: GCC cannot evaluate those at compile time
// under the sanitizers (their memchr result is null-checked).
constexpr std::size_t index_of(std::string_view s, char c) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

constexpr bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

constexpr bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// "name(p1, p2=default, ...)", optionally "$self" first and a bare "*" before keyword-only
// parameters (which need a default); a default may hold quoted text or brackets with commas of
// their own.
constexpr ParsedSignature parse_signature(std::string_view text) {
  ParsedSignature out;
  const std::size_t open = index_of(text, '(');
  if (open == std::string_view::npos || text.empty() || text.back() != ')') return out;
  out.name = trim(text.substr(0, open));
  if (!is_identifier(out.name)) return out;
  std::string_view inside = text.substr(open + 1, text.size() - open - 2);
  bool seen_default = false;
  std::size_t start = 0;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i <= inside.size(); ++i) {
    const char c = i < inside.size() ? inside[i] : ',';
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      std::string_view piece = trim(inside.substr(start, i - start));
      start = i + 1;
      if (piece.empty()) {
        if (i == inside.size() && out.count == 0 && !out.has_self) break;  // "name()"
        return out;
      }
      if (same(piece, "$self")) {
        if (out.count != 0 || out.has_self) return out;
        out.has_self = true;
        continue;
      }
      if (same(piece, "*")) {
        if (out.kwonly != kMaxParameters) return out;
        out.kwonly = out.count;
        continue;
      }
      const std::size_t eq = index_of(piece, '=');
      std::string_view name = trim(piece.substr(0, eq));
      if (!is_identifier(name) || out.count == kMaxParameters) return out;
      if (eq == std::string_view::npos) {
        if (seen_default || out.kwonly != kMaxParameters) return out;  // required after a default or `*`
        ++out.required;
      } else {
        seen_default = true;
      }
      out.params[out.count++] = name;
    }
  }
  if (quote != 0 || depth != 0) return out;
  if (out.kwonly != kMaxParameters && out.kwonly == out.count) return out;  // a `*` with nothing after it
  out.valid = true;
  return out;
}

}  // namespace detail

// What a row needs from its signature, as static storage: the callable's name, the keyword list
// and the PyArg format ("O|OO:name"), each null-terminated.
template <Text S>
struct Signature {
  static constexpr detail::ParsedSignature parsed = detail::parse_signature(S.view());
  static constexpr bool valid = parsed.valid;
  static constexpr bool has_self = parsed.has_self;
  static constexpr std::size_t count = parsed.count;
  static constexpr std::size_t required = parsed.required;

  // "name\0p1\0p2\0...", so that each keyword is a C string of its own.
  static constexpr std::array<char, S.size + 2> names = [] {
    std::array<char, S.size + 2> buf{};
    std::size_t at = 0;
    for (char c : parsed.name) buf[at++] = c;
    buf[at++] = '\0';
    for (std::size_t i = 0; i < parsed.count; ++i) {
      for (char c : parsed.params[i]) buf[at++] = c;
      buf[at++] = '\0';
    }
    return buf;
  }();
  static constexpr std::array<std::size_t, detail::kMaxParameters> offsets = [] {
    std::array<std::size_t, detail::kMaxParameters> at{};
    std::size_t pos = parsed.name.size() + 1;
    for (std::size_t i = 0; i < parsed.count; ++i) {
      at[i] = pos;
      pos += parsed.params[i].size() + 1;
    }
    return at;
  }();
  static constexpr const char* name_text() { return names.data(); }
  static constexpr std::array<const char*, count + 1> keywords = [] {
    std::array<const char*, count + 1> list{};
    for (std::size_t i = 0; i < count; ++i) list[i] = names.data() + offsets[i];
    list[count] = nullptr;
    return list;
  }();
  static constexpr std::array<char, S.size + detail::kMaxParameters + 4> format = [] {
    std::array<char, S.size + detail::kMaxParameters + 4> buf{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < parsed.count; ++i) {
      if (i == parsed.required) buf[at++] = '|';
      if (i == parsed.kwonly) buf[at++] = '$';
      buf[at++] = 'O';
    }
    buf[at++] = ':';
    for (char c : parsed.name) buf[at++] = c;
    buf[at] = '\0';
    return buf;
  }();
};

// "<signature>\n--\n\n<description>" as static storage.
template <Text S, Text D>
struct DocString {
  static constexpr std::array<char, S.size + D.size + 6> text = [] {
    std::array<char, S.size + D.size + 6> buf{};
    std::size_t at = 0;
    for (char c : S.view()) buf[at++] = c;
    for (char c : std::string_view("\n--\n\n")) buf[at++] = c;
    for (char c : D.view()) buf[at++] = c;
    buf[at] = '\0';
    return buf;
  }();
};

}  // namespace emberlink::python::bind
