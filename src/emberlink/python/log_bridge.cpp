#include "python/log_bridge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "log/filter.hpp"
#include "log/log.hpp"
#include "python/pyutil.hpp"

namespace emberlink::python {
namespace {

constexpr const char* kFilterVariable = "EMBERLINK_LOG";
constexpr const char* kDefaultFilter = "warn";

struct LoggerState {
  log::Filter filter;
  int fd = -1;  // -1: standard error

  LoggerState(log::Filter f, int file) : filter(std::move(f)), fd(file) {}
  LoggerState(const LoggerState&) = delete;
  LoggerState& operator=(const LoggerState&) = delete;
  ~LoggerState() {
    if (fd >= 0) ::close(fd);
  }
};

// Lines are written whole under this lock, so lines from different threads never interleave and
// a re-target is seen entirely before or entirely after any one record.
std::mutex logger_mutex;
std::optional<LoggerState> LOGGER;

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
  if (now.count() < 0) return "1970-01-01T00:00:00.000Z";
  auto secs = duration_cast<seconds>(now);
  auto millis = duration_cast<milliseconds>(now - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

class BridgeLogger final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view target) const override {
    std::lock_guard lock(logger_mutex);
    return LOGGER && LOGGER->filter.enabled(level, target);
  }

  void log(log::Level level, std::string_view target, std::string_view message) override {
    std::string line = fmt::format("[{} {:<5} {}] {}\n", timestamp_now(), log::level_name(level), target, message);
    std::lock_guard lock(logger_mutex);
    if (!LOGGER || !LOGGER->filter.matches(level, target, message)) return;
    if (LOGGER->fd >= 0) {
      write_all(LOGGER->fd, line, true);
    } else {
      write_all(STDERR_FILENO, line, false);
    }
  }

  void flush() override { std::fflush(stderr); }
};

BridgeLogger bridge_logger;

void print_filter_warning(const std::string& reason) {
  write_all(STDERR_FILENO, "warning: " + reason + ", ignoring it\n", true);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Opens `path` for appending; -1 when it cannot be opened (the caller then uses stderr).
int open_log_file(PyObject* path) {
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(path));
  if (!encoded) {
    PyErr_Clear();
    return -1;
  }
  char* raw = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &raw, &size) < 0) {
    PyErr_Clear();
    return -1;
  }
  return ::open(raw, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

PyObject* init_logging(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"filter", "path", nullptr};
    PyObject* filter_arg = Py_None;
    PyObject* path_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:init_logging", const_cast<char**>(kwlist), &filter_arg,
                                     &path_arg)) {
      return nullptr;
    }
    auto filter_text = arg_opt_str(filter_arg, "filter");
    if (!filter_text) return nullptr;
    if (path_arg != Py_None && !PyUnicode_Check(path_arg)) {
      raise_argument_error("path", "'" + type_name_of(path_arg) + "' object cannot be converted to 'PyString'");
      return nullptr;
    }

    std::string spec = filter_text->value_or(kDefaultFilter);
    if (const char* env = std::getenv(kFilterVariable); env != nullptr && valid_utf8(env)) spec = env;

    log::Filter filter = log::Filter::parse(spec, print_filter_warning);
    log::set_max_level(filter.max_level());
    int fd = path_arg != Py_None ? open_log_file(path_arg) : -1;
    log::install_sink(&bridge_logger);
    {
      std::lock_guard lock(logger_mutex);
      LOGGER.reset();  // closes the previous file
      LOGGER.emplace(std::move(filter), fd);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef def[] = {
    {"init_logging", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init_logging)),
     METH_VARARGS | METH_KEYWORDS,
     "init_logging(filter=None, path=None)\n--\n\n"
     "Initialise the module's logger so that session diagnostics reach stderr or, when *path* is "
     "given, a dedicated log file opened in append mode.\n\n"
     "The filter defaults to ``warn``. Pass a filter string such as "
     "``emberlink::grbl::flow=trace,warn`` (comma-separated ``level``, ``target`` or "
     "``target=level`` directives, optionally followed by ``/pattern`` to filter messages), or set "
     "the EMBERLINK_LOG environment variable, which always wins over the argument. Calling it "
     "again re-targets output and replaces the filter."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* init_logging_def() { return def; }

}  // namespace emberlink::python
