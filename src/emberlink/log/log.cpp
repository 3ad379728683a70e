/*
 * Holds the maximum level and the sink pointer that the logging macros read; both start out
 * letting nothing through.
 */
#include "log/log.hpp"

namespace emberlink::log {

namespace detail {
std::atomic<std::uint8_t> max_level{kOff};
std::atomic<Sink*> sink{nullptr};
}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void set_max_level(std::uint8_t level) { detail::max_level.store(level, std::memory_order_relaxed); }

bool install_sink(Sink* sink) {
  Sink* expected = nullptr;
  // Succeeds only while the pointer is null, so of two racing callers one wins.
  return detail::sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

}  // namespace emberlink::log
