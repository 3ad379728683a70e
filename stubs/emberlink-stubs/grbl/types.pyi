"""Value types shared by the GRBL drivers: DeviceState, DeviceStatus, DeviceError and
FirmwareInfo. These mirror the identically-named types in Embervale so the Python shell can
convert losslessly.
"""

from collections.abc import Sequence
from typing import ClassVar, final

__all__ = ["DeviceState", "DeviceStatus", "DeviceError", "FirmwareInfo"]

# One shared object per member: `state.status is DeviceStatus.IDLE` holds. Compares equal to
# its integer value and hashes as it (usable as a dict key); not ordered, not constructible.
@final
class DeviceStatus:
    """Machine state as reported in Grbl status reports."""
    UNKNOWN: ClassVar[DeviceStatus]
    IDLE: ClassVar[DeviceStatus]
    RUN: ClassVar[DeviceStatus]
    HOLD: ClassVar[DeviceStatus]
    JOG: ClassVar[DeviceStatus]
    ALARM: ClassVar[DeviceStatus]
    DOOR: ClassVar[DeviceStatus]
    CHECK: ClassVar[DeviceStatus]
    HOME: ClassVar[DeviceStatus]
    SLEEP: ClassVar[DeviceStatus]
    TOOL: ClassVar[DeviceStatus]
    QUEUE: ClassVar[DeviceStatus]
    LOCK: ClassVar[DeviceStatus]
    UNLOCK: ClassVar[DeviceStatus]
    CYCLE: ClassVar[DeviceStatus]
    TEST: ClassVar[DeviceStatus]
    def __hash__(self) -> int: ...
    @property
    def name(self) -> str:
        """The member's name, for example "IDLE"."""
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class DeviceError:
    """An error or alarm with code, title and description."""
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, code: int, title: str, description: str) -> DeviceError: ...
    @property
    def code(self) -> int:
        """The GRBL error or alarm number."""
    @property
    def title(self) -> str:
        """Short title."""
    @property
    def description(self) -> str:
        """One or two sentences for the user."""
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class FirmwareInfo:
    """What the controller said about itself in its build information."""
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @property
    def kind(self) -> str:
        """"grbl" or "grblhal"."""
    @property
    def version(self) -> str:
        """The version it reported, for example "1.1h"."""
    @property
    def planner_blocks(self) -> int | None:
        """Its planner's blocks as reported in `[OPT:]`, or None."""
    @property
    def rx_buffer_size(self) -> int | None:
        """Its receive-buffer size as reported in `[OPT:]`, or None."""
    @property
    def axes(self) -> str:
        """Its axis letters in report order, for example "XYZ"."""
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

# Every getter returns a fresh value (lists and errors are copies): assign the whole value back.
@final
class DeviceState:
    """The complete state of a device at a moment in time."""
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls) -> DeviceState: ...
    @property
    def status(self) -> DeviceStatus:
        """Machine state."""
    @status.setter
    def status(self, status: DeviceStatus) -> None: ...
    @property
    def error(self) -> DeviceError | None:
        """Current error or alarm, or None."""
    @error.setter
    def error(self, error: DeviceError | None) -> None: ...
    @property
    def machine_pos(self) -> list[float | None]:
        """Machine position in mm; entries may be `None`."""
    @machine_pos.setter
    def machine_pos(self, pos: Sequence[float | None]) -> None: ...
    @property
    def work_pos(self) -> list[float | None]:
        """Work position in mm; entries may be `None`."""
    @work_pos.setter
    def work_pos(self, pos: Sequence[float | None]) -> None: ...
    @property
    def wco(self) -> list[float | None]:
        """Work coordinate offset in mm; entries may be `None`."""
    @wco.setter
    def wco(self, wco: Sequence[float | None]) -> None: ...
    @property
    def feed_rate(self) -> int | None:
        """Current feed as reported, or None."""
    @feed_rate.setter
    def feed_rate(self, feed_rate: int | None) -> None: ...
    @property
    def spindle_speed(self) -> int | None:
        """Spindle speed, or None (a session's state takes it from `FS:`; `parse_state` leaves it)."""
    @spindle_speed.setter
    def spindle_speed(self, spindle_speed: int | None) -> None: ...
    @property
    def buffer_available(self) -> int | None:
        """Free planner blocks (first number of a `Bf:` field), or None."""
    @buffer_available.setter
    def buffer_available(self, buffer_available: int | None) -> None: ...
    @property
    def buffer_rx_available(self) -> int | None:
        """Free receive-buffer bytes (second number of a `Bf:` field), or None."""
    @buffer_rx_available.setter
    def buffer_rx_available(self, buffer_rx_available: int | None) -> None: ...
    @property
    def sub_state(self) -> int | None:
        """The number after the state word (`Hold:1` gives 1, `Door:2` gives 2), or None."""
    @sub_state.setter
    def sub_state(self, sub_state: int | None) -> None: ...
    @property
    def feed_override(self) -> int | None:
        """Feed override in percent (`Ov:`), or None."""
    @feed_override.setter
    def feed_override(self, feed_override: int | None) -> None: ...
    @property
    def rapid_override(self) -> int | None:
        """Rapid override in percent (`Ov:`), or None."""
    @rapid_override.setter
    def rapid_override(self, rapid_override: int | None) -> None: ...
    @property
    def spindle_override(self) -> int | None:
        """Spindle override in percent (`Ov:`), or None."""
    @spindle_override.setter
    def spindle_override(self, spindle_override: int | None) -> None: ...
    @property
    def pins(self) -> str | None:
        """Letters of the active input pins (`Pn:`), `""` when none is, or None."""
    @pins.setter
    def pins(self, pins: str | None) -> None: ...
    @property
    def accessories(self) -> str | None:
        """Letters of the spindle and coolant outputs that are on (`A:`), `""` when none is, or None."""
    @accessories.setter
    def accessories(self, accessories: str | None) -> None: ...
    @property
    def tool(self) -> int | None:
        """Tool number in the spindle (`T:`), or None."""
    @tool.setter
    def tool(self, tool: int | None) -> None: ...
    @property
    def tool_length_reference(self) -> bool | None:
        """Whether a tool length reference is set (`TLR:`), or None."""
    @tool_length_reference.setter
    def tool_length_reference(self, tool_length_reference: bool | None) -> None: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
