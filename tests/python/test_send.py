"""emberlink-send as a user runs it: arguments, exit codes and messages, against the GRBL
emulator on a pseudo-terminal (and a scripted controller where a test needs a status that a
faithful controller would not keep)."""
import importlib.util
import json
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import IDLE, GrblScript
from emberlink import grbl
from emulated_controller import GRBLHAL

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_TIMEOUT = 60.0


def send_env():
    """The environment for the command: the installed package, or the one in the tree."""
    env = dict(os.environ)
    if importlib.util.find_spec("emberlink_send") is None:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.join(REPO, "python"), env.get("PYTHONPATH")) if p)
    return env


def send_command(*args):
    return [sys.executable, "-m", "emberlink_send", *args]


def run_send(*args, timeout=RUN_TIMEOUT):
    return subprocess.run(send_command(*args), capture_output=True, text=True, timeout=timeout, env=send_env())


def write_job(tmp_path, lines, name="job.nc"):
    path = tmp_path / name
    path.write_text("".join(line + "\n" for line in lines))
    return str(path)


class PtyController:
    """A scripted controller on a pseudo-terminal, for a board state the emulator never keeps
    across a connection (each new client restarts it)."""

    def __init__(self, script=None):
        self.script = script or GrblScript()
        self.master, self._slave = os.openpty()
        self.path = os.ttyname(self._slave)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                continue
            answer = self.script.feed(data)
            if answer:
                os.write(self.master, answer)

    def close(self):
        self._stop.set()
        self._thread.join(5.0)
        os.close(self.master)
        os.close(self._slave)


def assert_clean_failure(result, code, *fragments):
    """Exit status `code`, every fragment in the output, and no traceback."""
    output = result.stdout + result.stderr
    assert result.returncode == code, output
    for fragment in fragments:
        assert fragment in output, output
    assert "Traceback" not in output, output


# A few hundred short moves: long enough to show progress, quick under --instant.
MOVES = ["G21 G90 (metric, absolute)", "G0 Z2", ""] + [
    f"G1 X{i % 40}.5 Y{(i * 7) % 30}.25 F3000 ; step {i}" for i in range(300)
] + ["M5", "G0 X0 Y0"]


class TestArguments:
    @pytest.mark.parametrize(
        "args, message",
        [
            ([], "the following arguments are required"),
            (["job.nc"], "one of the arguments --port --host is required"),
            (["--port", "/dev/x", "--host", "h", "job.nc"], "not allowed with argument"),
            (["--port", "/dev/x", "--tcp-port", "2323", "job.nc"], "--tcp-port goes with --host"),
            (["--host", "127.0.0.1", "--baud", "9600", "job.nc"], "--baud goes with --port"),
            (["--host", "127.0.0.1", "--tcp-port", "70000", "job.nc"], "between 1 and 65535"),
            (["--port", "/dev/x", "--baud", "0", "job.nc"], "--baud must be a positive number"),
            (["--port", "/dev/x", "--baud", "fast", "job.nc"], "invalid int value"),
            (["--port", "/dev/x", "--connect-timeout", "0", "job.nc"], "--connect-timeout must be more than 0"),
        ],
    )
    def test_bad_arguments_exit_2_with_usage(self, args, message):
        result = run_send(*args)
        assert_clean_failure(result, 2, message, "usage: emberlink-send")

    def test_help_names_the_exit_codes(self):
        result = run_send("--help")
        assert result.returncode == 0
        assert "--check" in result.stdout and "130" in result.stdout

    def test_a_file_that_cannot_be_read_exits_2_before_connecting(self, tmp_path):
        result = run_send("--port", "/dev/null-device-that-does-not-exist", str(tmp_path / "missing.nc"))
        assert_clean_failure(result, 2, "cannot read", "missing.nc")
        (tmp_path / "latin1.nc").write_bytes(b"G0 X1 (\xe9)\n")
        result = run_send("--port", "/dev/null-device-that-does-not-exist", str(tmp_path / "latin1.nc"))
        assert_clean_failure(result, 2, "not UTF-8")


