"""emberlink.grbl.parser from Python: the 22 functions, their conversions, docstrings and order."""
import inspect
import random

import pytest

import emberlink

parser = emberlink.grbl.parser
types = emberlink.grbl.types
DeviceState = types.DeviceState
DeviceStatus = types.DeviceStatus

NAMES = [
    "parse_state", "parse_version", "parse_ver", "parse_opt_info", "parse_opt_flags", "parse_msg",
    "extract_device_name", "extract_device_name_from_output", "is_grbl_output", "strip_gcode_comments",
    "split_realtime_commands", "gcode_to_p_number", "version_supports_single_axis_homing", "parse_grbl_settings",
    "parse_setting_pairs", "parse_wcs_line", "parse_probe_line", "parse_grbl_parser_state",
    "detect_unit_system_from_settings", "is_report_in_inches", "error_code_to_device_error",
    "alarm_code_to_device_error",
]

DOCS = {
    "parse_state": ("(state_str, default=None, report_in_inches=False)",
                    "Parse a GRBL status string like `<Idle|MPos:10,20,30>` into a\nDeviceState, using *default* as "
                    "the base.  When\n*report_in_inches* is true, positions are converted back to mm."),
    "parse_version": ("(response_lines)", "Parse `$I` response lines to extract the firmware version."),
    "parse_ver": ("(line)", "Parse a `[VER:...]` line into `(version, build_name)`."),
    "parse_opt_info": ("(line)", "Extract the RX buffer size from an `[OPT:...]` line."),
    "parse_opt_flags": ("(line)", "Extract the compile option flags from an `[OPT:...]` line."),
    "parse_msg": ("(line)", "Parse a `[MSG:key:value]` line into `(key, value)`."),
    "extract_device_name": ("(build_info)", "Extract a human-readable device name from build info lines."),
    "extract_device_name_from_output": ("(data)", "Extract a device name from raw serial output, falling back to\n"
                                                  "the first informative banner line."),
    "is_grbl_output": ("(data)", "True when raw serial output identifies a Grbl device."),
    "strip_gcode_comments": ("(line)", "Strip G-code comments from a line."),
    "split_realtime_commands": ("(lines)", "Split command lines into `(gcode, realtime)` groups."),
    "gcode_to_p_number": ("(wcs_slot)", 'Convert a G-code WCS name (e.g. "G54") to its P-number.'),
    "version_supports_single_axis_homing": ("(version_num, version_letter='', firmware='grbl')",
                                            "True if a GRBL version supports single-axis homing (> 1.1 or\n"
                                            "1.1g and newer; grblHAL always, with firmware=\"grblhal\")."),
    "parse_grbl_settings": ("(lines)", "Parse `$$` lines into `{key: value}` floats."),
    "parse_setting_pairs": ("(lines)", "Parse `$$` lines into ordered `(key, raw_value)` pairs."),
    "parse_wcs_line": ("(line)", "Parse a `[G5x:x,y,z]` line from `$#` output."),
    "parse_probe_line": ("(line)", "Parse a `[PRB:x,y,z:success]` line into `(pos, success)`."),
    "parse_grbl_parser_state": ("(response_lines)", "Parse `$G` response lines to find the active WCS (G54-G59)."),
    "detect_unit_system_from_settings": ("(settings_lines)",
                                         'Infer the unit system ("metric"/"imperial") from `$$` lines.'),
    "is_report_in_inches": ("(settings_lines)", "True when the `$13` (Report in inches) flag is set."),
    "error_code_to_device_error": ("(error_code)", "Look up an error code in the GRBL error table."),
    "alarm_code_to_device_error": ("(alarm_code)", "Look up an alarm code in the GRBL alarm table."),
}


# --- module shape ---------------------------------------------------------------------------------

def test_all_and_add_order():
    assert parser.__all__ == NAMES
    added = [k for k in vars(parser) if not k.startswith("__")]
    assert added == NAMES


@pytest.mark.parametrize("name", NAMES)
def test_signature_and_docstring(name):
    fn = getattr(parser, name)
    signature, doc = DOCS[name]
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
    assert fn.__module__ == "parser"
    assert fn.__name__ == name


