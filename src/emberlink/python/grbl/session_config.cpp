// The configuration and dialect mappings of GrblSession, converted to engine values.
#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "python/grbl/session.hpp"
#include "python/pyutil.hpp"

namespace emberlink::python::grbl::session {
namespace {

using ::emberlink::grbl::dialect::GrblDialect;

// The value stored under `key` (borrowed), or nullptr: absent when no exception is set.
PyObject* lookup(PyObject* mapping, const char* key) {
  // The temporary key string can also fail to be created, so null has three causes: an absent key,
  // this failure, or an error while the dict compares keys. Callers tell them apart with
  // lookup_failed.
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) return nullptr;
  return PyDict_GetItemWithError(mapping, name.get());
}

// Meaningful only straight after lookup returned null, and only if no exception was pending before
// that lookup.
bool lookup_failed() { return PyErr_Occurred() != nullptr; }

// A Python integer within [low, high]. Anything else is refused naming the key: cutting a port
// or a baud rate down to its low bits would silently open another port or speed.
std::optional<unsigned long long> integer_in_range(PyObject* value, const char* name, unsigned long long low,
                                                   unsigned long long high, const char* what) {
  // True is an int to Python, but never a port or a speed anyone meant (it would open port 1).
  if (PyBool_Check(value)) {
    raise_argument_error(name, "'bool' object cannot be interpreted as " + std::string(what));
    return std::nullopt;
  }
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
    PyErr_Clear();
    raise_argument_error(name, "'" + type_name_of(value) + "' object cannot be interpreted as an integer");
    return std::nullopt;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) < low || static_cast<unsigned long long>(v) > high) {
    PyRef text = PyRef::steal(PyObject_Repr(index.get()));
    const char* shown = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    if (shown == nullptr) PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, fmt::format("config '{}': {} is not {} ({} to {})", name,
                                                  shown != nullptr ? shown : "the value", what, low, high).c_str());
    return std::nullopt;
  }
  return static_cast<unsigned long long>(v);
}

// Reads one key into `field` when present; false with an exception set on a conversion error.
template <typename T, typename Convert>
bool read_key(PyObject* mapping, const char* key, T& field, Convert convert) {
  // An absent key leaves field untouched, which is how the defaults in SessionConfig survive. A
  // false result means that an exception is set.
  PyObject* value = lookup(mapping, key);
  if (value == nullptr) return !lookup_failed();
  return convert(value, field);
}

bool read_bool(PyObject* mapping, const char* key, bool& field) {
  return read_key(mapping, key, field, [key](PyObject* value, bool& out) {
    auto v = arg_bool(value, key);
    if (!v) return false;
    out = *v;
    return true;
  });
}

bool read_f64(PyObject* mapping, const char* key, double& field) {
  auto v = get_f64(mapping, key);
  if (!v) return false;
  if (*v) field = **v;
  return true;
}

// A count: negative values become 0; one past 32 bits is refused rather than cut to its low bits
// (2**32 would become 0).
bool read_count(PyObject* mapping, const char* key, std::uint32_t& field) {
  auto v = get_i64(mapping, key);
  if (!v) return false;
  if (*v && **v > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    raise_overflow(key);
    return false;
  }
  if (*v) field = static_cast<std::uint32_t>(std::max<std::int64_t>(**v, 0));
  return true;
}

// The keys the two mappings know. A key outside its list is ignored, as it always was, but no
// longer silently: a misspelt time-out would otherwise leave its default in force unnoticed.
constexpr std::array<const char*, 21> kConfigKeys = {
    "host", "tcp_port", "port", "baudrate", "poll_status_while_running", "deadlock_detection",
    "rx_buffer_size_override", "cached_rx_buffer_size", "stall_timeout_min", "stall_timeout_max",
    "stall_timeout_safety_factor", "stall_timeout_default", "safety_shutdown_delay", "unanswered_poll_limit",
    "poll_response_attempts", "poll_response_interval", "handshake_timeout", "handshake_poll_interval",
    "status_poll_interval", "reconnect_delay", "command_timeout",
};
constexpr std::array<const char*, 13> kDialectKeys = {
    "home_all", "home_axis", "move_to", "jog", "clear_alarm", "laser_on", "laser_off", "focus_laser_on",
    "tool_change", "set_wcs_offset", "probe_cycle", "emergency_stop", "safety_off_commands",
};

