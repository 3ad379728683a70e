/*
 * Turns one line of text such as "error=5:20" into a Fault, or into an error message for the user.
 * The text is split at the first '=' and then at the first ':', and the kind is looked up in a
 * table that also says whether its line number may be left out. Line numbers, codes and hex bytes
 * must be consumed in full, so one stray character fails the whole parse. No state is kept between
 * calls, so the caller passes the last line number each time for "+K" to be resolved.
 */
#include "emulator/faults.hpp"

#include <cctype>
#include <charconv>

namespace emberlink::emulator {
namespace {

bool parse_long(std::string_view s, long& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops quietly at the first character it can't use, so the end check is what refuses
  // "12x". out has been set to 12 by then, so callers must go by the result.
  return ec == std::errc{} && p == s.data() + s.size();
}

bool parse_line(std::string_view s, long last_line, long& out) {
  // With last_line 10, "+3" gives 13; "+0" is refused because that line has already been received.
  if (!s.empty() && s[0] == '+') {
    long k = 0;
    if (!parse_long(s.substr(1), k) || k < 1) return false;
    out = last_line + k;
    return true;
  }
  return parse_long(s, out) && out >= 1;
}

std::optional<std::string> parse_hex(std::string_view s) {
  if (s.size() % 2 != 0 || s.empty()) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    // Both digits must be used: "0g" parses as 0 after one character, and only the pointer check
    // catches it.
    if (ec != std::errc{} || p != s.data() + i + 2) return std::nullopt;
    bytes += static_cast<char>(v);
  }
  return bytes;
}

}  // namespace

// The length is given because the string contains a NUL; without it the constructor would stop
// there and keep three bytes.
std::string default_garbage() { return std::string("\xfe#%\x00&\xff*\r\n", 9); }

std::optional<Fault> parse_fault(std::string_view text, long last_line, std::string& error) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  const auto eq = text.find('=');
  // Without '=' eq is npos, and substr then takes the whole text as the kind, as in a bare
  // "reset".
  const std::string_view kind = text.substr(0, eq);
  const std::string_view args = eq == std::string_view::npos ? std::string_view{} : text.substr(eq + 1);
  const std::string_view first = args.substr(0, args.find(':'));
  const std::string_view rest =
      args.find(':') == std::string_view::npos ? std::string_view{} : args.substr(args.find(':') + 1);

  Fault f;
  struct Entry {
    std::string_view name;
    Fault::Kind kind;
    bool may_be_now;
  };
  static constexpr Entry kinds[] = {
      {"drop-answer", Fault::Kind::DropAnswer, false}, {"nul", Fault::Kind::NulOk, false},
      {"error", Fault::Kind::ErrorAnswer, false},      {"garbage", Fault::Kind::Garbage, true},
      {"stray-ok", Fault::Kind::StrayOk, true},        {"silent", Fault::Kind::Silent, false},
      {"drop-link", Fault::Kind::DropLink, true},      {"reset", Fault::Kind::Reset, true},
      {"slow", Fault::Kind::Slow, false},              {"alarm", Fault::Kind::Alarm, true},
  };
  const Entry* entry = nullptr;
  for (const auto& e : kinds)
    if (e.name == kind) entry = &e;
  if (entry == nullptr) {
    error = "unknown fault '" + std::string(kind) + "'";
    return std::nullopt;
  }
  f.kind = entry->kind;

  // Reads all of args, not just the part before ':', so "slow=5:1" is refused.
  if (f.kind == Fault::Kind::Slow) {
    long ms = 0;
    if (!parse_long(args, ms) || ms < 0) {
      error = "slow needs a delay in milliseconds: slow=MS";
      return std::nullopt;
    }
    f.ms = static_cast<double>(ms);
    return f;
  }
  // Covers both "stray-ok" and "alarm=:3"; f.line keeps its default of 0, which add_fault carries
  // out at once.
  if (first.empty()) {
    if (!entry->may_be_now) {
      error = std::string(kind) + " needs a line number: " + std::string(kind) + "=N or =+K";
      return std::nullopt;
    }
  } else if (!parse_line(first, last_line, f.line)) {
    error = "bad line number '" + std::string(first) + "' (N counts from 1, +K from the last line)";
    return std::nullopt;
  }
  if (f.kind == Fault::Kind::ErrorAnswer || f.kind == Fault::Kind::Alarm) {
    long code = 0;
    if (!parse_long(rest, code) || code < 1 || code > 255) {
      error = f.kind == Fault::Kind::Alarm ? "alarm needs a code: alarm=N:CODE or alarm=:CODE"
                                           : "error needs a code: error=N:CODE";
      return std::nullopt;
    }
    f.code = static_cast<int>(code);
  } else if (f.kind == Fault::Kind::Garbage) {
    // "garbage", "garbage=4" and "garbage=4:" all end up here with the default burst.
    if (rest.empty()) {
      f.bytes = default_garbage();
    } else if (auto bytes = parse_hex(rest)) {
      f.bytes = *bytes;
    } else {
      error = "garbage bytes must be hex pairs: garbage=N:fe00ff";
      return std::nullopt;
    }
  } else if (!rest.empty()) {
    error = std::string(kind) + " takes no ':' argument";
    return std::nullopt;
  }
  return f;
}

}  // namespace emberlink::emulator
