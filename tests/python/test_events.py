"""Event delivery: payloads, order, batching, the loop thread, and failures that only warn."""
import asyncio
import concurrent.futures
import threading
import time

import pytest

from conftest import CountingLoop, run_python
from emberlink import grbl
DeviceState, DeviceStatus = grbl.types.DeviceState, grbl.types.DeviceStatus


def status_report(i):
    return b"<Idle|MPos:%d.000,0.000,0.000|FS:0,0>\r\n" % i


def test_session_events_carry_their_payloads_in_order_on_the_loop_thread(rig):
    rig.script.answers["G99"] = b"error:20\r\n"

    async def body():
        session = await rig.connect()
        assert await session.execute_command("G99") == ["error:20"]
        await rig.events.wait_for(lambda log: ("ERROR", "error:20") in log.named("command_status_changed"))
        await session.disconnect()
        await rig.events.wait_connection("DISCONNECTED")
        return threading.get_ident()

    loop_thread = rig.run(body)
    items = rig.events.items
    assert {thread for _, _, thread in items} == {loop_thread}
    names = [name for name, _, _ in items]
    # The handshake's status report, the build info's buffer size, its "ok", then CONNECTED.
    assert names[:4] == ["state_changed", "config_changed", "command_status_changed", "connection_status_changed"]
    state = items[0][1]
    assert isinstance(state, DeviceState) and state.status == DeviceStatus.IDLE
    assert state.machine_pos == [0.0, 0.0, 0.0]
    assert items[1][1] == ("rx_buffer_size", 128)
    assert items[2][1] == ("IDLE", None)
    assert items[3][1] == ("CONNECTED", None)
    # The error answer reaches the state (first error wins) and the command status.
    errors = [p.error for p in rig.events.named("state_changed") if p.error is not None]
    assert errors and errors[0].code == 20
    assert names[-1] == "connection_status_changed" and items[-1][1] == ("DISCONNECTED", None)
    assert "__progress__" not in names


def test_a_burst_is_delivered_whole_and_in_order_with_few_drains(rig):
    async def body():
        session = await rig.connect()
        await rig.controller.stop()  # nothing but the burst from here on
        loop = asyncio.get_running_loop()
        before = len(loop.drains)
        for i in range(1, 1001):
            rig.mock.push(status_report(i))
        # The loop is busy (mostly without the interpreter lock) until the session has taken in
        # the whole burst, as behind a slow callback: however many events come in meanwhile, one
        # drain is pending.
        deadline = time.monotonic() + 20
        while session.state.machine_pos[0] != 1000.0 and time.monotonic() < deadline:
            time.sleep(0.001)
        await rig.events.wait_for(
            lambda log: any(p.machine_pos[0] == 1000.0 for p in log.named("state_changed")), timeout=20
        )
        return len(loop.drains) - before, loop.drains[0]

    drains, drainer_type = rig.run(body, loop_factory=CountingLoop)
    xs = [p.machine_pos[0] for p in rig.events.named("state_changed")]
    assert xs[-1000:] == [float(i) for i in range(1, 1001)]
    assert 1 <= drains < 100, drains
    # The drainer class is internal: final, not constructible, in no namespace.
    assert drainer_type.__name__ == "EventDrainer" and drainer_type.__module__ == "emberlink.grbl"
    assert drainer_type.__doc__.startswith("The loop-side drain callable: invoked via\n")
    assert not hasattr(grbl, "EventDrainer")
    with pytest.raises(TypeError):
        drainer_type()
    with pytest.raises(TypeError):
        type("Sub", (drainer_type,), {})


