// emberlink.grbl.parser: the pure protocol functions, as Python sees them.
//
// Each function converts its arguments (raising the module's argument errors), calls the engine
// parser and builds a fresh result. The parsers themselves never fail.
#include "python/grbl/grbl.hpp"

#include <initializer_list>
#include <span>
#include <string_view>

#include "grbl/errors.hpp"
#include "grbl/parser.hpp"
#include "python/grbl/types.hpp"
#include "python/module.hpp"
#include "python/pyutil.hpp"

namespace emberlink::python::grbl::parser {
namespace {

namespace errors = emberlink::grbl::errors;
namespace engine = emberlink::grbl::parser;

constexpr const char* kDoc =
    "Pure parsers for GRBL response data: status reports, build info, settings, WCS offsets, probe "
    "results and raw-output classification. All functions are side-effect free.\n";

// --- argument handling -----------------------------------------------------------------------

// Unpacks positional-or-keyword arguments into `out` (borrowed; optional ones stay nullptr).
// `format` is the PyArg format, for example "O|O:name".
template <std::size_t N>
bool unpack(PyObject* args, PyObject* kwargs, const char* format, const char* const (&names)[N],
            std::array<PyObject*, N>& out) {
  const char* kwlist[N + 1];
  for (std::size_t i = 0; i < N; ++i) kwlist[i] = names[i];
  kwlist[N] = nullptr;
  auto* kw = const_cast<char**>(kwlist);
  if constexpr (N == 1) {
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &out[0]) != 0;
  } else if constexpr (N == 2) {
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &out[0], &out[1]) != 0;
  } else {
    static_assert(N == 3);
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &out[0], &out[1], &out[2]) != 0;
  }
}

// A `str` argument as UTF-8, borrowed from the string object (valid while it lives). The
// status-report path is hot, so no copy is made; refusals are those of arg_str.
std::optional<std::string_view> str_view(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    arg_str(o, name);  // raises the module's argument error
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  if (!text) return std::nullopt;
  return std::string_view(text, static_cast<std::size_t>(size));
}

// Runs `fn` on one argument converted by `convert`.
template <typename Convert, typename Fn>
PyObject* one_arg(PyObject* args, PyObject* kwargs, const char* format, const char* name, Convert convert, Fn fn) {
  return guarded([&]() -> PyObject* {
    const char* const names[] = {name};
    std::array<PyObject*, 1> arg{};
    if (!unpack(args, kwargs, format, names, arg)) return nullptr;
    auto value = convert(arg[0], name);
    if (!value) return nullptr;
    return fn(*value);
  });
}

template <typename Fn>
PyObject* str_arg(PyObject* args, PyObject* kwargs, const char* format, const char* name, Fn fn) {
  return one_arg(args, kwargs, format, name, str_view, fn);
}

template <typename Fn>
PyObject* lines_arg(PyObject* args, PyObject* kwargs, const char* format, const char* name, Fn fn) {
  return one_arg(args, kwargs, format, name, arg_str_list, fn);
}

template <typename Fn>
PyObject* bytes_arg(PyObject* args, PyObject* kwargs, const char* format, const char* name, Fn fn) {
  return one_arg(args, kwargs, format, name, arg_bytes, fn);
}

// --- result building -------------------------------------------------------------------------

// A tuple that steals every item; nullptr (with the items released) if any item is missing.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  bool complete = true;
  for (PyObject* item : items) complete = complete && item != nullptr;
  PyRef tuple = complete ? PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size()))) : PyRef();
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    if (tuple) {
      PyTuple_SetItem(tuple.get(), i++, item);  // steals
    } else {
      Py_XDECREF(item);
    }
  }
  return tuple.release();
}

PyObject* none() { Py_RETURN_NONE; }

PyObject* to_py(const std::string& s) { return python::to_py(std::string_view(s)); }

PyObject* opt_text(const std::optional<std::string>& s) { return to_py_opt(s); }

// --- the functions, in the module's order -----------------------------------------------------

PyObject* py_parse_state(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const char* const names[] = {"state_str", "default", "report_in_inches"};
    std::array<PyObject*, 3> arg{};
    if (!unpack(args, kwargs, "O|OO:parse_state", names, arg)) return nullptr;
    auto state_str = str_view(arg[0], "state_str");
    if (!state_str) return nullptr;
    std::optional<types::model::DeviceState> base;
    if (arg[1] != nullptr && arg[1] != Py_None) {
      base = types::unwrap_state(arg[1], "default");
      if (!base) return nullptr;
    } else {
      base.emplace();
    }
    bool inches = false;
    if (arg[2] != nullptr) {
      auto flag = arg_bool(arg[2], "report_in_inches");
      if (!flag) return nullptr;
      inches = *flag;
    }
    return types::wrap_state(engine::parse_state(*state_str, *base, inches));
  });
}