# --- argument conversion --------------------------------------------------------------------------

TEXT_FUNCTIONS = [("parse_ver", "line"), ("parse_opt_info", "line"), ("parse_opt_flags", "line"),
                  ("parse_msg", "line"), ("strip_gcode_comments", "line"), ("gcode_to_p_number", "wcs_slot"),
                  ("parse_wcs_line", "line"), ("parse_probe_line", "line"), ("parse_state", "state_str")]
LIST_FUNCTIONS = [("parse_version", "response_lines"), ("extract_device_name", "build_info"),
                  ("split_realtime_commands", "lines"), ("parse_grbl_settings", "lines"),
                  ("parse_setting_pairs", "lines"), ("parse_grbl_parser_state", "response_lines"),
                  ("detect_unit_system_from_settings", "settings_lines"), ("is_report_in_inches", "settings_lines")]
BYTES_FUNCTIONS = [("extract_device_name_from_output", "data"), ("is_grbl_output", "data")]


@pytest.mark.parametrize("name, arg", TEXT_FUNCTIONS)
@pytest.mark.parametrize("value", [42, b"[VER:1.1h]", None, ["x"]])
def test_text_parameters_take_only_str(name, arg, value):
    with pytest.raises(TypeError, match=rf"^argument '{arg}': "):
        getattr(parser, name)(value)


@pytest.mark.parametrize("name, arg", LIST_FUNCTIONS)
def test_list_parameters(name, arg):
    fn = getattr(parser, name)
    with pytest.raises(TypeError, match=rf"^argument '{arg}': Can't extract `str` to `Vec`$"):
        fn("$13=1")
    with pytest.raises(TypeError, match=rf"^argument '{arg}': "):
        fn(42)
    with pytest.raises(TypeError, match=rf"^argument '{arg}': "):
        fn(["ok", 1])
    # Any sequence, given by position or keyword.
    assert fn(("ok",)) == fn(lines_list := ["ok"]) == fn(**{arg: lines_list})


@pytest.mark.parametrize("name, arg", BYTES_FUNCTIONS)
def test_bytes_parameters(name, arg):
    fn = getattr(parser, name)
    data = b"ok\r\nGrbl 1.1h ['$' for help]\r\n"
    assert fn(data) == fn(bytearray(data)) == fn(list(data)) == fn(tuple(data)) == fn(**{arg: memoryview(data)})
    with pytest.raises(TypeError, match=rf"^argument '{arg}': Can't extract `str` to `Vec`$"):
        fn("Grbl")
    with pytest.raises(TypeError, match=rf"^argument '{arg}': "):
        fn(7)
    with pytest.raises(TypeError, match=rf"^argument '{arg}': "):
        fn([1, "a"])
    with pytest.raises(OverflowError):
        fn([256])
    with pytest.raises(OverflowError):
        fn([-1])


def test_interpreter_level_argument_errors():
    with pytest.raises(TypeError):
        parser.parse_msg()
    with pytest.raises(TypeError):
        parser.parse_msg("[MSG:a:b]", "extra")
    with pytest.raises(TypeError):
        parser.parse_msg(text="[MSG:a:b]")
    with pytest.raises(TypeError):
        parser.parse_state("<Idle>", None, False, 1)
    assert parser.parse_msg(line="[MSG:a:b]") == ("a", "b")


def test_parse_state_argument_conversion():
    with pytest.raises(TypeError, match=r"^argument 'default': "):
        parser.parse_state("<Idle>", {"status": "Idle"})
    for flag in (1, 0, "yes", None):
        with pytest.raises(TypeError, match=r"^argument 'report_in_inches': "):
            parser.parse_state("<Idle>", None, flag)
    s = parser.parse_state(state_str="<Idle|MPos:1,2,3>", default=DeviceState(), report_in_inches=True)
    assert s.machine_pos == [25.4, 50.8, 76.19999999999999]


def test_version_supports_single_axis_homing_arguments():
    f = parser.version_supports_single_axis_homing
    assert f(1.2) is True
    assert f(2) is True  # an int converts like float()
    assert f(version_num=1.1, version_letter="g") is True
    with pytest.raises(TypeError, match=r"^argument 'version_num': "):
        f("1.1")
    with pytest.raises(TypeError, match=r"^argument 'version_letter': "):
        f(1.1, None)


