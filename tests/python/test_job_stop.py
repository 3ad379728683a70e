"""Stopping a job while the machine moves, from Python against the emulator moving in (scaled)
real time: the cancel holds first and resets once the machine is at rest, so GRBL raises no alarm,
the position stays where the hold stopped it, and nothing is written into a restart."""
import asyncio

import pytest

from conftest import EmulatorRig

JOB = {"safety_shutdown_delay": 0.05, "poll_response_interval": 0.01, "poll_response_attempts": 3}
MOVES = "G1 F3000\n" + "".join(f"G1 X{20 * i}\n" for i in range(1, 31))


@pytest.mark.parametrize("emergency, alarms", [(False, 0), (True, 1)])
def test_a_cancel_in_motion(emulators, emergency, alarms):
    rig = EmulatorRig(emulators("--speed", "20"))

    async def body():
        session = await rig.connect(JOB)
        job = asyncio.ensure_future(session.run(MOVES))
        await rig.events.wait_for(lambda log: any((s.machine_pos[0] or 0) > 5 for s in log.named("state_changed")))
        mark = len(rig.events.named("state_changed"))
        await session.cancel(emergency)
        assert await asyncio.wait_for(job, 10) is None
        await rig.events.wait_for(lambda log: not session.pending_commands)  # the safety command's answer
        await rig.events.wait_for(lambda log: str(session.state.status).endswith(("IDLE", "ALARM")))
        return rig.events.named("state_changed")[mark:], rig.emulator.summary(), rig.lines[-1]

    states, summary, last_line = rig.run(body)
    assert summary["alarms"] == alarms
    assert last_line == "M5"
    if emergency:
        return
    assert summary["errors"] == 0  # M5 was taken, not refused by a locked controller
    assert summary["protocol_violations"] == 0 and summary["bytes_lost_in_reset"] == 0
    # The last report of the hold and the first of the restarted controller give one position.
    held = [s for s in states if str(s.status).endswith("HOLD")]
    idle = [s for s in states if str(s.status).endswith("IDLE")]
    assert held and idle
    assert held[-1].machine_pos[0] > 5
    assert idle[0].machine_pos == held[-1].machine_pos
