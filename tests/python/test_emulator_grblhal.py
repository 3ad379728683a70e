"""A session against the emulator in its grblHAL mode, over TCP and a pseudo-terminal: the board
answers as grblHAL does, so tests of the session can run against both kinds of controller."""
import asyncio

import pytest

from conftest import FAST, EventLog
from emberlink import grbl
from emulated_controller import GRBLHAL, GRBLHAL_POWER_UP_MODES

GrblSession = grbl.GrblSession


@pytest.mark.parametrize("tcp", [False, True], ids=["pty", "tcp"])
def test_a_session_talks_to_the_grblhal_emulator(emulators, tcp):
    events = EventLog()
    controller = emulators("--instant", *GRBLHAL, tcp=tcp)

    async def body():
        session = GrblSession(dict(FAST, **controller.config), None, events)
        try:
            await session.connect()
            await events.wait_connection("CONNECTED")
            info = await session.execute_interactive_command("$I")
            assert info[:2] == ["[VER:1.1f.20260817:]", "[OPT:VNML+,100,1024,3,0]"]
            assert "[FIRMWARE:grblHAL]" in info and info[-1] == "ok"
            assert await session.execute_interactive_command("$G") == [GRBLHAL_POWER_UP_MODES, "ok"]
            assert await session.execute_command("G0 X5 (a comment kept by grblHAL)") == ["ok"]
        finally:
            await session.disconnect()

    asyncio.run(asyncio.wait_for(body(), 30))
    assert "G0 X5 (a comment kept by grblHAL)" in controller.received()
    assert controller.summary()["protocol_violations"] == 0


# Each operation of the session with arguments that the default board takes, in an order that
# leaves it usable for the next; a refused one (homing is disabled on both) raises as it does.
OPERATIONS = [
    ("home", lambda s: s.home()),
    ("move_to", lambda s: s.move_to(1000, 1.0, 2.0)),
    ("jog", lambda s: s.jog(500, [("X", 1.0)])),
    ("cancel_jog", lambda s: s.cancel_jog()),
    ("set_power", lambda s: s.set_power(10)),
    ("set_focus_power", lambda s: s.set_focus_power(1)),
    ("set_power off", lambda s: s.set_power(None)),
    ("select_tool", lambda s: s.select_tool(2)),
    ("set_overrides", lambda s: s.set_overrides(feed=120, rapid=50, spindle=90)),
    ("set_hold", lambda s: hold_and_release(s)),
    ("write_setting", lambda s: s.write_setting("110", "600")),
    ("write a setting it lacks", lambda s: s.write_setting("999", "1")),
    ("read_settings", lambda s: s.read_settings()),
    ("set_wcs_offset", lambda s: s.set_wcs_offset("G55", 1.0, 2.0, 3.0)),
    ("read_wcs_offsets", lambda s: s.read_wcs_offsets()),
    ("read_parser_state", lambda s: s.read_parser_state()),
    ("detect_unit_system", lambda s: s.detect_unit_system()),
    ("run", lambda s: s.run("G0 X1\nG1 X2 F500\nG0 X0\n")),
    ("run_raw", lambda s: s.run_raw("G0 X3\nG0 X0\n")),
]


async def hold_and_release(session):
    await session.set_hold(True)
    await session.set_hold(False)


async def run_operations(session):
    """(name, outcome) of every operation, then whether a plain line is still taken after it."""
    outcomes = []
    for name, operation in OPERATIONS:
        try:
            await asyncio.wait_for(operation(session), 10)
            outcome = "done"
        except RuntimeError:
            outcome = "refused"
        after = await session.execute_command("G4 P0")
        outcomes.append((name, outcome, after))
    return outcomes


def test_every_operation_works_against_grblhal_as_against_grbl(emulators):
    results = {}
    for kind, flags in (("grbl", ()), ("grblhal", GRBLHAL)):
        controller = emulators("--instant", *flags)

        async def body():
            session = GrblSession(dict(FAST, **controller.config), None, EventLog())
            try:
                await session.connect()
                for _ in range(200):
                    if session.firmware is not None:
                        break
                    await asyncio.sleep(0.01)
                assert str(session.firmware) == kind
                return await run_operations(session)
            finally:
                await session.disconnect()

        results[kind] = asyncio.run(asyncio.wait_for(body(), 60))
    for name, outcome, after in results["grblhal"]:
        assert after == ["ok"], name
    hal = {name: outcome for name, outcome, _ in results["grblhal"]}
    grbl_outcomes = {name: outcome for name, outcome, _ in results["grbl"]}
    # grblHAL refuses a setting number it lacks; GRBL 1.1h does too (error:3).
    assert hal == grbl_outcomes


def test_firmware_describes_the_controller(emulators):
    controller = emulators("--instant", *GRBLHAL)

    async def body():
        session = GrblSession(dict(FAST, **controller.config), None, EventLog())
        try:
            assert session.firmware is None
            await session.connect()
            for _ in range(200):
                if session.firmware is not None:
                    break
                await asyncio.sleep(0.01)
            info = session.firmware
            assert (info.kind, info.version, info.planner_blocks, info.rx_buffer_size, info.axes) == (
                "grblhal", "1.1f", 100, 1024, "XYZ")
            assert str(info) == "grblhal" and info == session.firmware
            assert session.rx_buffer_size == 1023
            with pytest.raises(AttributeError):
                info.kind = "grbl"
            with pytest.raises(TypeError):
                type(info)()
        finally:
            await session.disconnect()

    asyncio.run(asyncio.wait_for(body(), 30))
