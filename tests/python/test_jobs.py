"""Jobs from Python: run, run_raw and cancel against the emulated controller on a pseudo-terminal,
progress on the loop thread, job outcomes, and argument errors that raise before anything is
written."""
import asyncio
import math
import threading

import pytest

from emberlink import grbl

GrblSession = grbl.GrblSession

JOB = {"stall_timeout_default": 0.3, "stall_timeout_min": 0.1, "stall_timeout_max": 0.5,
       "safety_shutdown_delay": 0.05, "poll_response_interval": 0.01, "poll_response_attempts": 3}


def job_lines(emulated, mark):
    return [line for line in emulated.lines[mark:] if line != "$I"]


def test_run_streams_every_line_and_reports_progress_on_the_loop_thread(emulated):
    calls = []

    async def body():
        session = await emulated.connect(JOB)
        loop_thread = threading.get_ident()
        mark = len(emulated.lines)
        gcode = "G0 X0 (start)\n\nG1 X1 F500\nG1 X2 ; last\n"
        done = await session.run(gcode, {0: 0, 2: 1, 3: 2},
                                 progress_callback=lambda op: calls.append((op, threading.get_ident() == loop_thread)))
        await emulated.events.wait_for(lambda log: log.named("job_finished"))
        return done, job_lines(emulated, mark), session.job_running

    done, lines, running = emulated.run(body)
    assert done is None
    assert lines == ["G0 X0", "G1 X1 F500", "G1 X2"]
    assert calls == [(0, True), (1, True), (2, True)]
    assert running is False
    assert len(emulated.events.named("job_finished")) == 1


@pytest.mark.parametrize("call, error", [
    (lambda s: s.run(5), TypeError),
    (lambda s: s.run("G0", op_line_map=[1, 2]), TypeError),
    (lambda s: s.run("G0", op_line_map={"a": 1}), TypeError),
    (lambda s: s.run("G0", op_line_map={-1: 1}), OverflowError),
    (lambda s: s.run("G0", op_estimates="12"), TypeError),
    (lambda s: s.run("G0", op_estimates=["x"]), TypeError),
    (lambda s: s.run_raw(None), TypeError),
    (lambda s: s.cancel(emergency=1), TypeError),
    (lambda s: s.cancel(emergency=None), TypeError),
])
def test_argument_errors_raise_before_anything_is_written(emulated, call, error):
    async def body():
        session = await emulated.connect(JOB)
        mark = len(emulated.entries)
        with pytest.raises(error):
            call(session)
        await asyncio.sleep(0.05)
        return await emulated.written_since(session, mark)

    assert emulated.run(body) == []


@pytest.mark.parametrize("gcode, fragment", [
    ("G1 X" + "1" * 200 + "\n", "line 1 needs 205 bytes"),
    ("G0 X1\nG0 X2\rG0 X3\n", "line 2"),
    ("G0 X1\nG1 X5 F100 !\n", "line 2"),
    ("G0 X\u00d1\n", "line 1"),
])
def test_a_line_the_controller_cannot_take_refuses_the_job(emulated, gcode, fragment):
    async def body():
        session = await emulated.connect(JOB)
        mark = len(emulated.entries)
        assert await session.run(gcode) is None
        return session.state.error, await emulated.written_since(session, mark)

    error, written = emulated.run(body)
    assert written == []
    assert error.title == "Job Error" and fragment in error.description
    assert emulated.events.named("job_finished") == []


def test_a_non_ascii_comment_does_not_stop_a_job(emulated):
    async def body():
        session = await emulated.connect(JOB)
        mark = len(emulated.lines)
        await session.run("G0 X1 (caf\u00e9)\n")
        return job_lines(emulated, mark)

    assert emulated.run(body) == ["G0 X1"]


def test_cancel_while_streaming_resolves_run_and_finishes_once(emulated):
    async def body():
        session = await emulated.connect(JOB)
        # The controller sits on line 3 (the job's fourth, counted from the next line it takes).
        assert emulated.emulator.command("drop-answer=+4") == "ok"
        job = asyncio.ensure_future(session.run("".join(f"G1 X{i} F1000\n" for i in range(50))))
        await emulated.wait_received(lambda lines: "G1 X3 F1000" in lines)
        await session.cancel()
        result = await asyncio.wait_for(job, 5)
        return result, session.job_running, session.pending_commands

    result, running, pending = emulated.run(body)
    assert result is None and running is False
    assert pending in (["M5"], [])
    assert len(emulated.events.named("job_finished")) == 1


