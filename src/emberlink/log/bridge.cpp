/*
 * Sends each record that passes the current filter to one destination: a consumer callback, a file
 * or standard error. The sink object itself is stateless and lives as long as the process; filter
 * and destination sit together in LOGGER, which configure_bridge replaces as a whole under
 * logger_mutex while other threads go on logging.
 */
#include "log/bridge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "log/filter.hpp"
#include "log/log.hpp"

namespace emberlink::log {
namespace {

struct LoggerState {
  Filter filter;
  int fd = -1;  // -1: standard error
  RecordConsumer consumer = nullptr;  // set: records go there, not to a file descriptor

  LoggerState(Filter f, int file, RecordConsumer to) : filter(std::move(f)), fd(file), consumer(to) {}
  LoggerState(const LoggerState&) = delete;
  LoggerState& operator=(const LoggerState&) = delete;
  ~LoggerState() {
    if (fd >= 0) ::close(fd);
  }
};

// Lines are written whole under this lock, so lines from different threads never interleave and
// a re-target is seen entirely before or entirely after any one record.
std::mutex logger_mutex;
std::unique_ptr<LoggerState> LOGGER;

// Loops because write() may accept only part of the data. Errors are not reported; without
// retry_interrupted a signal also ends the attempt, and the rest of the line is dropped.
void write_all(int fd, std::string_view data, bool retry_interrupted) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR && retry_interrupted) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string timestamp_now() {
  using namespace std::chrono;
  auto now = system_clock::now().time_since_epoch();
  // A clock set before 1970 would give negative milliseconds, so it is pinned to the epoch.
  if (now.count() < 0) return "1970-01-01T00:00:00.000Z";
  auto secs = duration_cast<seconds>(now);
  auto millis = duration_cast<milliseconds>(now - secs).count();
  auto t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

class BridgeLogger final : public Sink {
 public:
  bool enabled(Level level, std::string_view target) const override {
    std::lock_guard lock(logger_mutex);
    return LOGGER && LOGGER->filter.enabled(level, target);
  }

  void log(Level level, std::string_view target, std::string_view message) override {
    // Formatted before the lock is taken, to keep the time other threads wait short.
    std::string line = format_line(level_name(level), target, message);
    std::lock_guard lock(logger_mutex);
    // Checked again although enabled() said yes: the configuration may have been swapped in
    // between, and only here is the message known to the pattern.
    if (!LOGGER || !LOGGER->filter.matches(level, target, message)) return;
    if (LOGGER->consumer != nullptr) {
      LOGGER->consumer(level, target, message);
    } else if (LOGGER->fd >= 0) {
      write_all(LOGGER->fd, line, true);
    } else {
      write_all(STDERR_FILENO, line, false);
    }
  }

  // Records go out through write() and leave nothing buffered; this flushes only the stdio stream.
  void flush() override { std::fflush(stderr); }
};

BridgeLogger bridge_logger;

void print_filter_warning(const std::string& reason) {
  write_all(STDERR_FILENO, "warning: " + reason + ", ignoring it\n", true);
}

}  // namespace

std::string format_line(std::string_view level, std::string_view target, std::string_view message) {
  return fmt::format("[{} {:<5} {}] {}\n", timestamp_now(), level, target, message);
}

void configure_bridge(std::string_view filter_text, const std::optional<std::string>& path,
                      RecordConsumer consumer) {
  Filter filter = Filter::parse(filter_text, print_filter_warning);
  std::uint8_t most_verbose = filter.max_level();
  int fd = path && consumer == nullptr ? ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666) : -1;
  // Has an effect on the first call only; later calls keep the same sink and just replace LOGGER.
  install_sink(&bridge_logger);
  {
    std::lock_guard lock(logger_mutex);
    LOGGER = std::make_unique<LoggerState>(std::move(filter), fd, consumer);  // closes the previous file
  }
  // Raised last on first use: until then the maximum is off, so the macros pass no record before
  // LOGGER is filled.
  set_max_level(most_verbose);
}

}  // namespace emberlink::log