PyObject* py_parse_version(PyObject*, PyObject* args, PyObject* kwargs) {
  return lines_arg(args, kwargs, "O:parse_version", "response_lines", [](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      if (auto ver = engine::parse_ver(line)) return to_py(ver->version);
    }
    return none();
  });
}

PyObject* py_parse_ver(PyObject*, PyObject* args, PyObject* kwargs) {
  return str_arg(args, kwargs, "O:parse_ver", "line", [](std::string_view line) {
    auto ver = engine::parse_ver(line);
    if (!ver) return none();
    return tuple_of({to_py(ver->version), opt_text(ver->build)});
  });
}

PyObject* py_parse_opt_info(PyObject*, PyObject* args, PyObject* kwargs) {
  return str_arg(args, kwargs, "O:parse_opt_info", "line",
                 [](std::string_view line) { return to_py_opt(engine::parse_opt_info(line)); });
}

PyObject* py_parse_opt_flags(PyObject*, PyObject* args, PyObject* kwargs) {
  return str_arg(args, kwargs, "O:parse_opt_flags", "line",
                 [](std::string_view line) { return opt_text(engine::parse_opt_flags(line)); });
}

PyObject* py_parse_msg(PyObject*, PyObject* args, PyObject* kwargs) {
  return str_arg(args, kwargs, "O:parse_msg", "line", [](std::string_view line) {
    auto msg = engine::parse_msg(line);
    if (!msg) return none();
    return tuple_of({to_py(msg->key), to_py(msg->value)});
  });
}

PyObject* py_extract_device_name(PyObject*, PyObject* args, PyObject* kwargs) {
  return lines_arg(args, kwargs, "O:extract_device_name", "build_info",
                   [](const std::vector<std::string>& lines) { return to_py(engine::extract_device_name(lines)); });
}

PyObject* py_extract_device_name_from_output(PyObject*, PyObject* args, PyObject* kwargs) {
  return bytes_arg(args, kwargs, "O:extract_device_name_from_output", "data", [](const std::vector<std::uint8_t>& data) {
    return opt_text(engine::extract_device_name_from_output(std::span<const std::uint8_t>(data)));
  });
}

PyObject* py_is_grbl_output(PyObject*, PyObject* args, PyObject* kwargs) {
  return bytes_arg(args, kwargs, "O:is_grbl_output", "data", [](const std::vector<std::uint8_t>& data) {
    return python::to_py(engine::is_grbl_output(std::span<const std::uint8_t>(data)));
  });
}

PyObject* py_strip_gcode_comments(PyObject*, PyObject* args, PyObject* kwargs) {
  return str_arg(args, kwargs, "O:strip_gcode_comments", "line",
                 [](std::string_view line) { return to_py(engine::strip_gcode_comments(line)); });
}

PyObject* py_split_realtime_commands(PyObject*, PyObject* args, PyObject* kwargs) {
  return lines_arg(args, kwargs, "O:split_realtime_commands", "lines", [](std::vector<std::string>& lines) {
    auto split = engine::split_realtime_commands(std::move(lines));
    return tuple_of({to_py_list(split.gcode), to_py_list(split.realtime)});
  });
}

PyObject* py_gcode_to_p_number(PyObject*, PyObject* args, PyObject* kwargs) {
  return str_arg(args, kwargs, "O:gcode_to_p_number", "wcs_slot",
                 [](std::string_view slot) { return to_py_opt(engine::gcode_to_p_number(slot)); });
}

PyObject* py_version_supports_single_axis_homing(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const char* const names[] = {"version_num", "version_letter"};
    std::array<PyObject*, 2> arg{};
    if (!unpack(args, kwargs, "O|O:version_supports_single_axis_homing", names, arg)) return nullptr;
    auto version = arg_f64(arg[0], "version_num");
    if (!version) return nullptr;
    std::string_view letter;
    if (arg[1] != nullptr) {
      auto text = str_view(arg[1], "version_letter");
      if (!text) return nullptr;
      letter = *text;
    }
    return python::to_py(engine::version_supports_single_axis_homing(*version, letter));
  });
}