def test_the_events_of_one_chunk_reach_the_loop_in_one_drain(rig):
    async def body():
        session = await rig.connect()
        await rig.controller.stop()
        loop = asyncio.get_running_loop()
        await asyncio.sleep(0.05)  # whatever the connect left in flight is delivered
        before = len(loop.drains)
        # One chunk of 300 changes: the loop is free all along, yet it is woken once for them.
        rig.mock.push(b"".join(status_report(i) for i in range(1, 301)))
        await rig.events.wait_for(
            lambda log: any(p.machine_pos[0] == 300.0 for p in log.named("state_changed")), timeout=20
        )
        return len(loop.drains) - before

    # At most one: a drain that is still going on (a slice handed back to the loop) takes them too.
    assert rig.run(body, loop_factory=CountingLoop) <= 1
    xs = [p.machine_pos[0] for p in rig.events.named("state_changed")]
    assert xs[-300:] == [float(i) for i in range(1, 301)]


def test_session_without_callback_schedules_no_drain(rig):
    async def body():
        session = rig.session(callback=None)
        rig.controller.start()
        await session.connect()
        while "$I" not in rig.script.lines:  # handshake done, build info asked for
            await asyncio.sleep(0.01)
        assert await session.execute_interactive_command("$G") == ["[GC:G0 G54 G17]", "ok"]
        await rig.controller.stop()
        rig.mock.push(status_report(7))
        deadline = time.monotonic() + 5
        while session.state.machine_pos != [7.0, 0.0, 0.0]:
            assert time.monotonic() < deadline, session.state
            await asyncio.sleep(0.002)
        return list(asyncio.get_running_loop().drains)

    assert rig.run(body, loop_factory=CountingLoop) == []


def test_callbacks_may_call_session_methods(rig):
    answers = []

    async def body():
        session = None

        def callback(name, payload):
            # Runs on the loop without any internal lock held: calling back in must not block.
            if name == "connection_status_changed" and payload[0] == "CONNECTED":
                answers.append(session.execute_interactive_command("$G"))
            rig.events(name, payload)

        session = rig.session(callback=callback)
        rig.controller.start()
        await session.connect()
        await rig.events.wait_connection("CONNECTED")
        return await answers[0]

    assert rig.run(body) == ["[GC:G0 G54 G17]", "ok"]


def test_callback_exceptions_reach_the_loop_exception_handler(rig):
    rig.script.answers["G4 P0"] = b"ok\r\n"

    def failing(name, payload):
        rig.events(name, payload)
        if name == "state_changed":
            raise ZeroDivisionError("in the event callback")

    def failing_progress(op_index):
        raise LookupError(f"op {op_index}")

    async def body():
        reported = []
        asyncio.get_running_loop().set_exception_handler(lambda _loop, context: reported.append(context))
        session = await rig.connect(callback=failing)
        await session.run("G4 P0\n", {0: 7}, None, failing_progress)
        await rig.events.wait_for(lambda log: log.named("job_finished"))
        await asyncio.sleep(0.05)
        return reported

    reported = rig.run(body)
    by_type = {}
    for context in reported:
        by_type.setdefault(type(context["exception"]), context)
    # Delivery goes on behind a failing callback, and each failure names what failed.
    assert set(by_type) == {ZeroDivisionError, LookupError}, reported
    assert "event_callback" in by_type[ZeroDivisionError]["message"]
    assert "'state_changed'" in by_type[ZeroDivisionError]["message"]
    progress = by_type[LookupError]
    assert "progress_callback" in progress["message"]
    assert progress["message"].endswith(str(progress["exception"]).strip("'"))  # "... for op N"
    assert rig.events.named("job_finished") == [None]


