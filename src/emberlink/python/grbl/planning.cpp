// emberlink.grbl's job planning functions: the job-time estimate and the resume planner. Both
// are pure; a bad argument raises before anything is computed.
#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grbl/job_estimate.hpp"
#include "grbl/resume.hpp"
#include "python/bind.hpp"
#include "python/grbl/planning.hpp"
#include "python/grbl/types.hpp"
#include "python/module.hpp"
#include "python/pyutil.hpp"

namespace emberlink::python::grbl::planning {

// `$$` settings as read_settings() gives them (a list of (key, raw value) pairs) or a dict.
struct SettingPairs {
  // Entries keep the order they were given in, and a key that occurs twice in a list stays twice.
  // Keys and values are text by now, so {110: 5000} arrives as ("110", "5000").
  std::vector<std::pair<std::string, std::string>> pairs;
};

// The controller a program is planned for: "grbl", "grblhal", or what a session's `firmware`
// reported (a FirmwareInfo, its planner's block count included).
struct FirmwareArg {
  emberlink::grbl::types::FirmwareInfo info;
};

}  // namespace emberlink::python::grbl::planning

namespace emberlink::python::bind {

template <>
struct Convert<grbl::planning::SettingPairs> {
  // Numbers go through Python's own str(), so 0.01 becomes "0.01" and 110 becomes "110". A nullopt
  // goes with a Python exception, which `from` passes on.
  static std::optional<std::string> text_of(PyObject* o, const char* name) {
    if (PyUnicode_Check(o)) return arg_str(o, name);
    if (PyLong_Check(o) || PyFloat_Check(o)) {
      PyRef s = PyRef::steal(PyObject_Str(o));
      if (!s) return std::nullopt;
      return arg_str(s.get(), name);
    }
    raise_argument_error(name, "setting values must be str, int or float, not '" + type_name_of(o) + "'");
    return std::nullopt;
  }

  static std::optional<grbl::planning::SettingPairs> from(PyObject* o, const char* name) {
    grbl::planning::SettingPairs out;
    // Converts the key before the value and appends only when both succeeded, so a failure leaves
    // no half pair; false means an exception is set.
    auto add = [&](PyObject* key, PyObject* value) {
      auto k = text_of(key, name);
      if (!k) return false;
      auto v = text_of(value, name);
      if (!v) return false;
      out.pairs.emplace_back(std::move(*k), std::move(*v));
      return true;
    };
    if (PyDict_Check(o)) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(o, &pos, &key, &value))
        if (!add(key, value)) return std::nullopt;
      return out;
    }
    if (!check_sequence(o, name)) return std::nullopt;
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return std::nullopt;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(o, i));
      if (!item) return std::nullopt;
      // A two-character str is itself a sequence of length 2: without the first test "ab" would be
      // taken as key "a" and value "b".
      if (PyUnicode_Check(item.get()) || !PySequence_Check(item.get()) || PySequence_Size(item.get()) != 2) {
        raise_argument_error(name, "expected (key, value) pairs");
        return std::nullopt;
      }
      PyRef key = PyRef::steal(PySequence_GetItem(item.get(), 0));
      PyRef value = PyRef::steal(PySequence_GetItem(item.get(), 1));
      if (!key || !value || !add(key.get(), value.get())) return std::nullopt;
    }
    return out;
  }
};

template <>
struct Convert<grbl::planning::FirmwareArg> {
  static std::optional<grbl::planning::FirmwareArg> from(PyObject* o, const char* name) {
    using emberlink::grbl::types::FirmwareKind;
    if (!PyUnicode_Check(o)) {
      auto info = Convert<emberlink::grbl::types::FirmwareInfo>::from(o, name);
      if (!info) return std::nullopt;
      return grbl::planning::FirmwareArg{std::move(*info)};
    }
    auto text = arg_str(o, name);
    if (!text) return std::nullopt;
    grbl::planning::FirmwareArg out;
    // The match is exact, so "GRBL" raises ValueError. "grbl" enters neither branch and keeps the
    // default FirmwareInfo, the same value estimate_job uses when the argument is None.
    if (*text == "grblhal") {
      out.info.kind = FirmwareKind::GrblHal;
    } else if (*text != "grbl") {
      const std::string message = std::string(name) + ": expected \"grbl\", \"grblhal\" or a FirmwareInfo, not '" + *text + "'";
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return std::nullopt;
    }
    return out;
  }
};

}  // namespace emberlink::python::bind