// Characters two keys share in order (their longest common subsequence).
std::size_t common_length(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (char c : a) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = c == b[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key most like `key` (the share of both texts' characters they have in common, as
// difflib measures it: a truncated key still finds its full name); the first of the list among
// equals.
const char* closest_key(std::string_view key, std::span<const char* const> known) {
  const char* best = known.front();
  double best_score = -1;
  for (const char* candidate : known) {
    const std::string_view name(candidate);
    const double score = 2.0 * static_cast<double>(common_length(key, name)) /
                         static_cast<double>(key.size() + name.size());
    if (score > best_score) {
      best = candidate;
      best_score = score;
    }
  }
  return best;
}

// A UserWarning for each key of `mapping` that is not in `known`, naming the nearest known one.
// -1 with the exception set when the warning is turned into an error (`-W error`).
int warn_unknown_keys(PyObject* mapping, std::span<const char* const> known, const char* what) {
  PyRef keys = PyRef::steal(PyDict_Keys(mapping));
  if (!keys) return -1;
  const Py_ssize_t count = PyList_Size(keys.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* key = PyList_GetItem(keys.get(), i);  // borrowed; the list owns it
    if (key == nullptr) return -1;
    std::string shown;
    if (PyUnicode_Check(key)) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      if (text == nullptr) return -1;
      shown.assign(text, static_cast<std::size_t>(size));
      if (std::any_of(known.begin(), known.end(), [&](const char* k) { return shown == k; })) continue;
    } else {
      PyRef repr = PyRef::steal(PyObject_Repr(key));
      const char* text = repr ? PyUnicode_AsUTF8AndSize(repr.get(), nullptr) : nullptr;
      if (text == nullptr) return -1;
      shown = text;
    }
    const std::string message = fmt::format("unknown {} key `{}`, ignored; did you mean `{}`?", what, shown,
                                            closest_key(shown, known));
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) return -1;
  }
  return 0;
}

}  // namespace

// The outer optional is empty on failure, with an exception set; the inner one is empty when the
// key is absent. Callers test the outer one first, then keep their default if the inner one is
// empty.
std::optional<std::optional<double>> get_f64(PyObject* mapping, const char* key) {
  PyObject* value = lookup(mapping, key);
  if (value == nullptr) {
    if (lookup_failed()) return std::nullopt;
    // The inner type is spelled out because a plain nullopt here would mean failure, with no
    // exception set to explain it.
    return std::optional<double>{};
  }
  if (PyBool_Check(value)) return std::optional<double>{value == Py_True ? 1.0 : 0.0};
  auto v = arg_f64(value, key);
  if (!v) return std::nullopt;
  return std::optional<double>{*v};
}

// Has the same two levels as get_f64. No range is applied beyond 64 signed bits, so each caller
// sets its own limits.
std::optional<std::optional<std::int64_t>> get_i64(PyObject* mapping, const char* key) {
  PyObject* value = lookup(mapping, key);
  if (value == nullptr) {
    if (lookup_failed()) return std::nullopt;
    return std::optional<std::int64_t>{};
  }
  auto v = arg_i64(value, key);
  if (!v) return std::nullopt;
  return std::optional<std::int64_t>{*v};
}

std::optional<engine::TransportSpec> transport_from_config(PyObject* mapping) {
  // The presence of the key selects telnet, whatever its value: "port" and "baudrate" are then not
  // read, and a host that fails to convert is an error, not a fall back to serial.
  if (PyObject* host = lookup(mapping, "host")) {
    auto text = arg_str(host, "host");
    if (!text) return std::nullopt;
    // 23 is the standard telnet port, used when "tcp_port" is absent.
    engine::TelnetSpec spec{std::move(*text), 23};
    if (PyObject* port = lookup(mapping, "tcp_port")) {
      auto number = integer_in_range(port, "tcp_port", 1, 65535, "a TCP port");
      if (!number) return std::nullopt;
      // The range check above allows at most 65535, so the cast to 16 bits loses nothing.
      spec.port = static_cast<std::uint16_t>(*number);
    } else if (lookup_failed()) {
      return std::nullopt;
    }
    return engine::TransportSpec{std::move(spec)};
  }
  // A failed lookup of "host" also yields null. Without this check it would be taken for an absent
  // key and go on to the serial branch with an exception pending.
  if (lookup_failed()) return std::nullopt;
  engine::SerialSpec spec{std::string(), 115200};
  if (PyObject* port = lookup(mapping, "port")) {
    auto text = arg_str(port, "port");
    if (!text) return std::nullopt;
    spec.port = std::move(*text);
  } else if (lookup_failed()) {
    return std::nullopt;
  }
  if (PyObject* baud = lookup(mapping, "baudrate")) {
    // Any rate the serial layer can hand to the port (custom rates included); the port itself
    // refuses a rate its driver cannot set when it opens.
    auto number = integer_in_range(baud, "baudrate", 1, std::numeric_limits<std::uint32_t>::max(), "a baud rate");
    if (!number) return std::nullopt;
    // The upper limit was the largest 32-bit value, so this cast keeps the number whole.
    spec.baud = static_cast<std::uint32_t>(*number);
  } else if (lookup_failed()) {
    return std::nullopt;
  }
  return engine::TransportSpec{std::move(spec)};
}