class TestConnection:
    def test_a_port_that_does_not_exist_is_reported_at_once(self, tmp_path):
        job = write_job(tmp_path, ["G0 X1"])
        started = time.monotonic()
        result = run_send("--port", str(tmp_path / "ttyNOPE"), job)
        assert_clean_failure(result, 3, "cannot connect to", "ttyNOPE", "connection error")
        # Not the whole default time-out: a missing device does not appear by retrying.
        assert time.monotonic() - started < 9.0

    def test_a_silent_tcp_port_gives_up_after_the_time_out(self, tmp_path):
        import socket

        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()  # accepts, never answers
            port = listener.getsockname()[1]
            job = write_job(tmp_path, ["G0 X1"])
            result = run_send("--host", "127.0.0.1", "--tcp-port", str(port), "--connect-timeout", "1", job)
        assert_clean_failure(result, 3, f"cannot connect to 127.0.0.1:{port}", "gave up after 1 s")


class TestRefusedLines:
    def test_realtime_and_non_ascii_characters_outside_comments_are_refused_unsent(self, tmp_path, emulators):
        emulator = emulators("--instant")
        job = write_job(tmp_path, ["G0 X1 (why? ok!)", "G1 X2 F100 ?", "G1 X3 ; fine~", "G1 X\u00e94"])
        result = run_send("--port", emulator.path, "--no-progress", job)
        assert_clean_failure(result, 2, "line 2 contains '?'", "line 4 contains 'é'", "nothing was sent")
        assert "line 1" not in result.stderr and "line 3" not in result.stderr
        assert not any(line.startswith("G") for line in emulator.received())

    def test_a_line_longer_than_the_receive_buffer_is_refused(self, tmp_path, emulators):
        emulator = emulators("--instant")
        job = write_job(tmp_path, ["G0 X1", "G1 X2 " + "Y2 " * 50])
        result = run_send("--port", emulator.path, "--no-progress", job)
        assert_clean_failure(result, 2, "line 2 is", "128-byte receive buffer")


class TestCheckModeLeftOn:
    def test_a_controller_left_in_check_mode_is_taken_out_before_the_job(self, tmp_path):
        # Over TCP a controller is not reset by connecting, so an earlier check cut short
        # leaves it parsing lines without moving: the job must not "run" that way.
        script = GrblScript(status=b"<Check|MPos:0.000,0.000,0.000|FS:0,0>\r\n")

        def toggle(line):
            script.status = IDLE
            return b"[MSG:Disabled]\r\nok\r\n"

        script.answers["$C"] = toggle
        controller = PtyController(script)
        try:
            result = run_send("--port", controller.path, "--no-progress", write_job(tmp_path, ["G0 X1", "G0 X2"]))
        finally:
            controller.close()
        assert result.returncode == 0, result.stdout + result.stderr
        assert "was in check mode" in result.stdout
        assert script.lines[script.lines.index("$C") + 1:] == ["G0 X1", "G0 X2"], script.lines


