#include "python/log_bridge.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "log/bridge.hpp"
#include "python/bind.hpp"
#include "python/log_forward.hpp"
#include "python/pyutil.hpp"
#include "text/utf8.hpp"

namespace emberlink::python {
namespace {

constexpr const char* kFilterVariable = "EMBERLINK_LOG";
constexpr const char* kDefaultFilter = "warn";

// The path in the filesystem encoding; nullopt (and no exception) when it cannot be encoded,
// which then counts as an unopenable path.
std::optional<std::string> encode_path(PyObject* path) {
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(path));
  char* raw = nullptr;
  Py_ssize_t size = 0;
  if (!encoded || PyBytes_AsStringAndSize(encoded.get(), &raw, &size) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string out(raw, static_cast<std::size_t>(size));
  // An embedded NUL would silently open a different, shorter path.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// A path argument: a str, borrowed for the call (encoded with the filesystem encoding later,
// so that surrogate-escaped bytes of a path survive).
struct PathText {
  PyObject* text;
};

}  // namespace
}  // namespace emberlink::python

namespace emberlink::python::bind {
template <>
struct Convert<PathText> {
  static std::optional<PathText> from(PyObject* o, const char* name) {
    if (PyUnicode_Check(o)) return PathText{o};
    raise_argument_error(name, "'" + type_name_of(o) + "' object cannot be converted to 'PyString'");
    return std::nullopt;
  }
};
}  // namespace emberlink::python::bind

namespace emberlink::python {
namespace {

PyObject* init_logging(std::optional<std::string> filter, std::optional<PathText> path_arg,
                       bind::Default<bool, false> python_logging) {
  if (python_logging && path_arg) {
    PyErr_SetString(PyExc_ValueError,
                    "init_logging: `path` and `python_logging=True` exclude each other (the records go either to "
                    "the file or to logging)");
    return nullptr;
  }
  // The thread that hands the records to logging runs before the first record can reach it.
  if (python_logging && log_forward::start() < 0) return nullptr;
  std::string spec = filter.value_or(kDefaultFilter);
  if (const char* env = std::getenv(kFilterVariable); env != nullptr && ::emberlink::text::valid_utf8(env)) spec = env;

  std::optional<std::string> path;
  if (path_arg) {
    path = encode_path(path_arg->text);
    // A path that cannot even be encoded cannot be opened: same fallback, standard error.
    if (!path) path = std::string();
  }
  if (path && path->empty()) path.reset();
  log::configure_bridge(spec, path, python_logging ? &log_forward::consume : nullptr);
  Py_RETURN_NONE;
}

PyMethodDef def[] = {
    bind::function<"init_logging(filter=None, path=None, *, python_logging=False)",
                   "Initialise the module's logger so that session diagnostics reach stderr or, when *path* is "
                   "given, a dedicated log file opened in append mode.\n\n"
                   "The filter defaults to ``warn``. Pass a filter string such as "
                   "``emberlink::grbl::flow=trace,warn`` (comma-separated ``level``, ``target`` or "
                   "``target=level`` directives, optionally followed by ``/pattern`` to filter messages), or set "
                   "the EMBERLINK_LOG environment variable, which always wins over the argument. Calling it "
                   "again re-targets output and replaces the filter.\n\n"
                   "With ``python_logging=True`` the records that pass the filter go to Python's ``logging`` "
                   "instead, one logger per target (``emberlink.grbl.session`` for "
                   "``emberlink::grbl::session``), at the matching level (TRACE as 5). A thread of the module's "
                   "own (``emberlink-log``) hands them over, so no device thread waits for the interpreter. "
                   "*path* cannot be combined with it (ValueError).",
                   init_logging>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* init_logging_def() { return def; }

}  // namespace emberlink::python
