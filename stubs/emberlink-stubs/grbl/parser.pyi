"""Pure parsers for GRBL response data: status reports, build info, settings, WCS offsets, probe
results and raw-output classification. All functions are side-effect free.
"""

from collections.abc import Sequence
from typing import Literal, TypeAlias

from typing_extensions import Unpack

from .types import DeviceError, DeviceState

__all__ = [
    "parse_state",
    "parse_version",
    "parse_ver",
    "parse_opt_info",
    "parse_opt_flags",
    "parse_msg",
    "extract_device_name",
    "extract_device_name_from_output",
    "is_grbl_output",
    "strip_gcode_comments",
    "split_realtime_commands",
    "gcode_to_p_number",
    "version_supports_single_axis_homing",
    "parse_grbl_settings",
    "parse_setting_pairs",
    "parse_wcs_line",
    "parse_probe_line",
    "parse_grbl_parser_state",
    "detect_unit_system_from_settings",
    "is_report_in_inches",
    "error_code_to_device_error",
    "alarm_code_to_device_error",
]

# Raw device output: bytes, a bytearray or a sequence of integers 0..255 (not a str).
_Bytes: TypeAlias = bytes | bytearray | Sequence[int]

def parse_state(state_str: str, default: DeviceState | None = None, report_in_inches: bool = False) -> DeviceState:
    """Parse a GRBL status string like `<Idle|MPos:10,20,30>` into a
    DeviceState, using *default* as the base.  When
    *report_in_inches* is true, positions are converted back to mm.
    """
def parse_version(response_lines: Sequence[str]) -> str | None:
    """Parse `$I` response lines to extract the firmware version."""
def parse_ver(line: str) -> tuple[str, str | None] | None:
    """Parse a `[VER:...]` line into `(version, build_name)`."""
def parse_opt_info(line: str) -> int | None:
    """Extract the RX buffer size from an `[OPT:...]` line."""
def parse_opt_flags(line: str) -> str | None:
    """Extract the compile option flags from an `[OPT:...]` line."""
def parse_msg(line: str) -> tuple[str, str] | None:
    """Parse a `[MSG:key:value]` line into `(key, value)`."""
def extract_device_name(build_info: Sequence[str]) -> str:
    """Extract a human-readable device name from build info lines."""
def extract_device_name_from_output(data: _Bytes) -> str | None:
    """Extract a device name from raw serial output, falling back to
    the first informative banner line.
    """
def is_grbl_output(data: _Bytes) -> bool:
    """True when raw serial output identifies a Grbl device."""
def strip_gcode_comments(line: str) -> str:
    """Strip G-code comments from a line."""
def split_realtime_commands(lines: Sequence[str]) -> tuple[list[str], list[str]]:
    """Split command lines into `(gcode, realtime)` groups."""
def gcode_to_p_number(wcs_slot: str) -> int | None:
    """Convert a G-code WCS name (e.g. "G54") to its P-number."""
def version_supports_single_axis_homing(
    version_num: float, version_letter: str = "", firmware: Literal["grbl", "grblhal"] = "grbl"
) -> bool:
    """True if a GRBL version supports single-axis homing (> 1.1 or
    1.1g and newer; grblHAL always, with firmware="grblhal").
    """
def parse_grbl_settings(lines: Sequence[str]) -> dict[str, float]:
    """Parse `$$` lines into `{key: value}` floats."""
def parse_setting_pairs(lines: Sequence[str]) -> list[tuple[str, str]]:
    """Parse `$$` lines into ordered `(key, raw_value)` pairs."""
# The name, then one float per axis the line lists (three on GRBL 1.1; two listed give 0.0 for Z),
# in the controller's order: GrblSession.firmware.axes on grblHAL.
def parse_wcs_line(line: str) -> tuple[str, Unpack[tuple[float, ...]]] | None:
    """Parse a `[G5x:x,y,z]` line from `$#` output."""
# The position has one float per axis the line lists, three or more, in the same order.
def parse_probe_line(line: str) -> tuple[tuple[float, ...], bool] | None:
    """Parse a `[PRB:x,y,z:success]` line into `(pos, success)`."""
def parse_grbl_parser_state(response_lines: Sequence[str]) -> str | None:
    """Parse `$G` response lines to find the active WCS (G54-G59)."""
def detect_unit_system_from_settings(settings_lines: Sequence[str]) -> Literal["metric", "imperial"] | None:
    """Infer the unit system ("metric"/"imperial") from `$$` lines."""
def is_report_in_inches(settings_lines: Sequence[str]) -> bool:
    """True when the `$13` (Report in inches) flag is set."""
def error_code_to_device_error(error_code: str) -> DeviceError:
    """Look up an error code in the GRBL error table."""
def alarm_code_to_device_error(alarm_code: str) -> DeviceError:
    """Look up an alarm code in the GRBL alarm table."""
