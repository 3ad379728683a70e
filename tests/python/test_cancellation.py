"""Cancelling an awaited method the asyncio way (task.cancel, wait_for, timeout) stops its work:
a cancelled job stops streaming, a queued command is never written, a connect stops connecting,
and the cancelled future is never completed again (no InvalidStateError for the loop)."""
import asyncio
import sys

import pytest

from conftest import EmulatorRig

JOB = {"stall_timeout_default": 0.3, "stall_timeout_min": 0.1, "stall_timeout_max": 0.5,
       "safety_shutdown_delay": 0.05, "poll_response_interval": 0.01, "poll_response_attempts": 3}


def watch_loop_errors():
    reported = []
    asyncio.get_running_loop().set_exception_handler(lambda _loop, context: reported.append(context))
    return reported


def g1_count(entries):
    return sum(1 for entry in entries if entry.startswith("G1 "))


async def cancel_by_task(call):
    task = asyncio.ensure_future(call())
    await asyncio.sleep(0.3)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def cancel_by_wait_for(call):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(call(), 0.3)


async def cancel_by_timeout(call):
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.3):
            await call()


CANCELLERS = [cancel_by_task, cancel_by_wait_for]
if sys.version_info >= (3, 11):
    CANCELLERS.append(cancel_by_timeout)


@pytest.mark.parametrize("cancel", CANCELLERS)
@pytest.mark.parametrize("method", ["run", "run_raw"])
def test_a_cancelled_job_stops_writing_and_finishes_once(emulators, method, cancel):
    # At real speed each 1 mm move at F600 takes 100 ms: the job would stream for 20 s.
    rig = EmulatorRig(emulators())
    gcode = "".join(f"G1 X{i % 2} F600\n" for i in range(200))

    async def body():
        reported = watch_loop_errors()
        session = await rig.connect(JOB)
        await cancel(lambda: getattr(session, method)(gcode))
        # The cancel's soft reset ends the stream at once; one poll interval is ample.
        await rig.events.wait_for(lambda log: log.named("job_finished"))
        await asyncio.sleep(0.05)
        written = g1_count(rig.entries)
        await asyncio.sleep(1.0)
        return reported, written, g1_count(rig.entries), rig.entries, session.job_running

    reported, written, later, entries, running = rig.run(body)
    assert reported == []
    assert 0 < written < 200 and later == written
    assert "\x18" in entries and running is False
    assert len(rig.events.named("job_finished")) == 1


def test_a_cancelled_queued_command_is_never_written(emulated):
    async def body():
        reported = watch_loop_errors()
        session = await emulated.connect()
        mark = len(emulated.entries)
        assert emulated.emulator.command("drop-answer=+1") == "ok"  # holds the queue on `first`
        first = asyncio.ensure_future(session.execute_command("G4 P0.01"))
        await emulated.wait_received(lambda entries: "G4 P0.01" in entries[mark:])
        second = asyncio.ensure_future(session.execute_command("G4 P0.02"))
        await asyncio.sleep(0.05)
        second.cancel()
        assert emulated.emulator.command("stray-ok") == "ok"  # the answer `first` was waiting for
        assert await first == ["ok"]
        written = await emulated.written_since(session, mark)
        return reported, written, second.cancelled()

    reported, written, cancelled = emulated.run(body)
    assert cancelled and reported == []
    assert written == ["G4 P0.01"]


def test_a_written_command_whose_caller_gave_up_has_its_late_answer_discarded(emulated):
    async def body():
        reported = watch_loop_errors()
        session = await emulated.connect()
        assert emulated.emulator.command("drop-answer=+1") == "ok"  # answered later, by hand
        waiter = asyncio.ensure_future(session.execute_interactive_command("G4 P0.3"))
        await emulated.wait_received(lambda lines: "G4 P0.3" in lines)
        waiter.cancel()
        assert emulated.emulator.command("stray-ok") == "ok"
        await asyncio.sleep(0.3)
        # The late "ok" is not taken for the next command's answer.
        after = await session.execute_interactive_command("$G")
        return reported, waiter.cancelled(), after

    reported, cancelled, after = emulated.run(body)
    assert cancelled and reported == []
    assert after[-1] == "ok" and after[0].startswith("[GC:")


def test_a_cancelled_connect_stops_connecting(emulated):
    async def body():
        reported = watch_loop_errors()
        session = emulated.session()
        connecting = asyncio.ensure_future(session.connect())
        await asyncio.sleep(0)
        connecting.cancel()
        await emulated.events.wait_connection("DISCONNECTED")
        await asyncio.sleep(0.5)  # a dozen reconnect delays: nothing comes back up
        return reported, [p[0] for p in emulated.events.named("connection_status_changed")]

    reported, statuses = emulated.run(body)
    assert reported == []
    assert statuses[-1] == "DISCONNECTED"


# Every asynchronous method, cancelled at once and after growing delays: whatever the moment, the
# loop's exception handler hears nothing, and the session still answers afterwards.
CALLS = {
    "execute_command": lambda s: s.execute_command("G4 P0.05"),
    "execute_interactive_command": lambda s: s.execute_interactive_command("G4 P0.05"),
    "home": lambda s: s.home(),
    "move_to": lambda s: s.move_to(1000, 1, 1),
    "jog": lambda s: s.jog(1000, [("X", 1)]),
    "set_power": lambda s: s.set_power(None),
    "set_focus_power": lambda s: s.set_focus_power(None),
    "select_tool": lambda s: s.select_tool(1),
    "set_hold": lambda s: s.set_hold(False),
    "set_overrides": lambda s: s.set_overrides(100),
    "cancel_jog": lambda s: s.cancel_jog(),
    "read_settings": lambda s: s.read_settings(),
    "write_setting": lambda s: s.write_setting("1", "25"),
    "set_wcs_offset": lambda s: s.set_wcs_offset("G59", 0, 0, 0),
    "read_wcs_offsets": lambda s: s.read_wcs_offsets(),
    "read_parser_state": lambda s: s.read_parser_state(),
    "detect_unit_system": lambda s: s.detect_unit_system(),
    "run_probe_cycle": lambda s: s.run_probe_cycle("Z", -1, 100),
    "run": lambda s: s.run("G4 P0.05\n"),
    "run_raw": lambda s: s.run_raw("G4 P0.05\n"),
    "cancel": lambda s: s.cancel(),
    "wait_connected": lambda s: s.wait_connected(5),
    "__aexit__": lambda s: s.__aexit__(None, None, None),
    "disconnect": lambda s: s.disconnect(),
    "connect": lambda s: s.connect(),
    "__aenter__": lambda s: s.__aenter__(),
}
LIFECYCLE = {"disconnect", "connect", "__aenter__", "__aexit__"}


@pytest.mark.parametrize("name", list(CALLS))
def test_no_cancelled_method_is_ever_completed_again(emulated, name):
    call = CALLS[name]

    async def body():
        reported = watch_loop_errors()
        session = await emulated.connect(JOB)
        for delay in (0, 0.001, 0.005, 0.02, 0.1):
            future = call(session)
            if delay:
                await asyncio.sleep(delay)
            future.cancel()
        await asyncio.sleep(0.5)
        if name in LIFECYCLE:
            await session.connect()
            await session.wait_connected(5)
        await session.execute_command("$X")  # whatever the calls left (an alarm, a hold) is over
        return reported, await session.execute_interactive_command("$G")

    reported, answer = emulated.run(body)
    assert reported == []
    assert answer[-1] == "ok"
