"""Shared fixtures: the GRBL emulator executable as the controller (`emulated`), and a scripted
controller over a MockTransport or a loopback TCP socket (`rig`) for tests that need exact bytes.

Tests drive the module from asyncio the way an application does: `rig.run(body)` runs an async
test body on a fresh event loop with a time limit, and disconnects every session it built.
"""
import asyncio
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from emberlink import grbl
from emulated_controller import (  # noqa: F401
    EMULATOR, POWER_UP_MODES, Emulator, emulator_executable, is_realtime, stop_process)


IDLE = b"<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n"
BUILD_INFO = b"[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\nok\r\n"
PARSER_STATE = b"[GC:G0 G54 G17]\r\nok\r\n"
WELCOME = b"\r\nGrbl 1.1h ['$' for help]\r\n"
REALTIME = {ord("?"), ord("!"), ord("~"), 0x18}

# Short intervals so that handshakes and polls happen within milliseconds.
FAST = {
    "handshake_poll_interval": 0.02,
    "handshake_timeout": 2.0,
    "status_poll_interval": 0.05,
    "reconnect_delay": 0.1,
    "command_timeout": 2.0,
}


class GrblScript:
    """The controller's side of the protocol: bytes in, answers out.

    It stays beside the emulator for the tests that need what no faithful controller does on
    cue: an answer or status report chosen byte for byte (a malformed reply, a status that never
    changes, a listing asserted on as written), or the exact chunks the module wrote.

    `answers` maps a command line (without terminator) to the bytes to send back, None for
    silence, or a callable taking the line. Unlisted lines are answered with "ok".
    """

    def __init__(self, answers=None, status=IDLE):
        self.answers = {"$I": BUILD_INFO, "$G": PARSER_STATE}
        self.answers.update(answers or {})
        self.status = status
        self.lines = []
        self.realtime = []
        self.record = True  # False: keep no history, for long runs
        self._partial = bytearray()

    def feed(self, data):
        out = bytearray()
        for byte in data:
            if byte in REALTIME:
                if self.record:
                    self.realtime.append(bytes([byte]))
                if byte == ord("?") and self.status is not None:
                    out += self.status
                elif byte == 0x18:
                    out += WELCOME
            elif byte == ord("\n"):
                line = self._partial.decode(errors="replace").strip()
                self._partial.clear()
                if self.record:
                    self.lines.append(line)
                answer = self.answers.get(line, b"ok\r\n")
                if callable(answer):
                    answer = answer(line)
                if answer:
                    out += answer
            else:
                self._partial.append(byte)
        return bytes(out)


class MockController:
    """Plays `script` over a MockTransport from a task of the running loop."""

    def __init__(self, mock, script=None):
        self.mock = mock
        self.script = script or GrblScript()
        self._task = None

    def start(self):
        if self._task is None:
            self._task = asyncio.get_running_loop().create_task(self._serve())

    async def stop(self):
        if self._task is not None:
            self._task.cancel()
            try:
                await self._task
            except asyncio.CancelledError:
                pass
            self._task = None

    async def _serve(self):
        while True:
            for chunk in self.mock.take_new_sent():
                answer = self.script.feed(chunk)
                if answer:
                    self.mock.push(answer)
            await asyncio.sleep(0.001)


