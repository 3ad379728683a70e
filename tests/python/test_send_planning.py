"""emberlink-send's estimate and resume faces: the estimate before streaming and without a
controller, the time left from it, and resuming a job at a line."""
import re

import pytest

from emberlink import grbl
from emberlink_send.planning import JobClock, format_duration
from test_send import MOVES, run_send, write_job

RESUMABLE = ["G21 G90 G94 G17", "M3 S8000", "G0 Z5", "G0 X2 Y2", "G1 Z-1 F300",
             "G1 X20 F900", "G1 Y15", "G1 X2", "G1 Y2", "G0 Z5", "M5", "G0 X0 Y0"]


@pytest.mark.parametrize("seconds, text", [(0, "0:00"), (59.4, "0:59"), (61, "1:01"), (3725, "1:02:05")])
def test_durations_read_as_clock_times(seconds, text):
    assert format_duration(seconds) == text


def test_time_left_is_what_the_lines_still_to_run_take():
    clock = JobClock([1.0, 0.0, 2.5, 4.0], first=1)
    assert clock.total == 6.5
    assert [clock.left(done) for done in range(6)] == [7.5, 6.5, 6.5, 4.0, 0.0, 0.0]


def test_estimate_prints_without_a_controller(tmp_path):
    job = write_job(tmp_path, MOVES)
    result = run_send("--estimate", job)
    assert result.returncode == 0, result.stdout + result.stderr
    total = grbl.estimate_job("".join(line + "\n" for line in MOVES))["total_s"]
    assert result.stdout.strip() == f"{len(MOVES)} lines; estimated time {format_duration(total)} (GRBL 1.1 default settings)."


def test_estimate_from_a_line_counts_the_lines_from_there(tmp_path):
    result = run_send("--estimate", "--from-line", "7", write_job(tmp_path, RESUMABLE))
    assert result.returncode == 0, result.stdout + result.stderr
    clock = JobClock(grbl.estimate_job("".join(line + "\n" for line in RESUMABLE))["line_s"], first=6)
    assert result.stdout.strip() == (f"lines 7 to {len(RESUMABLE)} of {len(RESUMABLE)}; "
                                     f"estimated time {format_duration(clock.total)} (GRBL 1.1 default settings).")


def test_the_estimate_and_the_time_left_show_while_streaming(tmp_path, emulators):
    emulator = emulators("--instant")
    job = write_job(tmp_path, MOVES)
    result = run_send(*emulator.link, job)  # progress to a pipe: a line at every tenth
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    # said before the first line goes out
    assert re.search(r"^Streaming \d+ lines to .*; estimated time \d+:\d\d \(the controller's settings\)\.$", out, re.M), out
    left = [m for m in re.findall(r"about (\d+):(\d+) left", out)]
    assert len(left) >= 5
    seconds = [int(m) * 60 + int(s) for m, s in left]
    assert seconds == sorted(seconds, reverse=True)


def test_from_line_prints_the_preamble_and_streams_it_and_the_rest(tmp_path, emulators):
    emulator = emulators("--instant")
    job = write_job(tmp_path, RESUMABLE)
    preamble, rest = grbl.resume_program("".join(line + "\n" for line in RESUMABLE), 6)
    emulator.received()
    result = run_send(*emulator.link, "--no-progress", "--from-line", "7", job)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Resuming at line 7; the preamble:" in result.stdout
    for line in preamble.splitlines():
        assert f"  {line}\n" in result.stdout
    assert f"Sent {len(RESUMABLE)} of {len(RESUMABLE)} lines" in result.stdout
    received = [entry for entry in emulator.received() if entry.startswith(("G", "M", "T", "S", "F"))]
    streamed = preamble.splitlines() + rest.splitlines()
    assert received[-len(streamed):] == streamed


def test_a_line_failing_after_a_resume_is_named_by_its_number_in_the_file(tmp_path, emulators):
    emulator = emulators("--instant")
    job = write_job(tmp_path, RESUMABLE[:8] + ["G99"] + RESUMABLE[9:])
    result = run_send(*emulator.link, "--no-progress", "--from-line", "7", job)
    assert result.returncode == 1, result.stdout + result.stderr
    assert f"Job failed at line 9 of {len(RESUMABLE)}: error:20" in result.stdout
    assert "  9 | G99\n" in result.stdout


def test_on_grblhal_the_resume_and_the_estimate_read_the_lines_as_grblhal_does(tmp_path, emulators):
    # Both long lines are refused by GRBL (79 characters) and run by grblHAL (256).
    job_lines = ["G21 G90 G94", "G0 Z30." + "0" * 80, "G0 Z5", "G0 X1 Y1", "G1 Z-1 F100",
                 "G1 X120." + "0" * 80 + " F100"]
    text = "".join(line + "\n" for line in job_lines)
    preamble, _ = grbl.resume_program(text, 5, firmware="grblhal")
    assert preamble != grbl.resume_program(text, 5)[0]
    emulator = emulators("--instant", "--firmware", "grblhal")
    result = run_send(*emulator.link, "--no-progress", "--from-line", "6", write_job(tmp_path, job_lines))
    assert result.returncode == 0, result.stdout + result.stderr
    for line in preamble.splitlines():
        assert f"  {line}\n" in result.stdout
    # 119 mm at F100 take 1:11; GRBL would run none of it
    assert re.search(r"estimated time 1:1\d \(the controller's settings\)\.$", result.stdout, re.M), result.stdout


@pytest.mark.parametrize("args, message", [
    (["--from-line", "0"], "--from-line counts from 1"),
    (["--from-line", "99"], "cannot resume at line 99: the program has 12 lines"),
])
def test_from_line_refusals_exit_2_before_connecting(tmp_path, args, message):
    job = write_job(tmp_path, RESUMABLE)
    result = run_send("--port", str(tmp_path / "no-such-port"), *args, job)
    assert result.returncode == 2, result.stdout + result.stderr
    assert message in result.stderr


def test_a_link_is_still_needed_to_stream(tmp_path):
    result = run_send(write_job(tmp_path, MOVES))
    assert result.returncode == 2
    assert "one of the arguments --port --host is required" in result.stderr
