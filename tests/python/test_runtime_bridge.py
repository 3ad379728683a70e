"""The shared runtime and the future bridge: futures complete on the loop thread, the runtime
is shared and torn down at exit, and nothing leaks or hangs."""
import asyncio
import gc
import os
import re
import subprocess
import sys
import threading
import time
import tracemalloc
import weakref

import pytest

from conftest import FAST, POWER_UP_MODES, run_python
from emberlink import grbl


class RecordingFuture(asyncio.Future):
    """Records the thread that completes it."""

    completed_on = []

    def set_result(self, result):
        self.completed_on.append(threading.get_ident())
        super().set_result(result)

    def set_exception(self, exception):
        self.completed_on.append(threading.get_ident())
        super().set_exception(exception)


class RecordingLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        return RecordingFuture(loop=self)


def run_on_recording_loop(coro):
    loop = RecordingLoop()
    try:
        return loop.run_until_complete(asyncio.wait_for(coro, 30))
    finally:
        loop.close()


def test_methods_need_a_running_loop_and_touch_nothing_without_one():
    mock = grbl.MockTransport()
    session = grbl.GrblSession.with_transport(mock)
    for call in (session.connect, session.disconnect, lambda: session.execute_command("G0 X1"),
                 lambda: session.execute_interactive_command("$G")):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    assert mock.sent() == []


def test_results_and_errors_complete_on_the_loop_thread(emulated):
    RecordingFuture.completed_on.clear()
    rig = emulated

    async def body():
        session = rig.session()
        # Before connect both paths fail at once, through the same bridge as a success.
        with pytest.raises(ConnectionError, match="^command queue unavailable$"):
            await session.execute_command("$I")
        with pytest.raises(ConnectionError, match="^Serial transport not connected$"):
            await session.execute_interactive_command("$I")
        assert await session.connect() is None
        await rig.events.wait_connection("CONNECTED")
        assert await session.execute_interactive_command("$G") == [POWER_UP_MODES, "ok"]
        assert await session.disconnect() is None
        return threading.get_ident()

    loop_thread = run_on_recording_loop(body())
    assert len(RecordingFuture.completed_on) >= 5  # the five bridged calls, and the loop's own
    assert set(RecordingFuture.completed_on) == {loop_thread}
    assert {thread for _, _, thread in rig.events.items} == {loop_thread}


def test_a_cancelled_caller_is_never_completed_again(emulated):
    rig = emulated

    async def body():
        loop = asyncio.get_running_loop()
        reported = []
        loop.set_exception_handler(lambda _loop, context: reported.append(context))
        session = await rig.connect()
        assert rig.emulator.command("drop-answer=+1") == "ok"  # answered later, by hand
        waiter = asyncio.ensure_future(session.execute_interactive_command("G4 P0.3"))
        await rig.wait_received(lambda lines: "G4 P0.3" in lines)
        waiter.cancel()
        assert rig.emulator.command("stray-ok") == "ok"
        await asyncio.sleep(0.3)
        assert waiter.cancelled()
        return reported

    assert rig.run(body) == []


