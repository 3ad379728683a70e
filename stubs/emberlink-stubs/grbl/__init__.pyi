"""GRBL device drivers: sessions, transports, value types and protocol parsers.

The central type is GrblSession: it owns the connection lifecycle (handshake, status polling,
reconnect), interactive commands, and job streaming with character-counting flow control, stall
detection and deadlock recovery. Dialects remain data owned by Embervale: resolved command
templates are passed into the session.
"""

import asyncio
from collections.abc import Callable, Sequence
from types import TracebackType
from typing import Any, Literal, Protocol, TypeAlias, TypedDict, final, overload, type_check_only

from . import parser as parser, types as types
from .types import DeviceState, FirmwareInfo

__all__ = ["GrblSession", "MockTransport", "estimate_job", "resume_program", "types", "parser"]

# The configuration mapping of GrblSession. Every key is optional; a key not listed is ignored
# with a UserWarning that names the closest listed key.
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

# The dialect mapping: the machine's command templates; a key left out keeps its default, an
# unknown key is ignored with a UserWarning that names the closest known key.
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
    def __call__(self, name: Literal["wcs_updated"], payload: dict[str, tuple[float, ...]], /) -> object: ...
    @overload
    def __call__(self, name: Literal["config_changed"], payload: tuple[str, int], /) -> object: ...

# The parameters take the TypedDicts or any other dict (built from a file or from arguments), as
# the module does: unknown keys are ignored (with a UserWarning). Annotate a mapping with a
# TypedDict to check it.
_Config: TypeAlias = _SessionConfig | dict[str, Any]
_DialectMapping: TypeAlias = _Dialect | dict[str, Any]

# progress_callback(op_index) of run(), called on the event loop's thread.
_ProgressCallback: TypeAlias = Callable[[int], object]

@final
class GrblSession:
    """A GRBL device session: connection lifecycle, job streaming and interactive commands,
    implemented natively inside emberlink.

    All async methods return asyncio futures; events are delivered to
    `event_callback(name, payload)` on the event loop thread.
    """
    def __new__(
        cls, config: _Config, dialect: _DialectMapping | None = None, event_callback: _EventCallback | None = None
    ) -> GrblSession: ...
    @staticmethod
    def with_transport(
        transport: MockTransport,
        config: _Config | None = None,
        dialect: _DialectMapping | None = None,
        event_callback: _EventCallback | None = None,
    ) -> GrblSession:
        """Build a session around a [`MockTransport`] (for tests)."""
    @property
    def state(self) -> DeviceState:
        """Current snapshot of the device state."""
    @property
    def buffer_count(self) -> int:
        """Bytes currently charged to the controller's receive buffer by character counting."""
    @property
    def rx_buffer_size(self) -> int:
        """The controller's receive-buffer size in use: 127 until learned from the device or
        overridden.
        """
    @property
    def firmware(self) -> FirmwareInfo | None:
        """What the controller's build information said about it (a FirmwareInfo, whose str() is
        its kind: "grbl" or "grblhal"); None until it was read on this connection.
        """
    @property
    def pending_commands(self) -> list[str]:
        """Commands awaiting their 'ok' acknowledgement."""
    @property
    def job_running(self) -> bool:
        """True while a job (`run`, `run_raw`) streams."""
    @property
    def resource_uri(self) -> str | None:
        """`serial://<port>` or `tcp://<host>:<port>`; None for a mock transport."""
    @property
    def job_failed_line(self) -> int | None:
        """The 0-based index in the job text of the line whose answer failed the last job; None
        when that job did not fail on a line. Reset when a job starts.
        """
    def update_dialect(self, dialect: _DialectMapping) -> None:
        """Swap the dialect command templates at runtime."""
    # Connection lifecycle.
    def connect(self) -> asyncio.Future[None]:
        """Open the connection and start the background tasks."""
    def disconnect(self) -> asyncio.Future[None]:
        """Stop all background tasks and close the transport."""
    def wait_connected(self, timeout: float) -> asyncio.Future[None]:
        """Wait until the link is up and the handshake is done (`connect()` starts it).

        Resolves to None; raises TimeoutError naming the last connection error when the
        session is not connected within `timeout` seconds.
        """
    # `async with session:` connects on entry and disconnects on exit, also when the body raises.
    def __aenter__(self) -> asyncio.Future[GrblSession]:
        """Connect (as `connect()`); resolves to the session."""
    def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> asyncio.Future[None]:
        """Disconnect (as `disconnect()`); an exception of the body is not suppressed."""
    # Commands: the response lines, normally ending with "ok" or the controller's error line.
    def execute_command(self, command: str) -> asyncio.Future[list[str]]:
        """Queue a command for asynchronous processing and await its
        response.
        """
    def execute_interactive_command(self, command: str) -> asyncio.Future[list[str]]:
        """Send a command and synchronously await its full response,
        blocking any other command from interleaving.
        """
    # Motion, laser, tool and hold.
    # active_wcs defaults to "G54" (the text signature shows it as ...).
    def home(self, axes: Sequence[str] | None = None, active_wcs: str = ...) -> asyncio.Future[None]:
        """Home all axes (`axes` is None) or the named axes (e.g.
        `["X"]`), then re-activate the active WCS via the toggle
        workaround.
        """
    def move_to(self, speed: float, x: float, y: float) -> asyncio.Future[None]:
        """Move to an absolute position (mm) at `speed` (mm/min)."""
    def jog(self, speed: float, deltas: Sequence[tuple[str, float]]) -> asyncio.Future[None]:
        """Jog by relative deltas (mm) at `speed` (mm/min)."""
    def set_power(self, power: float | None = None) -> asyncio.Future[None]:
        """Set laser power.  `power` is the absolute S value; `None`
        (or zero) turns the laser off.
        """
    def set_focus_power(self, power: float | None = None) -> asyncio.Future[None]:
        """Set laser power for focus mode; `None` waits for pending jogs
        to finish and turns the laser off.
        """
    def select_tool(self, tool_number: int) -> asyncio.Future[None]:
        """Select a tool: sends the dialect's `tool_change` command (`T{tool_number}`)."""
    def set_hold(self, hold: bool = True) -> asyncio.Future[None]:
        """Pause (feed hold) or resume the device."""
    def set_overrides(
        self, feed: int | None = None, rapid: int | None = None, spindle: int | None = None
    ) -> asyncio.Future[None]:
        """Set the feed, rapid and spindle overrides to the given percentages (`None`
        leaves one alone): feed and spindle 10 to 200, rapid 25, 50 or 100.
        """
    def cancel_jog(self) -> asyncio.Future[None]:
        """Cancel the running jog and drop the jogs queued behind it."""
    # Settings, offsets, parser state, units and probe.
    def read_settings(self) -> asyncio.Future[list[tuple[str, str]]]:
        """Read `$$` into `(key, raw_value)` pairs."""
    def write_setting(self, key: str, value: str) -> asyncio.Future[None]:
        """Write one setting: sends `$<key>=<value>` unchanged."""
    def set_wcs_offset(self, wcs_slot: str, x: float, y: float, z: float | None) -> asyncio.Future[None]:
        """Set a work offset (G54 to G59) with `G10 L2`; `z` None leaves Z out.
        The values are sent in the controller's units.
        """
    # One float per axis the controller lists (X, Y, Z on GRBL 1.1), in the order of firmware.axes.
    def read_wcs_offsets(self) -> asyncio.Future[dict[str, tuple[float, ...]]]:
        """Read `$#` WCS offsets, converted to mm when the device
        reports inches.
        """
    def read_parser_state(self) -> asyncio.Future[str | None]:
        """Read the `$G` parser state to determine the active WCS."""
    def detect_unit_system(self) -> asyncio.Future[Literal["metric", "imperial"] | None]:
        """Infer the device's unit system ("metric"/"imperial") from the
        `$13` setting.
        """
    # The position has one float per axis the controller reports, as read_wcs_offsets.
    def run_probe_cycle(
        self, axis_letter: str, max_travel: float, feed_rate: float
    ) -> asyncio.Future[tuple[float, ...] | None]:
        """Run a probe cycle (G38.2); returns the trigger position in mm
        or None on failure.
        """
    # Jobs: always resolve to None; a failed job shows in the device state and the events.
    def run(
        self,
        gcode: str,
        op_line_map: dict[int, int] | None = None,
        op_estimates: Sequence[float] | None = None,
        progress_callback: _ProgressCallback | None = None,
    ) -> asyncio.Future[None]:
        """Stream a G-code program using the character-counting
        protocol.

        `op_line_map` maps G-code line indices to op indices for
        progress reporting; `op_estimates` holds per-op estimated
        durations (seconds) used to scale per-line stall timeouts.
        """
    def run_raw(self, machine_code: str) -> asyncio.Future[None]:
        """Execute a raw G-code string; GRBL realtime commands (?, ~, !)
        are sent via the control path instead of the stream.
        """
    def cancel(self, emergency: bool = False) -> asyncio.Future[None]:
        """Abort the running job: soft reset, queue cleanup and safety
        shutdown.
        """