# --- status reports -------------------------------------------------------------------------------

def state(**fields):
    s = DeviceState()
    for k, v in fields.items():
        setattr(s, k, v)
    return s


def test_parse_state_typical_report():
    s = parser.parse_state("<Idle|MPos:1.000,2.000,3.000|FS:0,0|WCO:0.000,0.000,0.000>")
    assert s.status is DeviceStatus.IDLE
    assert s.machine_pos == s.work_pos == [1.0, 2.0, 3.0]
    assert s.wco == [0.0, 0.0, 0.0]
    assert s.feed_rate == 0
    assert s.error is None


@pytest.mark.parametrize(
    "report, base, want",
    [
        ("<Run|MPos:10,20,30|FS:1500,8000>", dict(wco=[1.0, 2.0, 3.0], spindle_speed=5),
         dict(work_pos=[9.0, 18.0, 27.0], feed_rate=1500, spindle_speed=5)),
        ("<Idle|WPos:5,5,5>", dict(wco=[1.0, 1.0, 1.0]), dict(machine_pos=[6.0, 6.0, 6.0])),
        ("<Idle|MPos:10,10,10|WPos:4,4,4>", {}, dict(wco=[6.0, 6.0, 6.0], work_pos=[4.0, 4.0, 4.0])),
        ("<Idle|Bf:15,128>", {}, dict(buffer_available=15, buffer_rx_available=128)),
        ("<Idle|Bf:15>", dict(buffer_available=1), dict(buffer_available=1, buffer_rx_available=None)),
        ("<Idle|FS:12345678901234567890,0>", dict(feed_rate=3), dict(feed_rate=3)),
        ("<Idle|MPos:1,2,3,4>", {}, dict(machine_pos=[1.0, 2.0, 3.0, 4.0], work_pos=[1.0, 2.0, 3.0, 4.0],
                                         wco=[0.0, 0.0, 0.0, 0.0])),
        ("<Idle>", dict(machine_pos=[]), dict(machine_pos=[0.0, 0.0, 0.0], work_pos=[None, None, None])),
        ("<Idle|MPos:1>", {}, dict(machine_pos=[None, None, None])),
        ("<Hold:0|MPos:0,0,0>", {}, dict(status=DeviceStatus.HOLD)),
        ("<door:1>", {}, dict(status=DeviceStatus.DOOR)),
        ("<Nonsense|MPos:0,0,0>", dict(status=DeviceStatus.RUN), dict(status=DeviceStatus.UNKNOWN)),
        ("<>", dict(status=DeviceStatus.RUN), dict(status=DeviceStatus.RUN)),
        ("<|>", dict(status=DeviceStatus.JOG), dict(status=DeviceStatus.JOG)),
        ("<Hold:1|Pn:PZ|Ov:120,25,100|A:SF>", dict(spindle_speed=5),
         dict(sub_state=1, pins="PZ", feed_override=120, rapid_override=25, spindle_override=100, accessories="SF",
              spindle_speed=5)),
        ("<Tool|MPos:0,0,0|T:2|TLR:0>", dict(pins="X", sub_state=1), dict(tool=2, tool_length_reference=False, pins="",
                                                                           sub_state=None)),
    ],
)
def test_parse_state_cases(report, base, want):
    s = parser.parse_state(report, state(**base))
    for name, value in want.items():
        got = getattr(s, name)
        assert got == value if not isinstance(value, DeviceStatus) else got is value, name


def test_parse_state_alarm_and_error():
    err = types.DeviceError(9, "t", "d")
    base = state(error=err)
    s = parser.parse_state("<Alarm:1|MPos:0,0,0>", base)
    assert s.status is DeviceStatus.ALARM
    assert s.error == parser.alarm_code_to_device_error("1")
    assert parser.parse_state("<Alarm:|MPos:0,0,0>", base).error.code == -1
    assert parser.parse_state("<Alarm|MPos:0,0,0>", base).error == err
    assert parser.parse_state("<Idle|MPos:0,0,0>", base).error == err


