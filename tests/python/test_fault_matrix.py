"""Every fault the GRBL emulator injects, against a 2,000-line job streamed from Python over a
pseudo-terminal and over loopback TCP: nothing lost or run twice, the device's buffer never
overflowed, the job ends the way it must, and the next job streams normally.

What the emulator records is what arrived, not what ran, so the jobs say it with the machine: each
line is one incremental move of 1 mm, and the reported machine position counts the lines that ran."""
import asyncio
import threading

import pytest

from conftest import FAST, EventLog
from emberlink import grbl

JOB_LINES = 2000
NEXT_LINES = 300
FAULT_AT = "+700"  # lines from the job's start

CONFIG = dict(FAST, stall_timeout_default=0.2, stall_timeout_min=0.1, stall_timeout_max=0.5,
              safety_shutdown_delay=0.02, poll_response_interval=0.01, poll_response_attempts=3)

# Every line one move of 1 mm along `axis` from 0, so the position after the job is the number of
# its lines the machine ran.
def program(lines, axis):
    body = "".join(f"G1 {axis}1 F{1000 + i % 7 * 100}\n" for i in range(lines))
    return f"G90 G0 {axis}0\nG91\n{body}G90\n"


RECOVERED, DEVICE_FAULT, LINK_LOST = "recovered", "device fault", "link lost"

# (id, fault, extra session config, outcome, error title or GRBL error code, description part)
ROWS = [
    # The lost ok leaves its bytes counted; the end-of-job wait (or, with detection on, the
    # stall diagnosis) recovers with the dwell, whose ok settles the count.
    ("drop-answer", f"drop-answer={FAULT_AT}", {"deadlock_detection": True}, RECOVERED, None, ""),
    # "o\0k" still counts as the ok it was meant to be.
    ("nul", f"nul={FAULT_AT}", {}, RECOVERED, None, ""),
    # A refused line halts the job; the GRBL error stays the state's error.
    ("error", f"error={FAULT_AT}:20", {}, DEVICE_FAULT, 20, ""),
    # Noise is no answer: dropped, the count stays right.
    ("garbage", f"garbage={FAULT_AT}", {}, RECOVERED, None, ""),
    # An ok for nothing runs the count a line ahead until the answers catch up; the planner of
    # an instant machine drains each line as it arrives, so nothing is lost.
    ("stray-ok", f"stray-ok={FAULT_AT}", {}, RECOVERED, None, ""),
    # No answers and no status: declared unresponsive on the third stall; the cancel's soft reset
    # wakes the board for the safety-off commands.
    ("silent", f"silent={FAULT_AT}", {}, DEVICE_FAULT, "Job Error", "Device stopped responding"),
    # The link goes: the job fails with its Connection error, the session reconnects, and nothing
    # of the old job runs on the restarted board.
    ("drop-link", f"drop-link={FAULT_AT}", {}, LINK_LOST, "Job Error", ""),
    # The board restarted by itself: the lines in flight are gone, so the job ends.
    ("reset", f"reset={FAULT_AT}", {}, DEVICE_FAULT, "Job Error", "The controller reset during the job."),
    # Answers later than the stall time-out but within the status-poll window: the sender waits,
    # hears the late report and goes on; late oks are credited once each. The answers become
    # quick again after a stretch of the job.
    ("slow", "slow=300", {"deadlock_detection": True, "poll_response_interval": 0.15}, RECOVERED, None, ""),
]



def position(log, axis):
    states = log.named("state_changed")
    return states[-1].machine_pos["XYZ".index(axis)] if states else None


def connected(log):
    return sum(1 for status, _ in log.named("connection_status_changed") if status == "CONNECTED")


def quicken_after(emulator, lines, stop):
    """Ends slow answers once `lines` more lines reached the board (or `stop` is set)."""
    start = emulator.summary()["lines_received"]
    while not stop.wait(0.02) and emulator.summary()["lines_received"] < start + lines:
        pass
    emulator.command("slow=0")


@pytest.mark.parametrize("link", ["pty", "tcp"])
@pytest.mark.parametrize("name, fault, extra, outcome, error, description", ROWS, ids=[r[0] for r in ROWS])
def test_a_fault_during_a_long_job(emulators, tmp_path, link, name, fault, extra, outcome, error, description):
    # --link keeps the pty's path across a dropped link, so the session can open it again.
    emulator = emulators("--instant", tcp=link == "tcp", link_path=tmp_path / "grbl")
    events = EventLog()

    async def body():
        session = grbl.GrblSession(dict(CONFIG, **extra, **emulator.config), None, events)
        try:
            await session.connect()
            await events.wait_connection("CONNECTED")
            before = emulator.summary()
            assert emulator.command(fault) == "ok"
            stop = threading.Event()
            quicken = None
            if fault.startswith("slow="):
                quicken = threading.Thread(target=quicken_after, args=(emulator, 20, stop))
                quicken.start()
            try:
                assert await asyncio.wait_for(session.run(program(JOB_LINES, "X")), 30.0) is None
            finally:
                stop.set()
                if quicken is not None:
                    quicken.join()
            finished = len(events.named("job_finished"))
            state_error = session.state.error
            after = emulator.summary()

            if outcome == RECOVERED:
                # Every line ran once: the machine stands at the job's length.
                await events.wait_for(lambda log: position(log, "X") == JOB_LINES)
                assert finished == 1
                assert state_error is None
                # The job's lines, and a few recovery dwells at most (one per stall) besides; a
                # move run twice or lost would show in the position.
                assert 0 <= after["lines_received"] - before["lines_received"] - (JOB_LINES + 3) <= 5
            else:
                assert finished == 0
                assert state_error is not None
                if isinstance(error, int):
                    assert state_error.code == error
                else:
                    assert state_error.title == error
                assert description in state_error.description
                if outcome == DEVICE_FAULT:
                    # The emergency cancel's soft reset reached the board.
                    assert after["resets"] > before["resets"]
                    await events.wait_for(lambda log: position(log, "X") is not None and position(log, "X") < JOB_LINES)
                else:
                    # Back on a restarted board, where no line of the old job may run.
                    await events.wait_for(lambda log: connected(log) >= 2)
                    await events.wait_for(lambda log: position(log, "X") == 0)
            assert emulator.command("clear") == "ok"

            # The next job streams whole.
            done_before = finished
            assert await asyncio.wait_for(session.run(program(NEXT_LINES, "Y")), 30.0) is None
            await events.wait_for(lambda log: position(log, "Y") == NEXT_LINES)
            if outcome == LINK_LOST:
                # The next job moved only Y: an old line that reached the new board moved X.
                assert position(events, "X") == 0
            assert len(events.named("job_finished")) == done_before + 1
            assert session.state.error is None
            final = emulator.summary()
            assert final["overflows"] == 0
            assert final["protocol_violations"] == 0, final["violations"]
        finally:
            await asyncio.wait_for(session.disconnect(), 10.0)

    asyncio.run(asyncio.wait_for(body(), 60.0))
