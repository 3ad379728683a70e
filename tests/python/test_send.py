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

from conftest import IDLE, GrblScript, is_realtime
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


def sendable(lines):
    """The lines of `lines` that reach the controller (not blank, not only a comment)."""
    return sum(1 for line in lines if grbl.parser.strip_gcode_comments(line))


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
            (["--port", "/dev/x", "--connect-timeout", "inf", "job.nc"], "--connect-timeout must be more than 0"),
            (["--port", "/dev/x", "--connect-timeout", "nan", "job.nc"], "--connect-timeout must be more than 0"),
        ],
    )
    def test_bad_arguments_exit_2_with_usage(self, args, message):
        result = run_send(*args)
        assert_clean_failure(result, 2, message, "usage: emberlink-send")

    def test_help_names_the_exit_codes(self):
        result = run_send("--help")
        assert result.returncode == 0
        assert "--check" in result.stdout and "130" in result.stdout

    def test_version(self):
        from importlib import metadata

        result = run_send("--version")
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == f"emberlink-send {metadata.version('emberlink')}"

    def test_a_log_file_that_cannot_be_written_exits_2_before_connecting(self, tmp_path):
        job = write_job(tmp_path, ["G0 X1"])
        result = run_send("--port", "/dev/null-device-that-does-not-exist", "--log", str(tmp_path), job)
        assert_clean_failure(result, 2, "cannot write the log to")

    @pytest.mark.parametrize("source", ["/dev/zero", "sparse"])
    def test_a_file_without_end_or_too_large_exits_2_with_a_message(self, tmp_path, source):
        if source == "sparse":
            source = str(tmp_path / "huge.nc")
            with open(source, "wb") as huge:
                huge.truncate(8 << 30)  # no disk used: past any limit without being read
        result = run_send("--port", "/dev/null-device-that-does-not-exist", source)
        assert_clean_failure(result, 2, f"cannot read {source}", "larger than")
        assert "MemoryError" not in result.stderr

    def test_a_file_that_cannot_be_read_exits_2_before_connecting(self, tmp_path):
        result = run_send("--port", "/dev/null-device-that-does-not-exist", str(tmp_path / "missing.nc"))
        assert_clean_failure(result, 2, "cannot read", "missing.nc")
        (tmp_path / "latin1.nc").write_bytes(b"G0 X1 (\xe9)\n")
        result = run_send("--port", "/dev/null-device-that-does-not-exist", str(tmp_path / "latin1.nc"))
        assert_clean_failure(result, 2, "not UTF-8")


