// Target filters: "directive,directive/pattern", as RUST_LOG-style tools spell them.
//   level          sets the level for every target (off, error, warn, info, debug, trace)
//   target         enables every level for targets beginning with `target`
//   target=level   sets the level for those targets ("target=" enables every level)
// The longest matching target prefix decides; an optional RE2 pattern must match the message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace re2 {
class RE2;
}

namespace emberlink::log {

class Filter {
 public:
  // `warn` receives each rejected part's reason, e.g. "invalid logging spec 'x=loud'".
  static Filter parse(std::string_view spec, const std::function<void(const std::string&)>& warn);

  Filter(Filter&&) noexcept;
  Filter& operator=(Filter&&) noexcept;
  ~Filter();

  bool enabled(Level level, std::string_view target) const;
  bool matches(Level level, std::string_view target, std::string_view message) const;
  std::uint8_t max_level() const;

 private:
  struct Directive {
    std::optional<std::string> target;  // absent: applies to every target
    std::uint8_t level;                 // kOff .. Trace
  };
  Filter() = default;
  std::vector<Directive> directives_;  // shortest target first; the search runs backwards
  std::unique_ptr<re2::RE2> pattern_;
};

// "off", "error", ... "trace" in any case.
std::optional<std::uint8_t> parse_level(std::string_view name);

}  // namespace emberlink::log