std::optional<engine::SessionConfig> build_config(engine::TransportSpec transport, PyObject* mapping) {
  engine::SessionConfig config;
  config.transport = std::move(transport);
  if (mapping == nullptr || mapping == Py_None) return config;

  if (!read_bool(mapping, "poll_status_while_running", config.poll_status_while_running)) return std::nullopt;
  if (!read_bool(mapping, "deadlock_detection", config.deadlock_detection)) return std::nullopt;
  {
    auto v = get_i64(mapping, "rx_buffer_size_override");
    if (!v) return std::nullopt;
    if (*v) config.rx_buffer_size_override = **v;
  }
  {
    auto v = get_i64(mapping, "cached_rx_buffer_size");
    if (!v) return std::nullopt;
    if (*v && **v > 0) config.cached_rx_buffer_size = static_cast<std::size_t>(**v);
  }
  const std::pair<const char*, double engine::SessionConfig::*> stall_fields[] = {
      {"stall_timeout_min", &engine::SessionConfig::stall_timeout_min},
      {"stall_timeout_max", &engine::SessionConfig::stall_timeout_max},
      {"stall_timeout_safety_factor", &engine::SessionConfig::stall_timeout_safety_factor},
      {"stall_timeout_default", &engine::SessionConfig::stall_timeout_default},
      {"safety_shutdown_delay", &engine::SessionConfig::safety_shutdown_delay},
  };
  for (const auto& [key, field] : stall_fields) {
    if (!read_f64(mapping, key, config.*field)) return std::nullopt;
  }
  // The per-line stall time-out is an estimate clamped between the two: they must be ordered.
  if (!(config.stall_timeout_min <= config.stall_timeout_max)) {
    const std::string message = fmt::format("stall_timeout_min ({}) must not exceed stall_timeout_max ({})",
                                            config.stall_timeout_min, config.stall_timeout_max);
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return std::nullopt;
  }
  if (!read_count(mapping, "unanswered_poll_limit", config.unanswered_poll_limit)) return std::nullopt;
  if (!read_count(mapping, "poll_response_attempts", config.poll_response_attempts)) return std::nullopt;
  const std::pair<const char*, double engine::SessionConfig::*> timing_fields[] = {
      {"poll_response_interval", &engine::SessionConfig::poll_response_interval},
      {"handshake_timeout", &engine::SessionConfig::handshake_timeout},
      {"handshake_poll_interval", &engine::SessionConfig::handshake_poll_interval},
      {"status_poll_interval", &engine::SessionConfig::status_poll_interval},
      {"reconnect_delay", &engine::SessionConfig::reconnect_delay},
      {"command_timeout", &engine::SessionConfig::command_timeout},
  };
  for (const auto& [key, field] : timing_fields) {
    if (!read_f64(mapping, key, config.*field)) return std::nullopt;
  }
  if (warn_unknown_keys(mapping, kConfigKeys, "configuration") < 0) return std::nullopt;
  return config;
}

std::optional<GrblDialect> parse_dialect(PyObject* mapping) {
  std::vector<std::pair<std::string, std::string>> templates;
  std::optional<std::vector<std::string>> safety_off;
  if (mapping != nullptr && mapping != Py_None) {
    // A snapshot of the items: converting a sequence can run Python code that changes the dict.
    PyRef items = PyRef::steal(PyDict_Items(mapping));
    if (!items) return std::nullopt;
    const Py_ssize_t count = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* item = PyList_GetItem(items.get(), i);  // borrowed; the list owns it
      if (item == nullptr) return std::nullopt;
      PyRef k = PyRef::borrow(PyTuple_GetItem(item, 0)), v = PyRef::borrow(PyTuple_GetItem(item, 1));
      if (!k || !v) return std::nullopt;
      auto name = arg_str(k.get(), "dialect");
      if (!name) return std::nullopt;
      if (*name == "safety_off_commands") {
        if (PyUnicode_Check(v.get())) {
          PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
          return std::nullopt;
        }
        auto list = arg_str_list(v.get(), "safety_off_commands");
        if (!list) return std::nullopt;
        safety_off = std::move(*list);
        continue;
      }
      if (!PyUnicode_Check(v.get())) continue;  // not a template: ignored
      auto text = arg_str(v.get(), name->c_str());
      if (!text) return std::nullopt;  // a text that cannot be encoded is refused, not skipped
      templates.emplace_back(std::move(*name), std::move(*text));
    }
    if (warn_unknown_keys(mapping, kDialectKeys, "dialect") < 0) return std::nullopt;
  }
  return GrblDialect::from_entries(templates, std::move(safety_off));
}

}  // namespace emberlink::python::grbl::session
