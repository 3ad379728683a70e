"""The GRBL emulator executable as the tests' controller: started on a pseudo-terminal or a
loopback TCP port, told what to do over its control channel, always stopped.

Tests that only need "a GRBL controller" use this one model; what the board took in comes from
its "received" record and its summary rather than from a hand-written script."""
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

EMULATOR = "emberlink-grbl-emulator"
START_TIMEOUT = 10.0  # only catches an emulator that never says where it serves
# "$G" of a board just powered up (every new client restarts it).
POWER_UP_MODES = "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"
# The flags that make the emulator a grblHAL board instead of GRBL 1.1h: Emulator(*GRBLHAL, ...).
GRBLHAL = ("--firmware", "grblhal")
GRBLHAL_POWER_UP_MODES = "[GC:G0 G54 G17 G21 G90 G94 G40 G49 G98 G50 M5 M9 T0 F0 S0.]"


def emulator_executable():
    """EMBERLINK_EMULATOR, else the emulator built beside the module under test (a build
    folder on PYTHONPATH), else the one installed beside this interpreter or on PATH."""
    override = os.environ.get("EMBERLINK_EMULATOR")
    if override:
        return override
    import emberlink

    places = (os.path.dirname(os.path.abspath(emberlink.__file__)), os.path.dirname(sys.executable),
              os.environ.get("PATH", ""))
    return shutil.which(EMULATOR, path=os.pathsep.join(places))


def stop_process(process, timeout=10.0):
    """SIGTERM, then SIGKILL if it has not ended within `timeout`; always reaped."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def is_realtime(entry):
    """A realtime command in the emulator's record: one byte that never belongs to a line."""
    return len(entry) == 1 and (entry in "!~\x18" or ord(entry) >= 0x80)


class Emulator:
    """One emulator process: `config` is the session config that reaches it, `link` the sender's
    arguments for it. With `control` its control channel answers command()."""

    def __init__(self, *flags, tcp=False, link_path=None, control=True):
        executable = emulator_executable()
        if executable is None:
            pytest.fail(f"{EMULATOR} is not installed beside the module under test (make wheel installs it)")
        serve = ["--tcp", "0"] if tcp else (["--link", str(link_path)] if link_path else [])
        self.process = subprocess.Popen([executable, *flags, *(["--control", "0"] if control else []), *serve],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._reader.start()
        self._control = None
        self.path = self._line()  # the pseudo-terminal's path, or with --tcp the port number
        control_line = self._line() if control else "control: -"
        if not self.path or not control_line.startswith("control: "):
            self.stop()
            pytest.fail(f"{EMULATOR} did not say where it serves: {self.path!r} {control_line!r} "
                        f"{self.process.stderr.read()!r}")
        if tcp:
            self.config = dict(host="127.0.0.1", tcp_port=int(self.path))
            self.link = ["--host", "127.0.0.1", "--tcp-port", self.path]
        else:
            self.config = dict(port=self.path, baudrate=115200)
            self.link = ["--port", self.path]
        self._lock = threading.Lock()
        if control:
            port = int(control_line.split()[1])
            self._control = socket.create_connection(("127.0.0.1", port), timeout=START_TIMEOUT)
            self._answers = self._control.makefile("r", encoding="utf-8")

    def _read_stdout(self):
        for line in self.process.stdout:
            self._lines.put(line.strip())
        self._lines.put(None)

    def _line(self):
        try:
            return self._lines.get(timeout=START_TIMEOUT) or ""
        except queue.Empty:
            return ""

    def command(self, text):
        """One control command and its one-line answer ("ok", "error: ..." or JSON)."""
        with self._lock:
            self._control.sendall(text.encode() + b"\n")
            return self._answers.readline().strip()

    def summary(self):
        return json.loads(self.command("summary"))

    def received(self):
        """What the board took in since the last call: lines without their terminator, and
        realtime commands other than '?' as one-character entries, in the order it acted."""
        return json.loads(self.command("received"))

    def fresh(self):
        """Back to a plain controller for the next test: no faults pending, the last client seen
        gone (so the next one to open the link restarts the board), nothing recorded."""
        assert self.command("clear") == "ok"
        deadline = time.monotonic() + START_TIMEOUT
        while self.command("link") != "waiting":
            assert time.monotonic() < deadline, "the emulator still serves the last test's client"
            time.sleep(0.002)
        self.received()

    def stop(self):
        """Stops the process; returns what it printed after its start-up lines (the summary)."""
        if self._control is not None:
            self._control.close()
            self._control = None
        stop_process(self.process)
        self._reader.join(START_TIMEOUT)
        rest = []
        while not self._lines.empty():
            line = self._lines.get_nowait()
            if line is not None:
                rest.append(line)
        return "\n".join(rest)

    def final_summary(self):
        """Stops the process and returns the JSON summary it printed at exit."""
        return json.loads(self.stop().splitlines()[-1])