@pytest.mark.parametrize("text", ["Idle|MPos:1,2,3", "", "<", "<Idle|MPos:1,2,3>\n", "<Idle|MPos:1,2,3>\r\n"])
def test_parse_state_unframed_returns_the_base(text):
    base = state(machine_pos=[], status=DeviceStatus.RUN, feed_rate=7)
    s = parser.parse_state(text, base)
    assert s == base and s is not base
    assert s.machine_pos == []


def test_parse_state_leaves_default_untouched():
    base = state(wco=[1.0, 1.0, 1.0])
    s = parser.parse_state("<Run|MPos:5,5,5|WCO:2,2,2>", base)
    assert s.wco == [2.0, 2.0, 2.0]
    assert base.wco == [1.0, 1.0, 1.0]
    assert base.machine_pos == [None, None, None]
    assert parser.parse_state("<Run>", None) == parser.parse_state("<Run>", DeviceState())


def test_parse_state_inches_only_for_reported_fields():
    s = parser.parse_state("<Idle|MPos:1,2,3>", None, True)
    assert s.machine_pos == [1 * 25.4, 2 * 25.4, 3 * 25.4]
    assert s.machine_pos[2] == 76.19999999999999
    s = parser.parse_state("<Idle|WPos:1,1,1>", state(wco=[10.0, 10.0, 10.0]), True)
    assert s.wco == [10.0, 10.0, 10.0]


# --- information lines ----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "line, want",
    [
        ("[VER:1.1h.20190825:]", ("1.1h", "20190825")),
        ("[VER:1.1f.20170801:LASER]", ("1.1f", "20170801:LASER")),
        ("[VER:2.0]", ("2.0", None)),
        ("[VER:1.1h,abc]", ("1.1h", None)),
        ("[VER:]", None),
        ("[VER:", None),
        ("VER:1.1h", None),
    ],
)
def test_parse_ver(line, want):
    assert parser.parse_ver(line) == want


def test_parse_version():
    assert parser.parse_version([]) is None
    assert parser.parse_version(["ok", "[VER:1.1h.20190825:]", "[VER:2.0]"]) == "1.1h"
    assert parser.parse_version(["[OPT:V,15,128]"]) is None


@pytest.mark.parametrize(
    "line, size, flags",
    [
        ("[OPT:V,15,128]", 128, "V"),
        ("[OPT:VL,15,128]", 128, "VL"),
        ("[OPT:,15,128]", None, None),
        ("[OPT:VNMSL,35,1024,3,0]", 1024, "VNMSL"),
        ("[OPT:V,15,99999999999999999999]", None, "V"),
    ],
)
def test_parse_opt(line, size, flags):
    assert parser.parse_opt_info(line) == size
    assert parser.parse_opt_flags(line) == flags


@pytest.mark.parametrize(
    "line, want",
    [
        ("[MSG: Machine : Laser X ]", ("Machine", "Laser X")),
        ("[MSG:a:b:c]", ("a", "b:c")),
        ("[MSG:\u3000k\u00a0:\u2003v ]", ("k", "v")),
        ("[MSG:]", None),
        ("[MSG:Reset to continue]", None),
    ],
)
def test_parse_msg(line, want):
    assert parser.parse_msg(line) == want


@pytest.mark.parametrize(
    "line, want",
    [
        ("[G54:1.000,2.000,3.000]", ("G54", 1.0, 2.0, 3.0)),
        ("[G54:1.000,2.000]", ("G54", 1.0, 2.0, 0.0)),
        ("[G59:-1,-2,-3]", ("G59", -1.0, -2.0, -3.0)),
        ("[G55:1..0,2,3]", None),
        ("[G28:0,0,0]", None),
        ("[G92:0,0,0]", None),
        ("[TLO:0.000]", None),
        # grblHAL: one number per axis, in its [AXS:] order.
        ("[G54:1,2,3,4]", ("G54", 1.0, 2.0, 3.0, 4.0)),
        ("[G55:0.000,0.000,0.000,5.000,0.000]", ("G55", 0.0, 0.0, 0.0, 5.0, 0.0)),
        ("[G59:1,2,3,4,5,6]", ("G59", 1.0, 2.0, 3.0, 4.0, 5.0, 6.0)),
        ("[G54:1,2,3,4,5,6,7]", None),
        ("[G59.1:1,2,3,4,5]", None),
    ],
)
def test_parse_wcs_line(line, want):
    got = parser.parse_wcs_line(line)
    assert got == want
    if got is not None:
        assert all(type(v) is float for v in got[1:])