def test_keyboard_interrupt_in_a_callback_stops_the_loop_as_asyncio_does():
    result = run_python(
        """
        import asyncio
        from conftest import FAST, MockController
        from emberlink import grbl

        def callback(name, payload):
            if name == "connection_status_changed":
                raise KeyboardInterrupt

        async def main():
            mock = grbl.MockTransport()
            controller = MockController(mock)
            controller.start()
            session = grbl.GrblSession.with_transport(mock, FAST, None, callback)
            await session.connect()
            await asyncio.sleep(30)

        try:
            asyncio.run(main())
        except KeyboardInterrupt:
            print("interrupted")
        """,
        env={"EMBERLINK_LOG": None},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "interrupted\n"


def test_a_backlog_is_drained_in_slices_that_let_the_loop_run(rig):
    async def body():
        session = await rig.connect()
        await rig.controller.stop()
        loop = asyncio.get_running_loop()
        before = rig.events.count
        for i in range(1, 3001):
            rig.mock.push(status_report(i))
        # The loop stands still until the session has taken in the whole burst.
        deadline = time.monotonic() + 20
        while session.state.machine_pos[0] != 3000.0 and time.monotonic() < deadline:
            time.sleep(0.001)
        seen = []
        loop.call_soon(lambda: seen.append(rig.events.count - before))  # behind the pending drain
        await rig.events.wait_for(
            lambda log: any(p.machine_pos[0] == 3000.0 for p in log.named("state_changed")), timeout=20
        )
        return seen

    seen = rig.run(body)
    # The callback ran while most of the burst still waited, and the burst was kept whole.
    assert 0 < seen[0] < 3000, seen
    xs = [p.machine_pos[0] for p in rig.events.named("state_changed")]
    assert xs[-3000:] == [float(i) for i in range(1, 3001)]


def test_beyond_ten_thousand_waiting_events_a_new_state_replaces_the_older_ones(rig):
    async def body():
        session = await rig.connect()
        await rig.controller.stop()
        rig.events.items.clear()
        for i in range(1, 30001):
            if i % 100 == 0:  # a config_changed each: an idle report's free bytes, nothing in flight
                rig.mock.push(b"<Idle|MPos:%d.000,0.000,0.000|Bf:15,%d|FS:0,0>\r\n" % (i, 1000 + i // 100))
            else:
                rig.mock.push(status_report(i))
        deadline = time.monotonic() + 60
        while session.state.machine_pos[0] != 30000.0 and time.monotonic() < deadline:
            time.sleep(0.001)
        await rig.events.wait_for(
            lambda log: any(p.machine_pos[0] == 30000.0 for p in log.named("state_changed")), timeout=30
        )

    rig.run(body, timeout=120)
    xs = [p.machine_pos[0] for p in rig.events.named("state_changed")]
    # Older states gave way to newer ones; what was kept is still in order and ends with the last.
    assert len(xs) <= 10_001 and xs[-1] == 30000.0
    assert xs == sorted(xs) and len(set(xs)) == len(xs)
    # Every other event is kept, in order.
    assert rig.events.named("config_changed") == [("rx_buffer_size", 1000 + k) for k in range(1, 301)]


LOGGED_SESSION = """
import asyncio, emberlink, sys
from conftest import FAST, MockController
from emberlink import grbl

emberlink.init_logging("emberlink::python::events=warn,off", sys.argv[1])
mock = grbl.MockTransport()
"""


def read_log(path):
    return [line.split("] ", 1)[1] for line in path.read_text().splitlines()]


def test_failing_callback_warns_once_per_event_and_delivery_goes_on(tmp_path):
    log = tmp_path / "events.log"
    script = LOGGED_SESSION + """
delivered = []

def callback(name, payload):
    delivered.append(name)
    if name == "state_changed":
        1 / 0

async def main():
    controller = MockController(mock)
    controller.start()
    session = grbl.GrblSession.with_transport(mock, FAST, None, callback)
    await session.connect()
    while "connection_status_changed" not in delivered:
        await asyncio.sleep(0.01)
    await controller.stop()
    for i in range(1, 4):
        mock.push(b"<Idle|MPos:%d.000,0.000,0.000|FS:0,0>\\r\\n" % i)
    while delivered.count("state_changed") < 4:
        await asyncio.sleep(0.01)
    await session.disconnect()
    print(delivered.count("state_changed"), delivered[-1])

asyncio.run(main())
"""
    path = tmp_path / "failing.py"
    path.write_text(script)
    result = run_python(f"import runpy, sys; sys.argv = ['x', {str(log)!r}]; runpy.run_path({str(path)!r})",
                        env={"EMBERLINK_LOG": None})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["4", "connection_status_changed"]
    warnings = read_log(log)
    assert warnings == ["event callback failed: ZeroDivisionError: division by zero"] * 4


def test_closed_loop_warns_on_every_emission(tmp_path):
    log = tmp_path / "events.log"
    script = LOGGED_SESSION + """
import time
from conftest import CountingLoop

def wait_until(done, what):
    deadline = time.monotonic() + 10
    while not done():
        if time.monotonic() > deadline:
            sys.exit("never happened: " + what)
        time.sleep(0.001)

def logged_lines():
    with open(sys.argv[1]) as f:
        return len(f.read().splitlines())

loop = CountingLoop()
events = []

async def start():
    controller = MockController(mock)
    controller.start()
    session = grbl.GrblSession.with_transport(mock, dict(FAST, status_poll_interval=60), None,
                                              lambda n, p: events.append(n))
    await session.connect()
    while "connection_status_changed" not in events:
        await asyncio.sleep(0.01)
    await controller.stop()
    return session

session = loop.run_until_complete(start())
# A drain scheduled on the stopped loop is dropped unrun by close(): later events try again.
scheduled = len(loop.drains)
mock.push(b"<Idle|MPos:9.000,0.000,0.000|FS:0,0>\\r\\n")
wait_until(lambda: len(loop.drains) > scheduled, "a drain scheduled on the stopped loop")
loop.close()
for i in range(1, 4):
    mock.push(b"<Idle|MPos:%d.000,0.000,0.000|FS:0,0>\\r\\n" % i)
wait_until(lambda: logged_lines() >= 3, "a warning for each report")
print(len(events))
"""
    path = tmp_path / "closed.py"
    path.write_text(script)
    result = run_python(f"import runpy, sys; sys.argv = ['x', {str(log)!r}]; runpy.run_path({str(path)!r})",
                        env={"EMBERLINK_LOG": None})
    assert result.returncode == 0, result.stderr
    warnings = read_log(log)
    assert warnings == ["failed to schedule session event state_changed: RuntimeError: Event loop is closed"] * 3


def test_the_connecting_loop_replaces_a_closed_one_but_not_an_open_one(rig):
    """A session reused across asyncio.run calls: events follow the loop that connects next."""
    session = rig.session()

    async def connect_and_disconnect():
        rig.controller.start()
        await session.connect()
        await rig.events.wait_connection("CONNECTED")
        await session.disconnect()
        await rig.events.wait_connection("DISCONNECTED")
        await rig.controller.stop()
        return threading.get_ident()

    def connect_in_another_thread():
        return asyncio.run(connect_and_disconnect())

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        first_thread = pool.submit(connect_in_another_thread).result(30)
    rig.events.items.clear()
    # The first loop is closed now: this one takes over.
    loop_thread = asyncio.run(connect_and_disconnect())
    assert loop_thread != first_thread
    statuses = rig.events.named("connection_status_changed")
    assert ("CONNECTED", None) in statuses and statuses[-1] == ("DISCONNECTED", None)
    assert {thread for _, _, thread in rig.events.items} == {loop_thread}

    # While the captured loop is open, a connect from another loop leaves the events with it.
    async def connect_from_elsewhere():
        await session.connect()
        await rig.events.wait_connection("CONNECTED")

    async def main_loop():
        rig.controller.start()
        await session.connect()
        await rig.events.wait_connection("CONNECTED")
        rig.events.items.clear()
        await asyncio.to_thread(asyncio.run, connect_from_elsewhere())
        await session.disconnect()
        await rig.events.wait_connection("DISCONNECTED")
        await rig.controller.stop()
        return threading.get_ident()

    main_thread = asyncio.run(main_loop())
    assert {thread for _, _, thread in rig.events.items} == {main_thread}
