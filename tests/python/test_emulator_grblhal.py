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