class TestJobs:
    @pytest.mark.parametrize("tcp", [False, True], ids=["pty", "tcp"])
    def test_a_job_streams_to_the_end_and_reports_both_sides(self, tmp_path, emulators, tcp):
        emulator = emulators("--instant", tcp=tcp)
        job = write_job(tmp_path, MOVES)
        result = run_send(*emulator.link, "--no-progress", job)
        assert result.returncode == 0, result.stdout + result.stderr
        assert f"Sent {len(MOVES)} of {len(MOVES)} lines" in result.stdout
        assert "0 errors" in result.stdout
        summary = json.loads(emulator.stop().strip().splitlines()[-1])
        # Every line that carries G-code arrived once, and none was lost to a full buffer.
        sent = sum(1 for line in MOVES if grbl.parser.strip_gcode_comments(line))
        assert summary["lines_received"] >= sent, summary
        assert summary["overflows"] == 0, summary

    def test_a_job_read_from_standard_input(self, emulators):
        emulator = emulators("--instant")
        result = subprocess.run(
            send_command("--port", emulator.path, "--no-progress", "-"),
            input="\n".join(MOVES[:50]), capture_output=True, text=True, timeout=RUN_TIMEOUT, env=send_env(),
        )
        assert result.returncode == 0, result.stdout + result.stderr
        assert "Sent 50 of 50 lines" in result.stdout

    def test_a_link_lost_during_the_job_fails_it_with_the_reason(self, tmp_path, emulators):
        emulator = emulators("--instant", "--fault", "drop-link=120")
        result = run_send("--port", emulator.path, "--no-progress", write_job(tmp_path, MOVES))
        assert_clean_failure(result, 1, "Job failed near line")
        assert "1 error" in result.stdout

    def test_a_device_error_fails_the_job_with_its_line_and_text(self, tmp_path, emulators):
        lines = list(MOVES)
        lines[150] = "G1 X1 Q7 F100"  # Q is no GRBL word
        emulator = emulators("--instant")
        result = run_send("--port", emulator.path, "--no-progress", write_job(tmp_path, lines))
        assert_clean_failure(result, 1, "Job failed near line", "error:20", "Run with --check")
        # Where the job stopped: the failing line or one of the few in flight behind it.
        near = int(re.search(r"near line (\d+)", result.stdout).group(1))
        assert 151 <= near <= 160, result.stdout
        assert "1 error" in result.stdout

    @pytest.mark.parametrize("signal_number, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["ctrl-c", "term"])
    def test_an_interrupt_cancels_the_job_on_the_controller(self, tmp_path, emulators, signal_number, status):
        emulator = emulators()  # the real clock: the job is still running when the signal comes
        job = write_job(tmp_path, MOVES)
        process = subprocess.Popen(
            send_command("--port", emulator.path, "--no-progress", job),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=send_env(),
        )
        try:
            first = process.stdout.readline()  # "Streaming ..." once connected
            assert first.startswith("Streaming"), first + process.stderr.read()
            process.send_signal(signal_number)
            out, err = process.communicate(timeout=RUN_TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        assert process.returncode == status, out + err
        assert "Cancelling: soft reset and safety-off commands." in out
        assert "Job cancelled after line" in out
        assert "Traceback" not in out + err
        summary = json.loads(emulator.stop().strip().splitlines()[-1])
        assert summary["resets"] >= 1, summary  # the soft reset reached the controller
        assert summary["lines_received"] < len(MOVES), summary

    # grblHAL refuses every line after a refused one until it reads an empty line: the check
    # names each failing line once there too.
    @pytest.mark.parametrize("flags", [(), GRBLHAL], ids=["grbl", "grblhal"])
    def test_check_mode_reports_every_failing_line_and_streams_nothing(self, tmp_path, emulators, flags):
        lines = list(MOVES)
        lines[10] = "G1 X1 Q7 F100"
        lines[200] = "G5 X1"
        emulator = emulators("--instant", *flags)
        result = run_send("--port", emulator.path, "--no-progress", "--check", write_job(tmp_path, lines))
        assert_clean_failure(result, 1, "Check: line 11: error:", "Check: line 201: error:", "2 errors")
        assert "Streaming" not in result.stdout

    def test_check_mode_passes_then_the_job_streams(self, tmp_path, emulators):
        emulator = emulators("--instant")
        result = run_send("--port", emulator.path, "--no-progress", "--check", write_job(tmp_path, MOVES))
        assert result.returncode == 0, result.stdout + result.stderr
        assert f"Checked {len(MOVES)} of {len(MOVES)} lines" in result.stdout
        assert f"Sent {len(MOVES)} of {len(MOVES)} lines" in result.stdout
