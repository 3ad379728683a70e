// The levelled logging facade every engine layer writes through.
//
// A record is formatted only when it can be written: the macros first compare the level with a
// process-wide maximum (one relaxed atomic load; nothing else is evaluated when it fails), then ask
// the installed sink whether the target is enabled. Until a sink is installed the maximum is "off".
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace emberlink::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// 0 means nothing passes; otherwise the most verbose level any directive of the filter allows.
inline constexpr std::uint8_t kOff = 0;

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// Where records go. Implementations must be callable from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Called only after enabled() said yes; the sink may still drop the record (message filters).
  virtual void log(Level level, std::string_view target, std::string_view message) = 0;
  virtual void flush() = 0;
};

namespace detail {
extern std::atomic<std::uint8_t> max_level;
extern std::atomic<Sink*> sink;
}  // namespace detail

inline bool level_passes(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

void set_max_level(std::uint8_t level);
// Installs the process's sink once; returns false (and changes nothing) when one is installed.
bool install_sink(Sink* sink);

// Asked before the record's arguments are evaluated, so a filtered-out record costs no formatting.
inline bool target_enabled(Level level, std::string_view target) {
  Sink* s = detail::sink.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level, target);
}

template <typename... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Sink* s = detail::sink.load(std::memory_order_acquire);
  if (s == nullptr) return;
  s->log(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace emberlink::log

#define EMBER_LOG(level, target, ...)                                        \
  do {                                                                       \
    if (::emberlink::log::level_passes(level) &&                             \
        ::emberlink::log::target_enabled((level), (target)))                 \
      ::emberlink::log::write((level), (target), __VA_ARGS__);               \
  } while (0)

#define LOG_ERROR(target, ...) EMBER_LOG(::emberlink::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) EMBER_LOG(::emberlink::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) EMBER_LOG(::emberlink::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) EMBER_LOG(::emberlink::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) EMBER_LOG(::emberlink::log::Level::Trace, target, __VA_ARGS__)
