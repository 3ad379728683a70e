"""The state a session shows carries the whole status report of either kind of controller: the
spindle speed, the overrides, the outputs that are on, the inputs, the sub-state of a hold, and
grblHAL's tool fields."""
import asyncio

import pytest

from conftest import FAST, EventLog
from emberlink import grbl
from emulated_controller import GRBLHAL


def last_state(events):
    states = events.named("state_changed")
    return states[-1] if states else None


@pytest.mark.parametrize("firmware", [(), GRBLHAL], ids=["grbl", "grblhal"])
def test_the_state_carries_the_whole_report(emulators, firmware):
    events = EventLog()
    controller = emulators("--instant", *firmware)

    async def body():
        session = grbl.GrblSession(dict(FAST, status_poll_interval=0.05, **controller.config), None, events)
        try:
            await session.connect()
            await events.wait_connection("CONNECTED")
            await session.execute_command("M3 S1000")
            await session.execute_command("M8")
            await session.set_overrides(feed=120)

            def shows_all(log):
                s = last_state(log)
                return s is not None and (s.spindle_speed, s.accessories, s.feed_override) == (1000, "SF", 120)

            await events.wait_for(shows_all)
            state = session.state
            assert (state.rapid_override, state.spindle_override, state.pins, state.sub_state) == (100, 100, "", None)
            if firmware:
                assert state.tool_length_reference is False

            await session.execute_command("M5")
            await session.execute_command("M9")
            await events.wait_for(lambda log: last_state(log).accessories == "" and last_state(log).spindle_speed == 0)

            # A hold the machine has come out of motion from is Hold:0, the one a cycle start resumes.
            await session.set_hold(True)
            await events.wait_for(lambda log: last_state(log).sub_state == 0)
            assert session.state.status is grbl.types.DeviceStatus.HOLD
            await session.set_hold(False)
            await events.wait_for(lambda log: last_state(log).sub_state is None)
        finally:
            await session.disconnect()

    asyncio.run(asyncio.wait_for(body(), 30))
