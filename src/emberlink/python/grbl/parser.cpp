// emberlink.grbl.parser: the pure protocol functions, as Python sees them.
#include "python/grbl/grbl.hpp"

#include "grbl/errors.hpp"
#include "python/grbl/types.hpp"
#include "python/module.hpp"
#include "python/pyutil.hpp"

namespace emberlink::python::grbl::parser {
namespace {

namespace errors = emberlink::grbl::errors;

constexpr const char* kDoc =
    "Pure parsers for GRBL response data: status reports, build info, settings, WCS offsets, probe "
    "results and raw-output classification. All functions are side-effect free.\n";

template <typename Fn>
PyObject* one_str_arg(PyObject* args, PyObject* kwargs, const char* format, const char* name, Fn fn) {
  return guarded([&]() -> PyObject* {
    const char* kwlist[] = {name, nullptr};
    PyObject* arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &arg)) return nullptr;
    auto text = arg_str(arg, name);
    if (!text) return nullptr;
    return fn(*text);
  });
}

PyObject* py_error_code_to_device_error(PyObject*, PyObject* args, PyObject* kwargs) {
  return one_str_arg(args, kwargs, "O:error_code_to_device_error", "error_code",
                     [](const std::string& code) { return types::wrap_error(errors::error_code_to_device_error(code)); });
}

PyObject* py_alarm_code_to_device_error(PyObject*, PyObject* args, PyObject* kwargs) {
  return one_str_arg(args, kwargs, "O:alarm_code_to_device_error", "alarm_code",
                     [](const std::string& code) { return types::wrap_error(errors::alarm_code_to_device_error(code)); });
}

#define EMBER_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS

PyMethodDef functions[] = {
    {"error_code_to_device_error", EMBER_KW(py_error_code_to_device_error),
     "error_code_to_device_error(error_code)\n--\n\nLook up an error code in the GRBL error table."},
    {"alarm_code_to_device_error", EMBER_KW(py_alarm_code_to_device_error),
     "alarm_code_to_device_error(alarm_code)\n--\n\nLook up an alarm code in the GRBL alarm table."},
    {nullptr, nullptr, 0, nullptr},
};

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