class TcpController:
    """Plays `script` behind a loopback TCP listener of the running loop (one client at a time)."""

    def __init__(self, script=None):
        self.script = script or GrblScript()
        self.server = None
        self.port = None
        self.connections = 0

    async def start(self):
        self.server = await asyncio.start_server(self._client, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def stop(self):
        if self.server is not None:
            self.server.close()
            await self.server.wait_closed()

    async def _client(self, reader, writer):
        self.connections += 1
        try:
            while data := await reader.read(4096):
                answer = self.script.feed(data)
                if answer:
                    writer.write(answer)
                    await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()


class EventLog:
    """An event_callback that records (name, payload, thread id) and lets a test await events."""

    def __init__(self):
        self.items = []
        self.count = 0
        self.keep = True  # False: only count, for long runs
        self._waiting = None  # (loop, asyncio.Event) of the current waiter

    def __call__(self, name, payload):
        self.count += 1
        if self.keep:
            self.items.append((name, payload, threading.get_ident()))
        if self._waiting is not None:
            loop, changed = self._waiting
            if loop.is_closed():
                return
            try:
                running = asyncio.get_running_loop()
            except RuntimeError:
                running = None
            if running is loop:
                changed.set()
            else:
                loop.call_soon_threadsafe(changed.set)

    def named(self, name):
        return [payload for n, payload, _ in self.items if n == name]

    async def wait_for(self, predicate, timeout=5.0):
        """Waits until predicate(self) holds; fails the test after `timeout` seconds."""
        loop = asyncio.get_running_loop()
        if self._waiting is None or self._waiting[0] is not loop:
            self._waiting = (loop, asyncio.Event())
        changed = self._waiting[1]
        deadline = loop.time() + timeout
        while not predicate(self):
            remaining = deadline - loop.time()
            if remaining <= 0:
                raise AssertionError(f"events never satisfied the condition: {self.items!r}")
            changed.clear()
            try:
                await asyncio.wait_for(changed.wait(), remaining)
            except asyncio.TimeoutError:
                pass
        return self

    async def wait_connection(self, status, timeout=5.0):
        await self.wait_for(lambda log: any(p[0] == status for p in log.named("connection_status_changed")), timeout)


def _after_last(items, item):
    """The index just past the last occurrence of `item` in `items`, 0 if there is none."""
    for index in range(len(items) - 1, -1, -1):
        if items[index] == item:
            return index + 1
    return 0


async def poll_until(probe, predicate, what, timeout=5.0):
    """Waits until predicate(probe()) holds; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate(seen := probe()):
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: {seen!r}")
        await asyncio.sleep(0.002)


class RigBase:
    """The sessions a test builds and the events they report; run() disconnects them all."""

    def __init__(self):
        self.events = EventLog()
        self._sessions = []

    def _keep(self, session):
        self._sessions.append(session)
        return session

    def _config(self, config):
        merged = dict(FAST)
        merged.update(config or {})
        return merged

    def _callback(self, callback):
        return self.events if callback == "log" else callback

    async def _stop_controller(self):
        pass

    def run(self, body, timeout=30.0, loop_factory=None):
        """Runs `await body()` on a fresh event loop, then disconnects and stops everything."""

        async def main():
            try:
                return await asyncio.wait_for(body(), timeout)
            finally:
                for session in self._sessions:
                    await asyncio.wait_for(session.disconnect(), 10.0)
                await self._stop_controller()

        with asyncio.Runner(loop_factory=loop_factory) as runner:
            return runner.run(main())


class Rig(RigBase):
    """A scripted controller over a MockTransport and the sessions built on it."""

    def __init__(self):
        super().__init__()
        self.mock = grbl.MockTransport()
        self.controller = MockController(self.mock)
        self.script = self.controller.script

    def session(self, config=None, dialect=None, callback="log", transport=None):
        """A session over the mock with FAST timing; its events go to `self.events` by default."""
        return self._keep(grbl.GrblSession.with_transport(
            transport or self.mock, self._config(config), dialect, self._callback(callback)))

    async def connect(self, config=None, **kwargs):
        """A session over the mock, connected to the running scripted controller."""
        session = self.session(config, **kwargs)
        self.controller.start()
        await session.connect()
        await self.events.wait_connection("CONNECTED")
        if kwargs.get("transport") is None:
            # The poll loop writes its first query right after CONNECTED; waiting for it keeps
            # that write from racing whatever the test does next to the link.
            await self.wait_sent(lambda sent: b"?" in sent[_after_last(sent, b"$I\n"):])
        return session

    async def wait_sent(self, predicate, timeout=5.0):
        """Waits until predicate(mock.sent()) holds; fails the test after `timeout` seconds."""
        await poll_until(self.mock.sent, predicate, "the link never carried what was expected", timeout)

    async def _stop_controller(self):
        await self.controller.stop()


BARRIER = "G4 P0 (barrier)"


class EmulatorRig(RigBase):
    """Sessions over a real link to the emulator, and what its board took in during the test."""

    def __init__(self, emulator):
        super().__init__()
        self.emulator = emulator
        self._entries = []

    @property
    def entries(self):
        """Everything the board took in so far: lines, and realtime commands other than '?'."""
        self._entries += self.emulator.received()
        return list(self._entries)

    @property
    def lines(self):
        return [entry for entry in self.entries if not is_realtime(entry)]

    def session(self, config=None, dialect=None, callback="log"):
        """A session to the emulator with FAST timing; its events go to `self.events` by default."""
        merged = dict(self.emulator.config)
        merged.update(self._config(config))
        return self._keep(grbl.GrblSession(merged, dialect, self._callback(callback)))

    async def connect(self, config=None, **kwargs):
        session = self.session(config, **kwargs)
        await session.connect()
        await self.events.wait_connection("CONNECTED")
        # The board restarts as the link opens, and its banner may come in one chunk with the
        # answer to the handshake's first status query; the session then counts the build-info
        # query it sends next as lost to that reset and connects without waiting for its answer.
        # That answer (the buffer size, and an "ok") is in before the test begins.
        await self.events.wait_for(lambda log: log.named("config_changed"))
        return session

    async def written_since(self, session, mark, timeout=5.0):
        """What the board took in from entry `mark` on, up to a no-op line sent through `session`
        now: whatever the session wrote before this call arrived ahead of that line."""
        assert await session.execute_command(BARRIER) == ["ok"]
        await self.wait_received(lambda entries: BARRIER in entries[mark:], timeout)
        entries = self.entries[mark:]
        return entries[:entries.index(BARRIER)]

    async def wait_received(self, predicate, timeout=5.0):
        """Waits until predicate(self.entries) holds; fails the test after `timeout` seconds."""
        await poll_until(lambda: self.entries, predicate, "the board never took in what was expected", timeout)


@pytest.fixture
def emulators():
    """Starts emulators for this test, `emulators(*flags, tcp=False, link_path=None)`; each is
    stopped when the test ends, however it ends."""
    started = []

    def start(*flags, **kwargs):
        emulator = Emulator(*flags, **kwargs)
        started.append(emulator)
        return emulator

    yield start
    for emulator in started:
        emulator.stop()


@pytest.fixture(scope="module")
def emulator_process():
    """One emulator at --instant on a pseudo-terminal for the whole module."""
    emulator = Emulator("--instant")
    yield emulator
    emulator.stop()


@pytest.fixture
def emulated(emulator_process):
    """The module's emulator, fresh for this test: faults cleared, the board reset, its record
    emptied."""
    emulator_process.fresh()
    return EmulatorRig(emulator_process)


class CountingLoop(asyncio.SelectorEventLoop):
    """An event loop that counts the drains scheduled on it (and keeps the drainer class)."""

    def __init__(self):
        super().__init__()
        self.drains = []  # appended from worker threads: list.append is atomic

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        handle = super().call_soon_threadsafe(callback, *args, **kwargs)
        # Counted once it is scheduled, so a drain seen here is one the loop holds.
        if type(callback).__name__ == "EventDrainer":
            self.drains.append(type(callback))
        return handle


@pytest.fixture
def rig():
    return Rig()


def run_python(code, timeout=60.0, env=None):
    """Runs `code` in a fresh interpreter beside this file; returns the CompletedProcess.

    `env` entries override the environment; a value of None removes the variable.
    """
    full_env = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=os.path.dirname(os.path.abspath(__file__)),
        env=full_env,
    )
