// emberlink.grbl.parser: the pure protocol functions, as Python sees them.
//
// Each function takes its arguments as the binding kit converted them (raising the module's
// argument errors), calls the engine parser and returns a fresh result. The parsers themselves
// never fail.
#include "python/grbl/grbl.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "grbl/errors.hpp"
#include "grbl/parser.hpp"
#include "python/bind.hpp"
#include "python/grbl/axis_values.hpp"
#include "python/grbl/types.hpp"
#include "python/module.hpp"
#include "python/pyutil.hpp"

namespace emberlink::python::grbl::parser {
namespace {

namespace errors = emberlink::grbl::errors;
namespace engine = emberlink::grbl::parser;
namespace model = emberlink::grbl::types;
using model::DeviceError;
using model::DeviceState;
using Lines = std::vector<std::string>;

constexpr const char* kDoc =
    "Pure parsers for GRBL response data: status reports, build info, settings, WCS offsets, probe "
    "results and raw-output classification. All functions are side-effect free.\n";

// Text arguments are borrowed from the argument objects (valid for the call): the status-report
// path is hot, so no copy is made.

DeviceState parse_state(std::string_view state_str, std::optional<DeviceState> base,
                        bind::Default<bool, false> report_in_inches) {
  // A missing base becomes a default-constructed DeviceState. The base is held by value here, so
  // the result is a new object and the caller's default is left as it was.
  return engine::parse_state(state_str, base ? *base : DeviceState{}, report_in_inches);
}

// The first line that parse_ver accepts decides the result: lines before it are skipped, lines
// after it are not looked at, and its build name is dropped. An empty list, or one without a
// version line, gives None.
std::optional<std::string> parse_version(Lines lines) {
  for (const std::string& line : lines) {
    if (auto ver = engine::parse_ver(line)) return std::move(ver->version);
  }
  return std::nullopt;
}

// There are two levels of absence: None when the line is no version line at all, and (version,
// None) when it is one but carries no build name. Callers have to check the outer result before
// unpacking it.
std::optional<std::tuple<std::string, std::optional<std::string>>> parse_ver(std::string_view line) {
  auto ver = engine::parse_ver(line);
  if (!ver) return std::nullopt;
  return std::tuple(std::move(ver->version), std::move(ver->build));
}

std::optional<std::int64_t> parse_opt_info(std::string_view line) { return engine::parse_opt_info(line); }

std::optional<std::string> parse_opt_flags(std::string_view line) { return engine::parse_opt_flags(line); }

// None means that the engine did not recognise the line; otherwise both strings are moved out of
// the local result into the tuple, key first.
std::optional<std::tuple<std::string, std::string>> parse_msg(std::string_view line) {
  auto msg = engine::parse_msg(line);
  if (!msg) return std::nullopt;
  return std::tuple(std::move(msg->key), std::move(msg->value));
}

// Unlike the variant for raw output below, this returns a plain string, so Python gets a str here
// even when no name was found, and never None.
std::string extract_device_name(Lines build_info) { return engine::extract_device_name(build_info); }

// The engine reads the argument's bytes through a span and hands back an owned string, so the
// result does not depend on the bytes object staying alive.
std::optional<std::string> extract_device_name_from_output(bind::Bytes data) {
  return engine::extract_device_name_from_output(std::span<const std::uint8_t>(data));
}

bool is_grbl_output(bind::Bytes data) { return engine::is_grbl_output(std::span<const std::uint8_t>(data)); }

// The argument is only a view into the Python string, while the result is a string of its own and
// may outlive it.
std::string strip_gcode_comments(std::string_view line) { return engine::strip_gcode_comments(line); }

// The vector belongs to this call, so the engine may consume it by move; the caller's Python list
// is not changed. The order of the returned tuple is part of the interface: G-code lines first,
// realtime commands second.
std::tuple<Lines, Lines> split_realtime_commands(Lines lines) {
  auto split = engine::split_realtime_commands(std::move(lines));
  return std::tuple(std::move(split.gcode), std::move(split.realtime));
}

std::optional<std::int64_t> gcode_to_p_number(std::string_view wcs_slot) { return engine::gcode_to_p_number(wcs_slot); }

// Returns a raw object instead of a C++ value because it can raise an error of its own, after the
// argument conversion has succeeded: nullptr tells Python that an exception is set.
PyObject* version_supports_single_axis_homing(double version_num,
                                              bind::Default<std::string_view, bind::Text("")> version_letter,
                                              bind::Default<std::string_view, bind::Text("grbl")> firmware) {
  const std::string_view kind_name = firmware;
  emberlink::grbl::types::FirmwareKind kind = emberlink::grbl::types::FirmwareKind::Grbl;
  // The comparison is exact and case-sensitive: "grblhal" selects GrblHal, "grbl" (also the
  // default) keeps the initial value, and anything else, such as "GRBL" or an empty string, raises
  // ValueError rather than falling back to plain Grbl.
  if (kind_name == "grblhal") {
    kind = emberlink::grbl::types::FirmwareKind::GrblHal;
  } else if (kind_name != "grbl") {
    PyErr_SetString(PyExc_ValueError, "argument 'firmware': must be \"grbl\" or \"grblhal\"");
    return nullptr;
  }
  return PyBool_FromLong(engine::version_supports_single_axis_homing(version_num, version_letter, kind));
}

// The map holds one number per key and sorts the keys as text, so "10" comes before "2". Use
// parse_setting_pairs where the order of the lines or the exact text of a value matters.
std::map<std::string, double> parse_grbl_settings(Lines lines) { return engine::parse_grbl_settings(lines); }

std::vector<std::tuple<std::string, std::string>> parse_setting_pairs(Lines lines) {
  std::vector<std::tuple<std::string, std::string>> out;
  // The vector returned by the engine lives until the loop ends, which is why its strings can be
  // moved out instead of copied. The output keeps the engine's order, and the values stay text,
  // with no conversion to float.
  for (auto& pair : engine::parse_setting_pairs(lines)) out.emplace_back(std::move(pair.key), std::move(pair.raw_value));
  return out;
}

// (name, x, y, z, ...): one flat tuple, the name and then every axis of the line.
PyObject* parse_wcs_line(std::string_view line) {
  auto wcs = engine::parse_wcs_line(line);
  // This function returns its object directly, so it must hand over a reference that the caller
  // owns, for None as well.
  if (!wcs) return Py_NewRef(Py_None);
  PyRef name = PyRef::steal(to_py(std::string_view(wcs->slot)));
  if (!name) return nullptr;
  // The name stays owned by the local reference while the tuple is built. For a slot G54 with the
  // values 1, 2 and 3 the result is ("G54", 1.0, 2.0, 3.0).
  return axis_tuple(wcs->values, name.get());
}

// None means that the line is not a probe report. A probe that was reported as failed still gives
// a tuple, with its position and False, so callers must test the second element and not just for
// None. The AxisValues wrapper makes the position a nested element of its own, in contrast to the
// flat tuple of parse_wcs_line.
std::optional<std::tuple<AxisValues, bool>> parse_probe_line(std::string_view line) {
  auto probe = engine::parse_probe_line(line);
  if (!probe) return std::nullopt;
  return std::tuple(AxisValues{std::move(probe->position)}, probe->success);
}

std::optional<std::string> parse_grbl_parser_state(Lines response_lines) {
  return engine::parse_grbl_parser_state(response_lines);
}

// There are three outcomes: None when the settings do not tell, "imperial" for true and "metric"
// for false. The test on the optional asks whether the answer is known, and only the dereference
// reads the answer itself; mixing them up would report metric machines as imperial. The views
// point to string literals, so they remain valid after the return.
std::optional<std::string_view> detect_unit_system_from_settings(Lines settings_lines) {
  auto inches = engine::detect_unit_system_from_settings(settings_lines);
  if (!inches) return std::nullopt;
  return *inches ? std::string_view("imperial") : std::string_view("metric");
}

// Has no "unknown" result, unlike detect_unit_system_from_settings: the caller gets a plain bool
// whatever the lines contain.
bool is_report_in_inches(Lines settings_lines) { return engine::is_report_in_inches(settings_lines); }

// Error and alarm codes have separate lookups because the same number names different conditions
// in the two GRBL tables; code 1, for instance, exists in both. The caller must know which kind of
// response the code came from.
DeviceError error_code_to_device_error(std::string_view error_code) {
  return errors::error_code_to_device_error(error_code);
}

DeviceError alarm_code_to_device_error(std::string_view alarm_code) {
  return errors::alarm_code_to_device_error(alarm_code);
}

// The table order is the order in which the functions are added to the module.
PyMethodDef functions[] = {
    bind::function<"parse_state(state_str, default=None, report_in_inches=False)",
                   "Parse a GRBL status string like `<Idle|MPos:10,20,30>` into a\n"
                   "DeviceState, using *default* as the base.  When\n"
                   "*report_in_inches* is true, positions are converted back to mm.",
                   parse_state>(),
    bind::function<"parse_version(response_lines)", "Parse `$I` response lines to extract the firmware version.",
                   parse_version>(),
    bind::function<"parse_ver(line)", "Parse a `[VER:...]` line into `(version, build_name)`.", parse_ver>(),
    bind::function<"parse_opt_info(line)", "Extract the RX buffer size from an `[OPT:...]` line.", parse_opt_info>(),
    bind::function<"parse_opt_flags(line)", "Extract the compile option flags from an `[OPT:...]` line.",
                   parse_opt_flags>(),
    bind::function<"parse_msg(line)", "Parse a `[MSG:key:value]` line into `(key, value)`.", parse_msg>(),
    bind::function<"extract_device_name(build_info)", "Extract a human-readable device name from build info lines.",
                   extract_device_name>(),
    bind::function<"extract_device_name_from_output(data)",
                   "Extract a device name from raw serial output, falling back to\n"
                   "the first informative banner line.",
                   extract_device_name_from_output>(),
    bind::function<"is_grbl_output(data)", "True when raw serial output identifies a Grbl device.", is_grbl_output>(),
    bind::function<"strip_gcode_comments(line)", "Strip G-code comments from a line.", strip_gcode_comments>(),
    bind::function<"split_realtime_commands(lines)", "Split command lines into `(gcode, realtime)` groups.",
                   split_realtime_commands>(),
    bind::function<"gcode_to_p_number(wcs_slot)", "Convert a G-code WCS name (e.g. \"G54\") to its P-number.",
                   gcode_to_p_number>(),
    bind::function<"version_supports_single_axis_homing(version_num, version_letter=\"\", firmware=\"grbl\")",
                   "True if a GRBL version supports single-axis homing (> 1.1 or\n"
                   "1.1g and newer; grblHAL always, with firmware=\"grblhal\").",
                   version_supports_single_axis_homing>(),
    bind::function<"parse_grbl_settings(lines)", "Parse `$$` lines into `{key: value}` floats.", parse_grbl_settings>(),
    bind::function<"parse_setting_pairs(lines)", "Parse `$$` lines into ordered `(key, raw_value)` pairs.",
                   parse_setting_pairs>(),
    bind::function<"parse_wcs_line(line)", "Parse a `[G5x:x,y,z]` line from `$#` output.", parse_wcs_line>(),
    bind::function<"parse_probe_line(line)", "Parse a `[PRB:x,y,z:success]` line into `(pos, success)`.",
                   parse_probe_line>(),
    bind::function<"parse_grbl_parser_state(response_lines)",
                   "Parse `$G` response lines to find the active WCS (G54-G59).", parse_grbl_parser_state>(),
    bind::function<"detect_unit_system_from_settings(settings_lines)",
                   "Infer the unit system (\"metric\"/\"imperial\") from `$$` lines.",
                   detect_unit_system_from_settings>(),
    bind::function<"is_report_in_inches(settings_lines)", "True when the `$13` (Report in inches) flag is set.",
                   is_report_in_inches>(),
    bind::function<"error_code_to_device_error(error_code)", "Look up an error code in the GRBL error table.",
                   error_code_to_device_error>(),
    bind::function<"alarm_code_to_device_error(alarm_code)", "Look up an alarm code in the GRBL alarm table.",
                   alarm_code_to_device_error>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_module(PyObject* module) {
  PyRef doc = PyRef::steal(PyUnicode_FromString(kDoc));
  if (!doc || PyObject_SetAttrString(module, "__doc__", doc.get()) < 0) return -1;
  // These are the same names as in the function table above. Keep the two in step: a name listed
  // here without a function makes a star import fail, and a function that is not listed is left
  // out of it.
  if (module_set_all(module, {"parse_state", "parse_version", "parse_ver", "parse_opt_info", "parse_opt_flags",
                              "parse_msg", "extract_device_name", "extract_device_name_from_output",
                              "is_grbl_output", "strip_gcode_comments", "split_realtime_commands",
                              "gcode_to_p_number", "version_supports_single_axis_homing", "parse_grbl_settings",
                              "parse_setting_pairs", "parse_wcs_line", "parse_probe_line",
                              "parse_grbl_parser_state", "detect_unit_system_from_settings",
                              "is_report_in_inches", "error_code_to_device_error", "alarm_code_to_device_error"}) < 0) {
    return -1;
  }
  // The table has static storage because the function objects made from it keep pointing at its
  // entries for as long as they live. Its all-null last entry marks the end, so new functions go
  // before it.
  return add_functions(module, functions);
}

}  // namespace emberlink::python::grbl::parser