PyObject* py_parse_grbl_settings(PyObject*, PyObject* args, PyObject* kwargs) {
  return lines_arg(args, kwargs, "O:parse_grbl_settings", "lines", [](const std::vector<std::string>& lines) -> PyObject* {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : engine::parse_grbl_settings(lines)) {
      PyRef k = PyRef::steal(to_py(key));
      PyRef v = PyRef::steal(PyFloat_FromDouble(value));
      if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

PyObject* py_parse_setting_pairs(PyObject*, PyObject* args, PyObject* kwargs) {
  return lines_arg(args, kwargs, "O:parse_setting_pairs", "lines", [](const std::vector<std::string>& lines) -> PyObject* {
    auto pairs = engine::parse_setting_pairs(lines);
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      PyObject* item = tuple_of({to_py(pairs[i].key), to_py(pairs[i].raw_value)});
      if (!item) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
    }
    return list.release();
  });
}

PyObject* py_parse_wcs_line(PyObject*, PyObject* args, PyObject* kwargs) {
  return str_arg(args, kwargs, "O:parse_wcs_line", "line", [](std::string_view line) {
    auto wcs = engine::parse_wcs_line(line);
    if (!wcs) return none();
    return tuple_of({to_py(wcs->slot), PyFloat_FromDouble(wcs->x), PyFloat_FromDouble(wcs->y),
                     PyFloat_FromDouble(wcs->z)});
  });
}

PyObject* py_parse_probe_line(PyObject*, PyObject* args, PyObject* kwargs) {
  return str_arg(args, kwargs, "O:parse_probe_line", "line", [](std::string_view line) {
    auto probe = engine::parse_probe_line(line);
    if (!probe) return none();
    const auto& p = probe->position;
    return tuple_of({tuple_of({PyFloat_FromDouble(p[0]), PyFloat_FromDouble(p[1]), PyFloat_FromDouble(p[2])}),
                     python::to_py(probe->success)});
  });
}

PyObject* py_parse_grbl_parser_state(PyObject*, PyObject* args, PyObject* kwargs) {
  return lines_arg(args, kwargs, "O:parse_grbl_parser_state", "response_lines",
                   [](const std::vector<std::string>& lines) { return opt_text(engine::parse_grbl_parser_state(lines)); });
}

PyObject* py_detect_unit_system_from_settings(PyObject*, PyObject* args, PyObject* kwargs) {
  return lines_arg(args, kwargs, "O:detect_unit_system_from_settings", "settings_lines",
                   [](const std::vector<std::string>& lines) {
                     auto inches = engine::detect_unit_system_from_settings(lines);
                     if (!inches) return none();
                     return python::to_py(std::string_view(*inches ? "imperial" : "metric"));
                   });
}

PyObject* py_is_report_in_inches(PyObject*, PyObject* args, PyObject* kwargs) {
  return lines_arg(args, kwargs, "O:is_report_in_inches", "settings_lines", [](const std::vector<std::string>& lines) {
    return python::to_py(engine::is_report_in_inches(lines));
  });
}

PyObject* py_error_code_to_device_error(PyObject*, PyObject* args, PyObject* kwargs) {
  return str_arg(args, kwargs, "O:error_code_to_device_error", "error_code",
                 [](std::string_view code) { return types::wrap_error(errors::error_code_to_device_error(code)); });
}

PyObject* py_alarm_code_to_device_error(PyObject*, PyObject* args, PyObject* kwargs) {
  return str_arg(args, kwargs, "O:alarm_code_to_device_error", "alarm_code",
                 [](std::string_view code) { return types::wrap_error(errors::alarm_code_to_device_error(code)); });
}

#define EMBER_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS

// The table order is the order in which the functions are added to the module.
PyMethodDef functions[] = {
    {"parse_state", EMBER_KW(py_parse_state),
     "parse_state(state_str, default=None, report_in_inches=False)\n--\n\n"
     "Parse a GRBL status string like `<Idle|MPos:10,20,30>` into a\n"
     "DeviceState, using *default* as the base.  When\n"
     "*report_in_inches* is true, positions are converted back to mm."},
    {"parse_version", EMBER_KW(py_parse_version),
     "parse_version(response_lines)\n--\n\nParse `$I` response lines to extract the firmware version."},
    {"parse_ver", EMBER_KW(py_parse_ver),
     "parse_ver(line)\n--\n\nParse a `[VER:...]` line into `(version, build_name)`."},
    {"parse_opt_info", EMBER_KW(py_parse_opt_info),
     "parse_opt_info(line)\n--\n\nExtract the RX buffer size from an `[OPT:...]` line."},
    {"parse_opt_flags", EMBER_KW(py_parse_opt_flags),
     "parse_opt_flags(line)\n--\n\nExtract the compile option flags from an `[OPT:...]` line."},
    {"parse_msg", EMBER_KW(py_parse_msg),
     "parse_msg(line)\n--\n\nParse a `[MSG:key:value]` line into `(key, value)`."},
    {"extract_device_name", EMBER_KW(py_extract_device_name),
     "extract_device_name(build_info)\n--\n\nExtract a human-readable device name from build info lines."},
    {"extract_device_name_from_output", EMBER_KW(py_extract_device_name_from_output),
     "extract_device_name_from_output(data)\n--\n\n"
     "Extract a device name from raw serial output, falling back to\n"
     "the first informative banner line."},
    {"is_grbl_output", EMBER_KW(py_is_grbl_output),
     "is_grbl_output(data)\n--\n\nTrue when raw serial output identifies a Grbl device."},
    {"strip_gcode_comments", EMBER_KW(py_strip_gcode_comments),
     "strip_gcode_comments(line)\n--\n\nStrip G-code comments from a line."},
    {"split_realtime_commands", EMBER_KW(py_split_realtime_commands),
     "split_realtime_commands(lines)\n--\n\nSplit command lines into `(gcode, realtime)` groups."},
    {"gcode_to_p_number", EMBER_KW(py_gcode_to_p_number),
     "gcode_to_p_number(wcs_slot)\n--\n\nConvert a G-code WCS name (e.g. \"G54\") to its P-number."},
    {"version_supports_single_axis_homing", EMBER_KW(py_version_supports_single_axis_homing),
     "version_supports_single_axis_homing(version_num, version_letter=\"\")\n--\n\n"
     "True if a GRBL version supports single-axis homing (> 1.1 or\n"
     "1.1g and newer)."},
    {"parse_grbl_settings", EMBER_KW(py_parse_grbl_settings),
     "parse_grbl_settings(lines)\n--\n\nParse `$$` lines into `{key: value}` floats."},
    {"parse_setting_pairs", EMBER_KW(py_parse_setting_pairs),
     "parse_setting_pairs(lines)\n--\n\nParse `$$` lines into ordered `(key, raw_value)` pairs."},
    {"parse_wcs_line", EMBER_KW(py_parse_wcs_line),
     "parse_wcs_line(line)\n--\n\nParse a `[G5x:x,y,z]` line from `$#` output."},
    {"parse_probe_line", EMBER_KW(py_parse_probe_line),
     "parse_probe_line(line)\n--\n\nParse a `[PRB:x,y,z:success]` line into `(pos, success)`."},
    {"parse_grbl_parser_state", EMBER_KW(py_parse_grbl_parser_state),
     "parse_grbl_parser_state(response_lines)\n--\n\nParse `$G` response lines to find the active WCS (G54-G59)."},
    {"detect_unit_system_from_settings", EMBER_KW(py_detect_unit_system_from_settings),
     "detect_unit_system_from_settings(settings_lines)\n--\n\n"
     "Infer the unit system (\"metric\"/\"imperial\") from `$$` lines."},
    {"is_report_in_inches", EMBER_KW(py_is_report_in_inches),
     "is_report_in_inches(settings_lines)\n--\n\nTrue when the `$13` (Report in inches) flag is set."},
    {"error_code_to_device_error", EMBER_KW(py_error_code_to_device_error),
     "error_code_to_device_error(error_code)\n--\n\nLook up an error code in the GRBL error table."},
    {"alarm_code_to_device_error", EMBER_KW(py_alarm_code_to_device_error),
     "alarm_code_to_device_error(alarm_code)\n--\n\nLook up an alarm code in the GRBL alarm table."},
    {nullptr, nullptr, 0, nullptr},
};

#undef EMBER_KW

}  // namespace

int register_module(PyObject* module) {
  PyRef doc = PyRef::steal(PyUnicode_FromString(kDoc));
  if (!doc || PyObject_SetAttrString(module, "__doc__", doc.get()) < 0) return -1;
  if (module_set_all(module, {"parse_state", "parse_version", "parse_ver", "parse_opt_info", "parse_opt_flags",
                              "parse_msg", "extract_device_name", "extract_device_name_from_output",
                              "is_grbl_output", "strip_gcode_comments", "split_realtime_commands",
                              "gcode_to_p_number", "version_supports_single_axis_homing", "parse_grbl_settings",
                              "parse_setting_pairs", "parse_wcs_line", "parse_probe_line",
                              "parse_grbl_parser_state", "detect_unit_system_from_settings",
                              "is_report_in_inches", "error_code_to_device_error", "alarm_code_to_device_error"}) < 0) {
    return -1;
  }
  return add_functions(module, functions);
}

}  // namespace emberlink::python::grbl::parser
