"""Type-checked, never run: what the stubs let through and what they refuse.

Every line marked `# type: ignore[...]` must be an error (mypy --strict warns about an unused
ignore), and everything else must pass.
"""

from typing import TYPE_CHECKING, Any, assert_type

import emberlink
from emberlink import grbl

if TYPE_CHECKING:
    from emberlink.grbl import _SessionConfig


def on_event(name: str, payload: object) -> None:
    print(name, payload)


def on_name_only(name: str) -> None:
    print(name)


async def results(session: grbl.GrblSession, settings: dict[str, Any]) -> None:
    assert_type(await session.execute_command("$I"), list[str])
    assert_type(await session.read_settings(), list[tuple[str, str]])
    assert_type(await session.read_wcs_offsets(), dict[str, tuple[float, ...]])
    assert_type(await session.run_probe_cycle("z", -10, 100), tuple[float, ...] | None)
    assert_type(await session.run("G0 X1\n", {0: 0}, [1.5], lambda op: None), None)
    assert_type(session.resource_uri, str | None)
    assert_type(session.state.machine_pos, list[float | None])
    await session.jog(1000, [("x", 1), ("Y", -0.5)])
    await session.set_wcs_offset("G55", 10, 20, None)
    await session.home(["X", "Y"], "G55")
    grbl.GrblSession(settings, settings, on_event)  # a dict built at run time is accepted
    grbl.GrblSession({"port": "/dev/ttyUSB0", "baudrate": 115200}, {"safety_off_commands": ["M5", "M9"]})
    emberlink.init_logging("emberlink::grbl::flow=trace,warn")

    await session.move_to("fast", 1, 2)  # type: ignore[arg-type]
    await session.set_hold(hold=None)  # type: ignore[arg-type]
    await session.run(["G0 X1"])  # type: ignore[arg-type]
    session.job_running = True  # type: ignore[misc]
    text: str = await session.read_parser_state()  # type: ignore[assignment]
    config: "_SessionConfig" = {"host": "cnc.local", "command_timeout": "5"}  # type: ignore[typeddict-item]
    grbl.GrblSession(config, None, on_name_only)  # type: ignore[arg-type]


def values(state: grbl.types.DeviceState) -> None:
    state.machine_pos = [1.0, None, 3.0]
    state.error = grbl.parser.error_code_to_device_error("9")
    assert_type(state.status is grbl.types.DeviceStatus.IDLE, bool)
    assert_type(grbl.parser.parse_probe_line("[PRB:0,0,-4.25:1]"), tuple[tuple[float, ...], bool] | None)
    state.feed_rate = 1.5  # type: ignore[assignment]


async def lifecycle(session: grbl.GrblSession) -> None:
    async with session as entered:
        assert_type(entered, grbl.GrblSession)
        assert_type(await session.wait_connected(5), None)
    await session.wait_connected("5")  # type: ignore[arg-type]
    emberlink.init_logging("info", python_logging=True)
    emberlink.init_logging("info", None, True)  # type: ignore[call-arg]
    assert_type(emberlink.__version__, str)


def dotted_imports() -> None:
    import emberlink.grbl
    from emberlink.grbl import GrblSession
    from emberlink.grbl.types import DeviceState, DeviceStatus

    assert_type(emberlink.grbl.GrblSession, type[GrblSession])
    names: dict[DeviceStatus, str] = {DeviceStatus.IDLE: "idle"}
    assert_type(DeviceState().status in names, bool)
