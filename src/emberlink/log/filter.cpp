/*
 * Turns a filter spec into a list of directives and an optional message pattern, then answers
 * whether a record passes. Parsing reports a bad part through warn and carries on with the rest.
 * It leaves the list sorted by target length and never empty, and enabled, which scans from the
 * back, relies on that order. matches adds the pattern test, and max_level gives the bound that
 * covers all directives.
 */
#include "log/filter.hpp"

#include <algorithm>
#include <array>

#include <re2/re2.h>

namespace emberlink::log {
namespace {

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only `a`, so `b` must already be lower-case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

constexpr std::uint8_t kTrace = static_cast<std::uint8_t>(Level::Trace);

}  // namespace

std::optional<std::uint8_t> parse_level(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames{"off", "error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // The index is the level's value: "off" is 0 and "trace" is 5.
    if (iequals(name, kNames[i])) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// Defined here, where RE2 is a complete type; the header only forward-declares it, and destroying
// the unique_ptr needs the full definition.
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;
Filter::~Filter() = default;

Filter Filter::parse(std::string_view spec, const std::function<void(const std::string&)>& warn) {
  Filter filter;
  std::string_view mods = spec;
  std::optional<std::string_view> pattern;
  if (auto slash = spec.find('/'); slash != std::string_view::npos) {
    if (spec.find('/', slash + 1) != std::string_view::npos) {
      warn("invalid logging spec '" + std::string(spec) + "' (too many '/'s)");
      // With two slashes the whole spec is dropped, leaving the errors-only default set below.
      mods = {};
    } else {
      mods = spec.substr(0, slash);
      pattern = spec.substr(slash + 1);
    }
  }

  // The last piece moves start past the end, which stops the loop: in "info,x=warn" (11
  // characters) start goes 0, 5, 12.
  for (std::size_t start = 0; start <= mods.size() && !mods.empty();) {
    auto comma = mods.find(',', start);
    std::string_view directive = trim(mods.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? mods.size() + 1 : comma + 1;
    if (!directive.empty()) {
      auto eq = directive.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(directive)) {
          filter.directives_.push_back({std::nullopt, *level});
        } else {
          filter.directives_.push_back({std::string(directive), kTrace});
        }
      } else if (directive.find('=', eq + 1) != std::string_view::npos) {
        warn("invalid logging spec '" + std::string(directive) + "'");
      } else {
        std::string_view target = directive.substr(0, eq);
        std::string_view level_text = directive.substr(eq + 1);
        if (level_text.empty()) {
          filter.directives_.push_back({std::string(target), kTrace});
        } else if (auto level = parse_level(level_text)) {
          filter.directives_.push_back({std::string(target), *level});
        } else {
          warn("invalid logging spec '" + std::string(directive) + "'");
        }
      }
    }
  }

  if (pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(re2::StringPiece(pattern->data(), pattern->size()), options);
    if (re->ok()) {
      filter.pattern_ = std::move(re);
    } else {
      warn("invalid regex filter - " + re->error());
    }
  }

  if (filter.directives_.empty()) {
    filter.directives_.push_back({std::nullopt, static_cast<std::uint8_t>(Level::Error)});
  }
  // Stable, so among equal targets the later directive is met first by the backward search:
  // "x=info,x=warn" gives warn. Directives without a target count as length 0 and so are tried
  // after longer ones.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(), [](const Directive& a, const Directive& b) {
    return (a.target ? a.target->size() : 0) < (b.target ? b.target->size() : 0);
  });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (!it->target || target.starts_with(*it->target)) {
      // The first match decides even when it refuses: with "info,x=off", target "x" is silent,
      // since Error, 1, exceeds 0.
      return static_cast<std::uint8_t>(level) <= it->level;
    }
  }
  return false;
}

bool Filter::matches(Level level, std::string_view target, std::string_view message) const {
  if (!enabled(level, target)) return false;
  if (!pattern_) return true;
  return RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *pattern_);
}

std::uint8_t Filter::max_level() const {
  std::uint8_t most = kOff;
  for (const Directive& d : directives_) most = std::max(most, d.level);
  return most;
}

}  // namespace emberlink::log