def free_tcp_port():
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class TestConnection:
    @pytest.mark.parametrize(
        "link, message",
        [
            (lambda: ["--host", "127.0.0.1", "--tcp-port", str(free_tcp_port())], "Connection refused"),
            (lambda: ["--host", "no-such-host.invalid"], "could not resolve"),
            (lambda: ["--port", "/dev/null"], "not a serial device"),
            ("busy", "is busy"),
        ],
        ids=["refused", "unknown-host", "not-a-tty", "busy"],
    )
    def test_a_failure_that_waiting_cannot_cure_ends_the_connect_at_once(self, tmp_path, link, message):
        import fcntl

        job = write_job(tmp_path, ["G0 X1"])
        holder = None
        if link == "busy":
            holder = PtyController()
            held = os.open(holder.path, os.O_RDWR | os.O_NOCTTY)
            fcntl.flock(held, fcntl.LOCK_EX)  # as another sender holding the port
            arguments = ["--port", holder.path]
        else:
            arguments = link()
        try:
            started = time.monotonic()
            result = run_send(*arguments, "--connect-timeout", "60", "--no-progress", job)
            elapsed = time.monotonic() - started
        finally:
            if holder is not None:
                os.close(held)
                holder.close()
        assert_clean_failure(result, 3, "cannot connect to", message)
        assert "gave up after" not in result.stderr
        assert elapsed < 45.0  # only catches the full time-out spent retrying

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
            result = run_send("--host", "127.0.0.1", "--tcp-port", str(port), "--connect-timeout", "2.5", job)
        assert_clean_failure(result, 3, f"cannot connect to 127.0.0.1:{port}", "gave up after 2.5 s")
        # Not a blank screen while it waits.
        assert f"127.0.0.1:{port}: connecting… (retrying)" in result.stdout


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
        sent = sendable(MOVES)
        assert f"Sent {sent} of {sent} lines, 0 errors (1 blank or comment-only line is not sent)" in result.stdout
        assert "Finished in " in result.stdout
        assert "connecting" not in result.stdout  # the link came up at once: no retry notice
        summary = json.loads(emulator.stop().strip().splitlines()[-1])
        # Every line that carries G-code arrived once, and none was lost to a full buffer.
        assert summary["lines_received"] >= sent, summary
        assert summary["overflows"] == 0, summary

    def test_a_job_read_from_standard_input(self, emulators):
        emulator = emulators("--instant")
        result = subprocess.run(
            send_command("--port", emulator.path, "--no-progress", "-"),
            input="\n".join(MOVES[:50]), capture_output=True, text=True, timeout=RUN_TIMEOUT, env=send_env(),
        )
        assert result.returncode == 0, result.stdout + result.stderr
        assert f"Sent {sendable(MOVES[:50])} of {sendable(MOVES[:50])} lines" in result.stdout

    def test_a_link_lost_during_the_job_fails_it_with_the_reason(self, tmp_path, emulators):
        emulator = emulators("--instant", "--fault", "drop-link=120")
        result = run_send("--port", emulator.path, "--no-progress", write_job(tmp_path, MOVES))
        assert_clean_failure(result, 1, "Job failed")
        assert "1 error" in result.stdout

    def test_a_device_error_fails_the_job_with_its_line_and_text(self, tmp_path, emulators):
        lines = list(MOVES)
        lines[150] = "G1 X1 Q7 F100"  # Q is no GRBL word
        emulator = emulators("--instant")
        result = run_send("--port", emulator.path, "--no-progress", write_job(tmp_path, lines))
        assert_clean_failure(result, 1, "Job failed", "error:20")
        # The failing line, or where the job stopped when the session does not tell: one of the
        # few in flight behind it.
        near = int(re.search(r"(?:near|at) line (\d+)", result.stdout).group(1))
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
            wait_for_output(process.stdout, "Streaming")  # once connected
            process.send_signal(signal_number)
            out, err = process.communicate(timeout=RUN_TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        assert process.returncode == status, out + err
        assert "Cancelling: feed hold, reset once stopped, then the safety-off commands." in out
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
        assert f"Checked {sendable(MOVES)} of {sendable(MOVES)} lines" in result.stdout
        assert f"Sent {sendable(MOVES)} of {sendable(MOVES)} lines" in result.stdout


def on_board(emulator, *commands):
    """Each command through a session of its own, answered "ok" (a board state for a test)."""
    from conftest import EmulatorRig

    rig = EmulatorRig(emulator)

    async def body():
        session = await rig.connect()
        for command in commands:
            answer = await session.execute_interactive_command(command)
            assert answer[-1:] == ["ok"], (command, answer)

    rig.run(body)


def wait_for_output(stream, text, timeout=RUN_TIMEOUT):
    """Reads `stream` line by line until a line holds `text`; returns everything read."""
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = stream.readline()
        if not line:
            break
        seen.append(line)
        if text in line:
            return "".join(seen)
    raise AssertionError(f"never printed {text!r}: {''.join(seen)!r}")


# Moves long enough that the job is still streaming when the pause comes (the planner and the
# receive buffer fill up behind it).
PAUSING_JOB = ["G21 G90", "G1 X10 F3000", "M0 (check the clamp)"] + [
    f"G1 X{i % 10} Y{i % 7} F600" for i in range(60)
]


class TestPauses:
    @pytest.mark.parametrize("cause", ["program-pause", "door"])
    def test_a_pause_waits_with_a_prompt_and_enter_resumes(self, tmp_path, emulators, cause):
        emulator = emulators("--speed", "10")
        lines = PAUSING_JOB if cause == "program-pause" else [line for line in PAUSING_JOB if not line.startswith("M0")]
        process = subprocess.Popen(
            send_command("--port", emulator.path, "--no-progress", write_job(tmp_path, lines)),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=send_env(),
        )
        try:
            wait_for_output(process.stdout, "Streaming")
            if cause == "door":
                assert emulator.command("door open") == "ok"
            out = wait_for_output(process.stdout, "Paused (program pause / hold / door): press Enter to resume, Ctrl-C to stop")
            if cause == "door":
                assert emulator.command("door close") == "ok"
            time.sleep(0.3)  # the pause holds: nothing ends it but Enter
            assert process.poll() is None, out + process.stdout.read() + process.stderr.read()
            process.stdin.write("\n")
            process.stdin.flush()
            rest, err = process.communicate(timeout=RUN_TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        assert process.returncode == 0, out + rest + err
        assert f"Sent {sendable(lines)} of {sendable(lines)} lines" in rest
        assert "~" in emulator.received(), "Enter sent no cycle start"


class TestAlarmAtTheStart:
    @pytest.mark.parametrize(
        "flags, status, command",
        [([], 1, None), (["--unlock"], 0, "$X"), (["--home"], 0, "$H")],
        ids=["refused", "unlock", "home"],
    )
    def test_a_controller_in_alarm_is_unlocked_or_homed_on_request(self, tmp_path, emulators, flags, status, command):
        emulator = emulators("--instant")
        on_board(emulator, "$22=1")  # homing on: the board starts in alarm at every restart
        emulator.received()
        result = run_send("--port", emulator.path, "--no-progress", *flags, write_job(tmp_path, ["G0 X1", "G0 X2"]))
        received = [line for line in emulator.received() if not is_realtime(line)]
        if command is None:
            assert_clean_failure(result, 1, "the controller is in alarm", "--unlock", "nothing was sent")
            assert "G0 X1" not in received, received
        else:
            assert result.returncode == 0, result.stdout + result.stderr
            assert received.index(command) < received.index("G0 X1"), received


class TestLog:
    def test_the_library_log_goes_to_the_file_at_debug_level(self, tmp_path, emulators):
        emulator = emulators("--instant")
        log = tmp_path / "send.log"
        result = run_send("--port", emulator.path, "--no-progress", "--log", str(log), write_job(tmp_path, MOVES[:20]))
        assert result.returncode == 0, result.stdout + result.stderr
        text = log.read_text()
        assert "Connection established successfully." in text
        assert " DEBUG " in text


class TestFailedLine:
    def test_a_device_error_names_the_exact_line_and_its_text(self, tmp_path, emulators):
        lines = list(MOVES)
        lines[150] = "G1 X1 Q7 F100"
        emulator = emulators("--instant")
        result = run_send("--port", emulator.path, "--no-progress", write_job(tmp_path, lines))
        assert_clean_failure(result, 1, f"Job failed at line 151 of {len(lines)}: error:20", "151 | G1 X1 Q7 F100")
        assert "Run with --check" not in result.stdout
        assert f"Sent {sendable(lines[:150])} of {sendable(lines)} lines" in result.stdout


class Terminal:
    """emberlink-send on a pseudo-terminal of `columns` x 24 that is its controlling terminal, as
    in a terminal window: keys typed go through the line discipline (Ctrl-C is a SIGINT)."""

    def __init__(self, args, columns=80):
        import fcntl
        import struct
        import termios

        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        env = send_env()
        env.pop("COLUMNS", None)
        env["TERM"] = "xterm-256color"

        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(send_command(*args), stdin=slave, stdout=slave, stderr=slave, env=env,
                                        preexec_fn=take_terminal, close_fds=True)
        os.close(slave)
        self.output = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            with self._lock:
                self.output += data

    def text(self):
        with self._lock:
            return self.output.decode(errors="replace")

    def wait_for(self, text, timeout=RUN_TIMEOUT):
        deadline = time.monotonic() + timeout
        while text not in self.text():
            assert self.process.poll() is None or text in self.text(), self.text()
            assert time.monotonic() < deadline, f"never showed {text!r}: {self.text()!r}"
            time.sleep(0.05)

    def type(self, keys):
        os.write(self.master, keys)

    def finish(self, timeout=RUN_TIMEOUT):
        try:
            self.process.wait(timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self._reader.join(5.0)
            os.close(self.master)
        return self.process.returncode

    def widest_line(self):
        """The most columns any stretch of text between line starts took on screen."""
        plain = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", "\n", self.text())
        return max((len(piece) for piece in re.split(r"[\r\n]", plain)), default=0)


class TestTerminal:
    @pytest.mark.parametrize("key, status", [(b"\r", 0), (b"\x03", 130)], ids=["enter", "ctrl-c"])
    def test_the_pause_prompt_in_an_80_column_terminal(self, tmp_path, emulators, key, status):
        emulator = emulators("--speed", "10")
        terminal = Terminal(["--port", emulator.path, write_job(tmp_path, PAUSING_JOB)])
        try:
            terminal.wait_for("Paused (program pause / hold / door): press Enter to resume, Ctrl-C to stop")
            terminal.wait_for(" Hold ")  # the status line shows the machine waiting
            terminal.type(key)
        finally:
            code = terminal.finish()
        text = terminal.text()
        assert code == status, text
        assert "Traceback" not in text
        if status == 0:
            assert f"Sent {sendable(PAUSING_JOB)} of {sendable(PAUSING_JOB)} lines" in text, text
            assert "Finished in " in text
        else:
            assert "Job cancelled after line" in text, text
        assert terminal.widest_line() <= 80, text

    @pytest.mark.parametrize("columns", [40, 80, 132])
    def test_the_status_line_never_wraps(self, tmp_path, emulators, columns):
        emulator = emulators("--speed", "50")
        terminal = Terminal(["--port", emulator.path, write_job(tmp_path, PAUSING_JOB[:2] + PAUSING_JOB[3:])], columns)
        code = terminal.finish()
        assert code == 0, terminal.text()
        assert "lines" in terminal.text() and "0:00:0" in terminal.text()  # the live line was shown
        assert terminal.widest_line() <= columns, terminal.text()


class TestStatusLine:
    @pytest.mark.parametrize("width", [1, 10, 30, 52, 79, 80, 200])
    @pytest.mark.parametrize(
        "done, total, machine",
        [(0, 5, ""), (1234567, 2345678, "Run    X-1234.567 Y-2345.678 Z-345.678 A-9999.999"), (3, 3, "Hold   X1.000")],
    )
    def test_the_line_fits_its_width_and_the_bar_takes_the_room_left(self, width, done, total, machine):
        from emberlink_send.display import BAR_MAX, status_segments

        pieces = status_segments(width, "Streaming", done, total, 3725.0, machine)
        text = "".join(piece for piece, _ in pieces)
        assert len(text) <= width, text
        bar = text.count("━")
        assert bar == 0 or bar <= BAR_MAX
        if width >= 200:
            assert bar == BAR_MAX and text.endswith(machine or "1:02:05"), text
            assert f"{done}/{total} lines 1:02:05" in text

    @pytest.mark.parametrize("width, machine, left", [
        (200, "Run    X12.500 Y3.000 Z-1.000", "  about 1:02:05 left  Run"),
        (79, "", "  about 1:02:05 left"),
        (79, "Run    X12.500 Y3.000 Z-1.000", "  1:02:05 left  Run    X12"),  # the position is cut
        (50, "Run    X12.500 Y3.000 Z-1.000", None),  # no room for the state after it
        (40, "", None),
    ])
    def test_the_time_left_shortens_then_goes_before_the_machine_state(self, width, machine, left):
        from emberlink_send.display import status_segments

        text = "".join(piece for piece, _ in status_segments(width, "Streaming", 120, 303, 75.0, machine, 3725.0))
        assert len(text) <= width, text
        assert "120/303 lines 0:01:15" in text
        if left is None:
            assert "left" not in text, text
        else:
            assert left in text, text


    @pytest.mark.parametrize("report, text", [
        ("<Hold:1|MPos:1,2,3>", "Hold (stopping) X1.000 Y2.000 Z3.000"),
        ("<Hold:0|MPos:1,2,3>", "Hold   X1.000 Y2.000 Z3.000"),
        ("<Door:2|MPos:1,2,3,4,5>", "Door:2 X1.000 Y2.000 Z3.000 A4.000 B5.000"),
    ])
    def test_the_machine_state_tells_a_braking_hold_and_every_axis(self, report, text):
        from emberlink import grbl
        from emberlink_send.display import machine_text

        assert machine_text(grbl.parser.parse_state(report)) == text
        # Named by the controller's own letters where it says them.
        assert machine_text(grbl.parser.parse_state("<Idle|MPos:1,2,3,4>"), "XYZU") == "Idle   X1.000 Y2.000 Z3.000 U4.000"


class TestProgramLines:
    @pytest.mark.parametrize("text", ["", "\n", "a", "a\n", "a\n\n", "\n\nb", "a\r\nb\r\n", "a\rb\n\r\n", "x\n" * 7 + "y"])
    @pytest.mark.parametrize("block", [1, 2, 3, 1 << 20])
    def test_lines_split_as_the_session_splits_them(self, text, block):
        from emberlink_send.program import iter_job_lines

        # The session's rule: a line at each "\n", a "\r" before it dropped, no line after a
        # final terminator.
        want = text.split("\n")
        if want[-1] == "":
            want.pop()
        want = [line[:-1] if line.endswith("\r") else line for line in want]
        assert list(iter_job_lines(text, block)) == want


class TestHomingInterrupted:
    def test_ctrl_c_while_homing_stops_the_machine(self, tmp_path, emulators):
        emulator = emulators("--speed", "10")
        on_board(emulator, "$22=1", "$24=5")  # a slow locate: the cycle takes seconds
        process = subprocess.Popen(
            send_command("--port", emulator.path, "--no-progress", "--home", write_job(tmp_path, ["G0 X1"])),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=send_env(),
        )
        try:
            wait_for_output(process.stdout, "Homing the controller ($H).")
            time.sleep(0.3)
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=RUN_TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        assert process.returncode == 130, out + err
        assert "Cancelling" in out
        assert emulator.summary()["resets"] >= 1
        assert "G0 X1" not in emulator.received()


class TestJobEnds:
    def test_finished_waits_for_the_machine_and_gives_its_time(self, tmp_path, emulators):
        # The last line is answered as soon as it is planned; the move takes 29 s of machine
        # time, 2.9 s on the emulator's 10x clock.
        emulator = emulators("--speed", "10")
        result = run_send("--port", emulator.path, "--no-progress", write_job(tmp_path, ["G21 G90", "G1 X290 F600"]))
        assert result.returncode == 0, result.stdout + result.stderr
        seconds = float(re.search(r"Finished in ([\d.]+) s\.", result.stdout).group(1))
        assert seconds >= 2.5, result.stdout

    @pytest.mark.parametrize(
        "line, fits",
        [
            # 85 characters, 79 of them kept: GRBL drops the spaces as it reads.
            ("G1 X1." + "0" * 33 + "   Y1." + "0" * 34 + "  F100", True),
            ("G1X1." + "0" * 37 + "Y1." + "0" * 36 + "F100", False),
        ],
        ids=["spaces-fit", "too-many-characters"],
    )
    def test_a_line_longer_than_the_controller_keeps_is_refused_before_the_first_byte(self, tmp_path, emulators,
                                                                                      line, fits):
        assert len(line) == 85 and (len(line.replace(" ", "")) <= 79) == fits
        emulator = emulators("--instant")
        emulator.received()
        result = run_send("--port", emulator.path, "--no-progress", write_job(tmp_path, ["G21 G90", line, "G0 X0"]))
        received = [entry for entry in emulator.received() if not is_realtime(entry)]
        if fits:
            assert result.returncode == 0, result.stdout + result.stderr
            assert "G0 X0" in received
        else:
            assert_clean_failure(result, 1, "Job refused: line 2 has", "line buffer holds 79")
            assert "G21 G90" not in received, received