@pytest.mark.parametrize(
    "line, want",
    [
        ("[PRB:1.000,2.000,3.000:0]", ((1.0, 2.0, 3.0), False)),
        ("[PRB:1,2,3:1]", ((1.0, 2.0, 3.0), True)),
        ("[PRB:1,2:1]", None),
        ("[PRB:1,-,3:1]", None),
        ("[PRB:0.000,0.000,-4.250,90.000,0.000:1]", ((0.0, 0.0, -4.25, 90.0, 0.0), True)),
        ("[PRB:1,2,3,4,5,6:0]", ((1.0, 2.0, 3.0, 4.0, 5.0, 6.0), False)),
        ("[PRB:1,2,3,4,5,6,7:1]", None),
    ],
)
def test_parse_probe_line(line, want):
    assert parser.parse_probe_line(line) == want


def test_parse_grbl_parser_state():
    assert parser.parse_grbl_parser_state(["[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"]) == "G54"
    assert parser.parse_grbl_parser_state(["ok", "[GC:G0 G55 G17 G59]", "[GC:G56]"]) == "G59"
    assert parser.parse_grbl_parser_state(["[GC:G0 G53]", "ok"]) is None
    assert parser.parse_grbl_parser_state([]) is None


# --- device discovery -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "lines, want",
    [
        ([], "Unknown Grbl Device"),
        (["[MSG:MECHINE:Laser X]"], "Laser X"),
        (["[VER:1.1h.20190825:]", "[MSG:machine:Router]"], "Router"),
        (["[VER:1.1h.20190825:]"], "20190825"),
        (["[VER:2.0]"], "Unknown Grbl Device"),
    ],
)
def test_extract_device_name(lines, want):
    assert parser.extract_device_name(lines) == want


@pytest.mark.parametrize(
    "data, want",
    [
        (b"ok\r\nerror:2\r\n<Idle|MPos:0,0,0>\r\nGrbl 1.1h ['$' for help]\r\n", "Grbl 1.1h ['$' for help]"),
        (b"ok\nok\n", None),
        (b"", None),
        (b"x" * 100 + b"\n", "x" * 80),
        ("é".encode() * 100, "é" * 80),  # 80 characters, not 80 bytes
        (b"\xff\xfeok\n\x00\x00error:9\n\xffGrbl 1.1h\n", "\ufffdGrbl 1.1h"),
        (b"[MSG:Machine:Cutter]\nGrbl 1.1h\n", "Cutter"),
        (b"\xe0\x80zz", "\ufffd\ufffdzz"),
    ],
)
def test_extract_device_name_from_output(data, want):
    assert parser.extract_device_name_from_output(data) == want


def _reference_banner(data):
    """The banner rule written out with Python's own decoder and trimming."""
    for line in data.decode("utf-8", "replace").split("\n"):
        line = line[:-1] if line.endswith("\r") else line
        trimmed = line.strip()
        if not trimmed:
            continue
        rest = trimmed.lstrip("\ufffd").lstrip("\x00")
        if rest == "ok" or rest.startswith("error:") or (trimmed.startswith("<") and trimmed.endswith(">")):
            continue
        return trimmed[:80]
    return None


def test_banner_matches_python_decoding_on_noise():
    # Noise as a port delivers it after a reset: broken UTF-8, NULs, blanks, answers, reports.
    # (U+001C..U+001F are left out: Python's strip() takes them, Unicode White_Space does not.)
    pieces = [b"ok", b"error:", b"<", b">", b"\r", b"\n", b" ", b"\t", b"\x00", b"\xff", b"\xe2\x82",
              b"\xc3\xa9", "\u3000".encode(), "\u00a0".encode(), b"\xf0\x9f\x98", b"\xed\xa0\x80", b"Grbl",
              b"x" * 30]
    rng = random.Random(1234)
    for _ in range(3000):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randrange(0, 12)))
        assert parser.extract_device_name_from_output(data) == _reference_banner(data), data