namespace emberlink::python::grbl::planning {
namespace {

namespace estimate = emberlink::grbl::estimate;
namespace resume = emberlink::grbl::resume;

PyObject* float_list(const std::vector<double>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v = PyFloat_FromDouble(values[i]);
    if (!v) return nullptr;
    // PyList_SetItem takes over the reference to v even when it fails, so v is not released on
    // either path.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v) < 0) return nullptr;
  }
  return list.release();
}

// Consumes the reference to value, and accepts null so that the call creating the value can stand
// directly in the argument: its failure comes back as false with its exception still set. A
// borrowed object such as Py_None must not be passed, since the release below would give up a
// reference that was never taken.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* estimate_job(std::string_view gcode, std::optional<SettingPairs> settings,
                       std::optional<std::map<std::uint64_t, std::int64_t>> op_line_map,
                       std::optional<FirmwareArg> firmware) {
  auto parsed = estimate::settings_from_pairs(settings ? settings->pairs : decltype(settings->pairs){},
                                              firmware ? firmware->info : emberlink::grbl::types::FirmwareInfo{});
  if (!parsed) {
    PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
    return nullptr;
  }
  // One more than the highest op in the map, which sizes op_s: {0: 0, 1: 0, 5: 2} gives 3, and op
  // 1, with no line, reports 0.0. An empty map gives an empty list, not None.
  std::size_t ops = 0;
  if (op_line_map) {
    for (const auto& [line, op] : *op_line_map) {
      // Has to come before the cast: -1 as size_t is the largest value, adding 1 wraps it to 0,
      // and the sum below would index far outside op_s.
      if (op < 0) {
        PyErr_Format(PyExc_ValueError, "op_line_map: line %llu maps to a negative op %lld",
                     static_cast<unsigned long long>(line), static_cast<long long>(op));
        return nullptr;
      }
      ops = std::max(ops, static_cast<std::size_t>(op) + 1);
    }
  }
  // Declared outside the block because the lock is taken back when the block ends; only then may
  // the Python objects below be created. Nothing inside the block may touch one.
  estimate::JobEstimate result;
  {
    GilRelease unlocked;  // the text is borrowed from an immutable str the caller keeps alive
    result = estimate::estimate_job(gcode, *parsed);
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "total_s", PyFloat_FromDouble(result.total_s))) return nullptr;
  if (!set_item(dict.get(), "line_s", float_list(result.line_s))) return nullptr;
  if (op_line_map) {
    std::vector<double> op_s(ops, 0.0);
    for (const auto& [line, op] : *op_line_map)
      if (line < result.line_s.size()) op_s[static_cast<std::size_t>(op)] += result.line_s[line];
    if (!set_item(dict.get(), "op_s", float_list(op_s))) return nullptr;
  } else if (PyDict_SetItemString(dict.get(), "op_s", Py_None) < 0) {
    return nullptr;
  }
  return dict.release();
}

PyObject* resume_program(std::string_view gcode, std::int64_t line, std::optional<FirmwareArg> firmware) {
  // Only the firmware's kind matters here, not its block count. The line number goes in unchecked;
  // a refused plan comes back as text and becomes the ValueError.
  auto plan = resume::resume_program(gcode, line, firmware ? firmware->info.kind : emberlink::grbl::types::FirmwareKind::Grbl);
  if (!plan) {
    PyErr_SetString(PyExc_ValueError, plan.error().c_str());
    return nullptr;
  }
  // The explicit size keeps a null byte from ending the text early; the bytes are decoded as
  // strict UTF-8, so an invalid sequence raises.
  PyRef preamble = PyRef::steal(PyUnicode_FromStringAndSize(plan->preamble.data(), static_cast<Py_ssize_t>(plan->preamble.size())));
  if (!preamble) return nullptr;
  PyRef rest = PyRef::steal(PyUnicode_FromStringAndSize(plan->rest.data(), static_cast<Py_ssize_t>(plan->rest.size())));
  if (!rest) return nullptr;
  return PyTuple_Pack(2, preamble.get(), rest.get());
}

// Function objects keep pointers into this table, so it must outlive them, as an array at
// namespace scope does. The null row marks its end; new rows go above it.
PyMethodDef functions[] = {
    bind::function<"estimate_job(gcode, settings=None, op_line_map=None, firmware=None)",
                   "Estimate how long the controller takes to run *gcode*, planning it the\n"
                   "way its planner does.  *settings* are the `$$` settings as read_settings()\n"
                   "returns them (or a dict; the firmware's defaults when absent; an \"OPT\"\n"
                   "entry with the `[OPT:]` fields gives the planner's block count).\n"
                   "*firmware* is \"grbl\" (GRBL 1.1, when None), \"grblhal\" or a session's\n"
                   "`firmware`.  Returns a dict: `total_s`, `line_s` (seconds per job line)\n"
                   "and `op_s` (seconds per op of *op_line_map*, ready to pass as\n"
                   "`op_estimates`; None without a map).",
                   estimate_job>(),
    bind::function<"resume_program(gcode, line, firmware=None)",
                   "Plan a resume of *gcode* from 0-based job line *line*: returns\n"
                   "`(preamble, rest)`, the lines that restore the modal state and reach the\n"
                   "position safely, and the program from *line* on, the lines before it read\n"
                   "as *firmware* (\"grbl\" when None, \"grblhal\" or a session's `firmware`)\n"
                   "takes them.  Raises ValueError naming the line and the reason where no\n"
                   "safe resume can be computed.",
                   resume_program>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_planning_functions(PyObject* module) { return add_functions(module, functions); }

}  // namespace emberlink::python::grbl::planning