# Device output: bytes, a bytearray or a sequence of integers 0..255 (not a str).
_Bytes: TypeAlias = bytes | bytearray | Sequence[int]

@final
class MockTransport:
    """An in-memory byte transport for tests.

    Feed bytes to the session with `push()` (as if the device had
    sent them), inspect everything the session sent with `sent()`,
    and simulate link state with `set_connected()` /
    `set_write_error()`.
    """
    def __new__(cls) -> MockTransport: ...
    def push(self, data: _Bytes) -> None:
        """Deliver bytes to the session as if the device sent them."""
    def sent(self) -> list[bytes]:
        """All bytes written to the device so far."""
    def take_new_sent(self) -> list[bytes]:
        """Writes recorded since the previous call (or the last
        `clear_sent`): a monotonic cursor, so clearing the log never
        skips or replays chunks.  This is what device emulators
        should consume.
        """
    def clear_sent(self) -> None:
        """Clear the recorded sent bytes."""
    def set_connected(self, connected: bool) -> None:
        """Simulate connect/disconnect of the physical link."""
    def set_write_error(self, message: str | None) -> None:
        """Fail subsequent writes with this message (and mark the link
        down), simulating an unplugged cable.
        """

@type_check_only
class _JobEstimate(TypedDict):
    total_s: float
    line_s: list[float]
    op_s: list[float] | None

def estimate_job(
    gcode: str,
    settings: Sequence[tuple[str, str | int | float]] | dict[str, str | int | float] | None = None,
    op_line_map: dict[int, int] | None = None,
) -> _JobEstimate:
    """Estimate how long GRBL 1.1 takes to run *gcode*, planning it the way
    its planner does.  *settings* are the `$$` settings as read_settings()
    returns them (or a dict; GRBL's defaults when absent; an "OPT" entry
    with the `[OPT:]` fields gives the planner's block count).  Returns a
    dict: `total_s`, `line_s` (seconds per job line) and `op_s` (seconds per
    op of *op_line_map*, ready to pass as `op_estimates`; None without a map).
    """

def resume_program(gcode: str, line: int) -> tuple[str, str]:
    """Plan a resume of *gcode* from 0-based job line *line*: returns
    `(preamble, rest)`, the lines that restore the modal state and reach the
    position safely, and the program from *line* on.  Raises ValueError
    naming the line and the reason where no safe resume can be computed.
    """