@pytest.mark.parametrize(
    "data, want",
    [
        (b"GRBLHAL 1.1f", True),
        (b"Grbl 1.1h ['$' for help]", True),
        (b"mygrbl", False),
        (b"grbl_hal", False),
        (b"[msg:x]", True),
        (b"[Gc:G0]", True),
        (b"<Idle,", True),
        (b"<Run|", True),
        (b"<alarm>", True),
        (b"<Jog|", False),
        (b"\xff\x00grbl\xff", True),
        (b"", False),
    ],
)
def test_is_grbl_output(data, want):
    assert parser.is_grbl_output(data) is want


# --- settings and G-code ----------------------------------------------------------------------------

def test_settings_listing():
    lines = ["$13=0 (report inches, bool)", "$100=250.000", "$N0=", "ok", "$5=1.2.3", "$1=25", "$1=30"]
    assert parser.parse_setting_pairs(lines) == [("13", "0"), ("100", "250.000"), ("5", "1.2.3"), ("1", "25"),
                                                 ("1", "30")]
    settings = parser.parse_grbl_settings(lines)
    assert settings == {"13": 0.0, "100": 250.0, "1": 30.0}
    assert all(type(v) is float for v in settings.values())
    assert parser.parse_grbl_settings(["$5=1.2.3"]) == {}


@pytest.mark.parametrize(
    "lines, inches, unit",
    [
        ([], False, None),
        (["$13=1"], True, "imperial"),
        (["$13=-1"], True, "imperial"),
        (["$13=0"], False, "metric"),
        (["$13=0.5"], False, "metric"),
        (["$0=10"], False, None),
    ],
)
def test_unit_system(lines, inches, unit):
    assert parser.is_report_in_inches(lines) is inches
    assert parser.detect_unit_system_from_settings(lines) == unit


@pytest.mark.parametrize(
    "slot, want",
    [("G54", 1), ("G+54", 1), ("G054", 1), ("G59", 6), ("g54", None), ("G53", None), ("G60", None),
     ("G54.1", None), ("G", None), ("", None)],
)
def test_gcode_to_p_number(slot, want):
    assert parser.gcode_to_p_number(slot) == want


@pytest.mark.parametrize(
    "args, want",
    [((1.2,), True), ((1.1, "g"), True), ((1.1, "H"), True), ((1.1, "gx"), True), ((1.1, "f"), False),
     ((1.1,), False), ((1.0, "z"), False), ((1.1, "f", "grblhal"), True), ((1.1, "f", "grbl"), False),
     ((1.0, "", "grblhal"), True)],
)
def test_single_axis_homing(args, want):
    assert parser.version_supports_single_axis_homing(*args) is want


def test_single_axis_homing_firmware_kind_is_checked():
    with pytest.raises(ValueError, match=r"^argument 'firmware': "):
        parser.version_supports_single_axis_homing(1.1, "f", "grblHAL 1.1")


@pytest.mark.parametrize(
    "line, want",
    [
        ("G1 X1 (move) Y2 ; fast", "G1 X1  Y2"),
        ("(a;b) G0", "G0"),
        ("; only comment", ""),
        ("G0 (unclosed", "G0 (unclosed"),
        ("\u3000G0 X1\u00a0", "G0 X1"),
    ],
)
def test_strip_gcode_comments(line, want):
    assert parser.strip_gcode_comments(line) == want


def test_split_realtime_commands():
    assert parser.split_realtime_commands(["G0 X1", "?", "!!", "~", "? ", ""]) == (["G0 X1", "!!", "? ", ""],
                                                                                ["?", "~"])
    assert parser.split_realtime_commands([]) == ([], [])


def test_results_are_fresh_objects():
    a = parser.split_realtime_commands(["?"])
    b = parser.split_realtime_commands(["?"])
    a[1].append("x")
    assert b == ([], ["?"])
    assert parser.parse_setting_pairs(["$1=2"]) is not parser.parse_setting_pairs(["$1=2"])