def test_an_error_answer_ends_the_job_without_job_finished(emulated):
    async def body():
        session = await emulated.connect(JOB)
        assert emulated.emulator.command("error=+3:20") == "ok"  # refuses "G1 X2 F1000"
        await session.run("".join(f"G1 X{i} F1000\n" for i in range(30)))
        return session.state.error, emulated.entries

    error, received = emulated.run(body)
    assert error is not None and error.code == 20
    assert "\x18" in received  # the failed job's emergency cancel
    assert emulated.events.named("job_finished") == []


def test_a_failed_job_names_its_line_and_does_not_count_it_as_progress(emulated):
    calls = []

    async def body():
        session = await emulated.connect(JOB)
        before = session.job_failed_line
        gcode = "G1 X1 F1000\n(pocket)\n\nG1 X2\nG5 X9\nG1 X3\n"
        await session.run(gcode, {0: 0, 3: 1, 4: 2, 5: 3}, progress_callback=calls.append)
        failed = session.job_failed_line
        await session.run("G1 X0 F1000\n")
        return before, failed, session.job_failed_line

    before, failed, after_next = emulated.run(body)
    assert (before, failed, after_next) == (None, 4, None)
    assert 2 not in calls and 3 not in calls
    assert calls[:2] == [0, 1]


def test_a_program_pause_keeps_the_job_running_until_cycle_start(emulated):
    calls = []

    async def body():
        session = await emulated.connect(dict(JOB, deadlock_detection=True, poll_status_while_running=True))
        lines = [f"G1 X{i} F3000" for i in range(60)]
        lines.insert(10, "M0")
        job = asyncio.ensure_future(session.run("\n".join(lines) + "\n", {i: i for i in range(61)},
                                                progress_callback=calls.append))
        await emulated.events.wait_for(
            lambda log: any(p.status == grbl.types.DeviceStatus.HOLD for p in log.named("state_changed")))
        await asyncio.sleep(1.0)  # several stall time-outs go by
        waiting = (job.done(), session.job_running, len(calls) < 61)
        await session.set_hold(False)  # cycle start
        await job
        return waiting, job_lines(emulated, 0), emulated.emulator.summary()

    waiting, lines, summary = emulated.run(body)
    assert waiting == (False, True, True)
    assert calls == list(range(61))
    assert "G4 P0.01" not in lines
    assert len(emulated.events.named("job_finished")) == 1
    assert summary["overflows"] == 0


def test_run_raw_keeps_its_realtime_lines_in_place(emulated):
    async def body():
        session = await emulated.connect(JOB)
        before = len(emulated.entries)
        await session.run_raw("!\n~\nG0 X1\n!\n~\n")
        await session.run_raw("!\n")
        await emulated.wait_received(lambda entries: len(entries) >= before + 5)
        status = session.state.status
        await session.run_raw("~\n")
        return emulated.entries[before:], status, session.state.status

    received, _, resumed = emulated.run(body)
    # Each resume reached the controller after its hold was taken: the machine ends up running.
    assert received[:5] == ["!", "~", "G0 X1", "!", "~"]
    assert received[5:] == ["!", "~"]
    assert len(emulated.events.named("job_finished")) == 1
    assert resumed is not grbl.types.DeviceStatus.HOLD


@pytest.mark.parametrize("config", [
    {"stall_timeout_min": 10.0, "stall_timeout_max": 5.0},
    {"stall_timeout_min": math.nan},
    {"stall_timeout_max": math.nan},
])
def test_stall_limits_that_cannot_be_ordered_are_refused(config):
    with pytest.raises(ValueError) as raised:
        GrblSession.with_transport(grbl.MockTransport(), config)
    assert "stall_timeout_min" in str(raised.value) and "stall_timeout_max" in str(raised.value)
