#include "python/log_bridge.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "log/bridge.hpp"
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
    if (const char* env = std::getenv(kFilterVariable); env != nullptr && ::emberlink::text::valid_utf8(env)) spec = env;

    std::optional<std::string> path;
    if (path_arg != Py_None) {
      path = encode_path(path_arg);
      // A path that cannot even be encoded cannot be opened: same fallback, standard error.
      if (!path) path = std::string();
    }
    if (path && path->empty()) path.reset();
    log::configure_bridge(spec, path);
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
