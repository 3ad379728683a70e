import asyncio
from collections.abc import Callable, Sequence
from typing import Any, Literal, Protocol, TypeAlias, TypedDict, final, overload, type_check_only

from . import parser as parser, types as types
from .types import DeviceState

__all__ = ["GrblSession", "MockTransport", "types", "parser"]

# The configuration mapping of GrblSession. Every key is optional; keys not listed are ignored.
# Durations are seconds (an int is accepted, and a bool counts as 1.0 or 0.0).
@type_check_only
class _SessionConfig(TypedDict, total=False):
    host: str  # present: telnet to this host; absent: serial on "port"
    tcp_port: int  # 1..65535, default 23
    port: str  # serial device path, read only without "host"
    baudrate: int  # default 115200, read only without "host"
    poll_status_while_running: bool
    deadlock_detection: bool
    rx_buffer_size_override: int
    cached_rx_buffer_size: int
    stall_timeout_min: float
    stall_timeout_max: float
    stall_timeout_safety_factor: float
    stall_timeout_default: float
    safety_shutdown_delay: float
    unanswered_poll_limit: int
    poll_response_attempts: int
    poll_response_interval: float
    handshake_timeout: float
    handshake_poll_interval: float
    status_poll_interval: float
    reconnect_delay: float
    command_timeout: float

# The dialect mapping: the machine's command templates; a key left out keeps its default.
@type_check_only
class _Dialect(TypedDict, total=False):
    home_all: str
    home_axis: str
    move_to: str
    jog: str
    clear_alarm: str
    laser_on: str
    laser_off: str
    focus_laser_on: str
    tool_change: str
    set_wcs_offset: str
    probe_cycle: str
    emergency_stop: str
    safety_off_commands: Sequence[str]

_TransportStatusName: TypeAlias = Literal[
    "UNKNOWN", "IDLE", "CONNECTING", "CONNECTED", "ERROR", "CLOSING", "DISCONNECTED", "SLEEPING"
]
# The names event_callback is called with, for applications that type their own dispatch.
_EventName: TypeAlias = Literal[
    "state_changed",
    "connection_status_changed",
    "command_status_changed",
    "job_finished",
    "probe_status_changed",
    "wcs_updated",
    "config_changed",
]

# event_callback(name, payload), called on the event loop's thread. Each overload names one
# event and its payload; a plain `def on_event(name: str, payload: object) -> None` fits all.
@type_check_only
class _EventCallback(Protocol):
    @overload
    def __call__(self, name: Literal["state_changed"], payload: DeviceState, /) -> object: ...
    @overload
    def __call__(
        self, name: Literal["connection_status_changed", "command_status_changed"],
        payload: tuple[_TransportStatusName, str | None], /,
    ) -> object: ...
    @overload
    def __call__(self, name: Literal["job_finished"], payload: None, /) -> object: ...
    @overload
    def __call__(self, name: Literal["probe_status_changed"], payload: str, /) -> object: ...
    @overload
    def __call__(self, name: Literal["wcs_updated"], payload: dict[str, tuple[float, float, float]], /) -> object: ...
    @overload
    def __call__(self, name: Literal["config_changed"], payload: tuple[str, int], /) -> object: ...

# The parameters take the TypedDicts or any other dict (built from a file or from arguments), as
# the module does: unknown keys are ignored. Annotate a mapping with a TypedDict to check it.
_Config: TypeAlias = _SessionConfig | dict[str, Any]
_DialectMapping: TypeAlias = _Dialect | dict[str, Any]

# progress_callback(op_index) of run(), called on the event loop's thread.
_ProgressCallback: TypeAlias = Callable[[int], object]

@final
class GrblSession:
    def __new__(
        cls, config: _Config, dialect: _DialectMapping | None = None, event_callback: _EventCallback | None = None
    ) -> GrblSession: ...
    @staticmethod
    def with_transport(
        transport: MockTransport,
        config: _Config | None = None,
        dialect: _DialectMapping | None = None,
        event_callback: _EventCallback | None = None,
    ) -> GrblSession: ...
    @property
    def state(self) -> DeviceState: ...
    @property
    def buffer_count(self) -> int: ...
    @property
    def rx_buffer_size(self) -> int: ...
    @property
    def pending_commands(self) -> list[str]: ...
    @property
    def job_running(self) -> bool: ...
    @property
    def resource_uri(self) -> str | None: ...
    def update_dialect(self, dialect: _DialectMapping) -> None: ...
    # Connection lifecycle.
    def connect(self) -> asyncio.Future[None]: ...
    def disconnect(self) -> asyncio.Future[None]: ...
    # Commands: the response lines, normally ending with "ok" or the controller's error line.
    def execute_command(self, command: str) -> asyncio.Future[list[str]]: ...
    def execute_interactive_command(self, command: str) -> asyncio.Future[list[str]]: ...
    # Motion, laser, tool and hold.
    # active_wcs defaults to "G54" (the text signature shows it as ...).
    def home(self, axes: Sequence[str] | None = None, active_wcs: str = ...) -> asyncio.Future[None]: ...
    def move_to(self, speed: float, x: float, y: float) -> asyncio.Future[None]: ...
    def jog(self, speed: float, deltas: Sequence[tuple[str, float]]) -> asyncio.Future[None]: ...
    def set_power(self, power: float | None = None) -> asyncio.Future[None]: ...
    def set_focus_power(self, power: float | None = None) -> asyncio.Future[None]: ...
    def select_tool(self, tool_number: int) -> asyncio.Future[None]: ...
    def set_hold(self, hold: bool = True) -> asyncio.Future[None]: ...
    def set_overrides(
        self, feed: int | None = None, rapid: int | None = None, spindle: int | None = None
    ) -> asyncio.Future[None]: ...
    def cancel_jog(self) -> asyncio.Future[None]: ...
    # Settings, offsets, parser state, units and probe.
    def read_settings(self) -> asyncio.Future[list[tuple[str, str]]]: ...
    def write_setting(self, key: str, value: str) -> asyncio.Future[None]: ...
    def set_wcs_offset(self, wcs_slot: str, x: float, y: float, z: float | None) -> asyncio.Future[None]: ...
    def read_wcs_offsets(self) -> asyncio.Future[dict[str, tuple[float, float, float]]]: ...
    def read_parser_state(self) -> asyncio.Future[str | None]: ...
    def detect_unit_system(self) -> asyncio.Future[Literal["metric", "imperial"] | None]: ...
    def run_probe_cycle(
        self, axis_letter: str, max_travel: float, feed_rate: float
    ) -> asyncio.Future[tuple[float, float, float] | None]: ...
    # Jobs: always resolve to None; a failed job shows in the device state and the events.
    def run(
        self,
        gcode: str,
        op_line_map: dict[int, int] | None = None,
        op_estimates: Sequence[float] | None = None,
        progress_callback: _ProgressCallback | None = None,
    ) -> asyncio.Future[None]: ...
    def run_raw(self, machine_code: str) -> asyncio.Future[None]: ...
    def cancel(self, emergency: bool = False) -> asyncio.Future[None]: ...

# Device output: bytes, a bytearray or a sequence of integers 0..255 (not a str).
_Bytes: TypeAlias = bytes | bytearray | Sequence[int]

@final
class MockTransport:
    def __new__(cls) -> MockTransport: ...
    def push(self, data: _Bytes) -> None: ...
    def sent(self) -> list[bytes]: ...
    def take_new_sent(self) -> list[bytes]: ...
    def clear_sent(self) -> None: ...
    def set_connected(self, connected: bool) -> None: ...
    def set_write_error(self, message: str | None) -> None: ...