def test_closed_loop_makes_the_bridge_print_the_loop_error():
    # The command must complete on a worker only after the loop is closed: it is written while
    # the loop runs and answered once the loop is gone.
    result = run_python(
        """
        import asyncio, sys, time
        from emberlink import grbl

        class Watched:
            # Keeps what is printed, so the script can wait for the bridge's report.
            def __init__(self, stream):
                self.stream, self.text = stream, ""

            def write(self, text):
                self.text += text
                return self.stream.write(text)

            def flush(self):
                self.stream.flush()

        sys.stderr = Watched(sys.stderr)
        mock = grbl.MockTransport()
        # Silent but for the one answer below: the handshake keeps the link open meanwhile.
        session = grbl.GrblSession.with_transport(mock, {"command_timeout": 30.0, "handshake_timeout": 30.0})
        loop = asyncio.new_event_loop()

        async def start():
            await session.connect()
            while b"?" not in mock.sent():  # the link is up: the command is written, not dropped
                await asyncio.sleep(0.005)
            pending = session.execute_command("G4 P0")
            while b"G4 P0\\n" not in mock.sent():
                await asyncio.sleep(0.005)
            return pending

        loop.run_until_complete(start())
        loop.close()
        mock.push(b"ok\\r\\n")
        deadline = time.monotonic() + 20
        while "Event loop is closed" not in sys.stderr.text and time.monotonic() < deadline:
            time.sleep(0.01)
        print("done")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"
    assert "RuntimeError: Event loop is closed" in result.stderr


def test_sessions_share_one_runtime_of_two_worker_threads():
    result = run_python(
        """
        import asyncio, os
        from emberlink import grbl

        def threads():
            return len(os.listdir("/proc/self/task"))

        async def main():
            before = threads()
            a = grbl.GrblSession.with_transport(grbl.MockTransport())
            b = grbl.GrblSession.with_transport(grbl.MockTransport())
            assert threads() == before, "building a session starts no thread"
            await a.connect()
            after_first = threads()
            await b.connect()
            await a.disconnect()
            await b.disconnect()
            print(after_first - before, threads() - before)

        asyncio.run(main())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["2", "2"]


def test_shutdown_hook_returns_promptly_with_tasks_running_and_twice():
    result = run_python(
        """
        import asyncio, atexit, gc, time
        from emberlink import grbl

        hook = next(o for o in gc.get_objects() if getattr(o, "__name__", None) == "_shutdown_runtime")
        assert hook.__module__ == "emberlink" and hook.__doc__

        async def main():
            mock = grbl.MockTransport()
            session = grbl.GrblSession.with_transport(mock, {"handshake_poll_interval": 0.01})
            await session.connect()  # the device never answers: the handshake keeps polling
            await asyncio.sleep(0.1)
            start = time.monotonic()
            assert hook() is None
            first = time.monotonic() - start
            start = time.monotonic()
            hook()
            second = time.monotonic() - start
            # After shutdown a method still returns a future; it fails at once instead of hanging.
            mock.clear_sent()
            try:
                await asyncio.wait_for(session.execute_command("G0"), 5)
            except RuntimeError as e:
                failed = "shut down" in str(e)
            print(f"{first:.3f} {second:.3f} {failed} {mock.sent()}")

        asyncio.run(main())
        """
    )
    assert result.returncode == 0, result.stderr
    first, second, failed, sent = result.stdout.split()
    assert float(first) < 3.0 and float(second) < 0.5
    assert failed == "True" and sent == "[]"


EXIT_SCRIPT = """
import asyncio, os, sys, threading, time
from conftest import FAST, GrblScript, MockController
from emberlink import grbl

def flood(mock):
    # Status reports from a plain thread until the process ends: events are in flight at exit.
    i = 0
    while True:
        i += 1
        mock.push(b"<Idle|MPos:%d.000,0.000,0.000|FS:0,0>\\r\\n" % i)
        time.sleep(0.0005)

async def main():
    events = []
    connected = grbl.MockTransport()
    controller = MockController(connected, GrblScript({"G4 P9": None}))
    controller.start()
    a = grbl.GrblSession.with_transport(connected, FAST, None, lambda n, p: events.append(n))
    await a.connect()
    while "connection_status_changed" not in events:
        await asyncio.sleep(0.01)
    pending = a.execute_interactive_command("G4 P9")   # mid-command at exit
    silent = grbl.GrblSession.with_transport(grbl.MockTransport(), FAST, None, lambda n, p: None)
    await silent.connect()                               # still handshaking at exit
    tcp = grbl.GrblSession({"host": "127.0.0.1", "tcp_port": 9, "reconnect_delay": 0.01})
    await tcp.connect()                                  # reconnecting at exit
    threading.Thread(target=flood, args=(connected,), daemon=True).start()
    await asyncio.sleep(0.2)
    print("exiting", flush=True)
    if MODE == "inside-loop":
        sys.exit(0)

MODE = sys.argv[1]
if MODE == "daemon-loop":
    # The interpreter exits while the loop still runs, in a daemon thread, with work in flight.
    ready = threading.Event()

    async def serve():
        await main()
        ready.set()
        await asyncio.sleep(3600)

    threading.Thread(target=asyncio.run, args=(serve(),), daemon=True).start()
    ready.wait(30)
else:
    asyncio.run(main())
"""


@pytest.mark.parametrize("mode", ["after-loop", "inside-loop", "daemon-loop"])
@pytest.mark.parametrize("attempt", range(3))
def test_interpreter_exit_with_live_sessions_is_prompt_and_clean(mode, attempt, tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    script = tmp_path / "exit_live.py"
    script.write_text(EXIT_SCRIPT)
    start = time.monotonic()
    result = subprocess.run([sys.executable, str(script), mode], capture_output=True, text=True, timeout=60,
                            cwd=here, env=dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")]))))
    elapsed = time.monotonic() - start
    assert result.returncode == 0, result.stderr
    assert "exiting" in result.stdout
    assert "Fatal" not in result.stderr and "terminate" not in result.stderr, result.stderr
    assert elapsed < 15  # interpreter start-up plus a teardown bounded by about 2 s


def test_collected_session_with_running_tasks_does_not_crash():
    result = run_python(
        """
        import asyncio, gc, time
        from conftest import FAST, GrblScript, MockController
        from emberlink import grbl

        async def main():
            events = []
            mock = grbl.MockTransport()
            controller = MockController(mock)
            controller.start()
            session = grbl.GrblSession.with_transport(mock, FAST, None, lambda n, p: events.append((n, p)))
            await session.connect()
            # The link is up (so the command is not refused), and the loop, which plays the
            # controller, has not answered anything yet.
            while b"?" not in mock.sent():
                time.sleep(0.001)
            pending = session.execute_interactive_command("$G")
            del session
            gc.collect()
            # The tasks hold the core: the connection goes on and events keep arriving.
            while not any(p == ("CONNECTED", None) for n, p in events if n == "connection_status_changed"):
                await asyncio.sleep(0.01)
            print(await pending)
            await asyncio.sleep(0.2)
            await controller.stop()

        asyncio.run(main())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['[GC:G0 G54 G17]', 'ok']"


def test_core_ending_on_a_worker_releases_python_references_on_the_interpreter_thread(emulated):
    class Callback:
        def __call__(self, name, payload):
            pass

    released_on = []
    callback = Callback()
    weakref.finalize(callback, lambda: released_on.append(threading.get_ident()))
    session = grbl.GrblSession(dict(FAST, **emulated.emulator.config), None, callback)
    del callback

    async def connect():
        await session.connect()
        await asyncio.sleep(0.1)

    first = asyncio.new_event_loop()
    first.run_until_complete(connect())
    first.close()  # events can no longer be scheduled: no drainer keeps the event sink alive

    async def drop_and_poke():
        nonlocal session
        closing = session.disconnect()
        session = None  # from here on only the engine's tasks hold the core
        await closing
        other = grbl.GrblSession.with_transport(grbl.MockTransport())
        for _ in range(500):
            if released_on:
                break
            # The core ended on a worker; its Python references wait for the next call.
            with pytest.raises(ConnectionError):
                await other.execute_command("$I")
            await asyncio.sleep(0.01)

    asyncio.run(asyncio.wait_for(drop_and_poke(), 30))
    assert released_on == [threading.get_ident()]


def test_round_trips_leave_objects_and_memory_flat(emulated):
    rig = emulated

    def rss_kib():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4

    async def rounds(session, offline, n):
        for i in range(n):
            assert await session.execute_interactive_command("G1 X1 F1000") == ["ok"]
            # The queued path's failure: the error mapping and exception completion.
            with pytest.raises(ConnectionError):
                await offline.execute_command("G1 X1")

    async def body():
        session = await rig.connect()
        rig.events.keep = False
        offline = grbl.GrblSession.with_transport(grbl.MockTransport())
        await rounds(session, offline, 1000)  # warm-up: caches, interned names, allocator pools
        gc.collect()
        tracemalloc.start()
        objects, traced, rss = len(gc.get_objects()), tracemalloc.get_traced_memory()[0], rss_kib()
        await rounds(session, offline, 10_000)
        gc.collect()
        grown = (len(gc.get_objects()) - objects, tracemalloc.get_traced_memory()[0] - traced, rss_kib() - rss)
        tracemalloc.stop()
        assert rig.events.count > 10_000  # every answer was reported too
        return grown

    objects, traced, rss = rig.run(body, timeout=300)
    # One leaked object per round trip would show as 10,000 objects or hundreds of KiB.
    assert objects < 200, objects
    assert traced < 256 * 1024, traced
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # ASan keeps freed memory in quarantine
        assert rss < 16 * 1024, rss


WATCHDOG_LINE = re.compile(
    r"^\[\S+ DEBUG emberlink::python::runtime\] "
    r"\[gil-watchdog\] alive after (\d+)s \(attach took (\d+(?:\.\d*[1-9])?)(s|ms|µs|ns)\)$"
)


def test_watchdog_logs_every_ten_seconds_where_the_logs_go():
    result = run_python(
        """
        import asyncio, time
        import emberlink
        from emberlink import grbl

        emberlink.init_logging("emberlink::python::runtime=debug,off")

        async def main():
            session = grbl.GrblSession.with_transport(grbl.MockTransport())
            try:
                await session.execute_command("$I")
            except ConnectionError:
                pass
            await asyncio.sleep(12.5)  # one line at 10 s, the next would come at 20 s

        asyncio.run(main())
        """,
        timeout=90,
        env={"EMBERLINK_LOG": None},
    )
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    match = WATCHDOG_LINE.match(lines[0])
    assert match, lines[0]
    assert match.group(1) == "10"


def test_nothing_reaches_standard_error_unasked():
    # 25 s of sessions at work (a link that cannot open, commands over a mock) span two watchdog
    # intervals: without init_logging the process writes nothing to descriptor 2.
    result = run_python(
        """
        import asyncio, os, sys
        from conftest import FAST, MockController
        from emberlink import grbl

        async def main():
            broken = grbl.GrblSession({"port": "/nonexistent/emberlink-tty", "reconnect_delay": 0.2})
            await broken.connect()
            mock = grbl.MockTransport()
            controller = MockController(mock)
            controller.start()
            statuses = []
            session = grbl.GrblSession.with_transport(mock, FAST, None, lambda name, payload: statuses.append(payload))
            await session.connect()
            while ("CONNECTED", None) not in statuses:
                await asyncio.sleep(0.01)
            loop = asyncio.get_running_loop()
            end = loop.time() + 25
            while loop.time() < end:
                await session.execute_command("G4 P0")
                await asyncio.sleep(0.5)
            await session.disconnect()
            await broken.disconnect()
            await controller.stop()

        asyncio.run(main())
        print("done")
        """,
        timeout=120,
        env={"EMBERLINK_LOG": None},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
    assert result.stderr == ""
