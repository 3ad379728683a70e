"""Command integrity seen from Python: refused command texts, answers that belong to their command."""
import asyncio
import time

import pytest

from conftest import FAST, IDLE, WELCOME, TcpController
from emberlink import grbl


# --- command texts -------------------------------------------------------------------------

REFUSED = [
    ("G0 X1\nG4 P0.3", "line feed"),
    ("G0 X1\x18", "soft reset"),
    ("G1 X5 F100 !", "feed hold"),
    ("G0 X1 ?", "status report"),
    ("~", "cycle start"),
    ("G0 (\u00d1)", "non-ASCII"),
    ("G0 X1\x07", "control byte 0x07"),
    ("G0 X1\r\n\r\n", "carriage return at position 5"),
]


@pytest.mark.parametrize("method", ["execute_command", "execute_interactive_command"])
def test_a_command_that_is_not_one_plain_line_is_refused_and_nothing_is_sent(rig, method):
    async def body():
        session = await rig.connect()
        call = getattr(session, method)
        sent_before = len(rig.mock.sent())
        for text, reason in REFUSED:
            with pytest.raises(ValueError, match="argument 'command'") as refused:
                call(text)
            assert reason in str(refused.value)
            assert "hold, cancel, run_raw" in str(refused.value)
        # Only status polls went out meanwhile.
        assert all(chunk == b"?" for chunk in rig.mock.sent()[sent_before:])
        # One trailing terminator is the caller's own and is dropped: one line, one answer.
        for text in ("G0 X1\n", "G0 X2\r", "G0 X3\r\n"):
            assert await call(text) == ["ok"]
        assert [line for line in rig.script.lines if line.startswith("G0 X")] == ["G0 X1", "G0 X2", "G0 X3"]
        assert "" not in rig.script.lines[rig.script.lines.index("G0 X1"):]

    rig.run(body)


# --- configuration values that cannot be a port or a speed -----------------------------------


@pytest.mark.parametrize(
    "config, key",
    [
        ({"host": "127.0.0.1", "tcp_port": 70000}, "tcp_port"),  # would open 4464
        ({"host": "127.0.0.1", "tcp_port": 65559}, "tcp_port"),  # would open 23
        ({"host": "127.0.0.1", "tcp_port": 0}, "tcp_port"),
        ({"host": "127.0.0.1", "tcp_port": -1}, "tcp_port"),
        ({"host": "127.0.0.1", "tcp_port": 2**70}, "tcp_port"),
        ({"port": "/dev/ttyUSB0", "baudrate": 2**40 + 9600}, "baudrate"),  # would run at 9600
        ({"port": "/dev/ttyUSB0", "baudrate": 0}, "baudrate"),
        ({"port": "/dev/ttyUSB0", "baudrate": -115200}, "baudrate"),
    ],
)
def test_a_port_or_baud_rate_out_of_range_is_refused_at_construction(config, key):
    with pytest.raises(ValueError, match=f"'{key}'"):
        grbl.GrblSession(config)


def test_the_widest_ports_and_rates_are_taken_as_given():
    assert grbl.GrblSession({"host": "127.0.0.1", "tcp_port": 65535}).resource_uri == "tcp://127.0.0.1:65535"
    assert grbl.GrblSession({"host": "127.0.0.1", "tcp_port": 1}).resource_uri == "tcp://127.0.0.1:1"
    assert grbl.GrblSession({"port": "/dev/x", "baudrate": 250000}).resource_uri == "serial:///dev/x"


# --- every command gets its own answer or a clear error, promptly ----------------------------

PARSER_LINES = ["[GC:G0 G54 G17]", "ok"]


class PushingTcpController(TcpController):
    """The scripted TCP controller, able to send late answers or a banner of its own accord."""

    def __init__(self, script=None):
        super().__init__(script)
        self.writers = []

    async def _client(self, reader, writer):
        self.writers.append(writer)
        await super()._client(reader, writer)

    async def push(self, data):
        writer = self.writers[-1]
        writer.write(data)
        await writer.drain()


async def connect_over(rig, link, config=None):
    """A connected session over the mock ("mock") or a fresh loopback TCP controller ("tcp")."""
    merged = dict(FAST)
    merged.update(config or {})
    if link == "mock":
        session = await rig.connect(merged)

        async def push(data):
            rig.mock.push(data)

        return session, rig.script, push
    controller = PushingTcpController()
    await controller.start()
    merged.update({"host": "127.0.0.1", "tcp_port": controller.port})
    session = grbl.GrblSession(merged, None, rig.events)
    rig._sessions.append(session)
    await session.connect()
    await rig.events.wait_connection("CONNECTED")
    rig.cleanups = getattr(rig, "cleanups", []) + [controller.stop]
    return session, controller.script, controller.push


def run_with(rig, body):
    async def wrapped():
        try:
            await body()
        finally:
            for cleanup in getattr(rig, "cleanups", []):
                await cleanup()

    rig.run(wrapped)


@pytest.mark.parametrize("link", ["mock", "tcp"])
def test_a_late_answer_never_reaches_the_next_command(rig, link):
    async def body():
        session, script, push = await connect_over(rig, link, {"command_timeout": 1.0})
        script.answers["G4 P3"] = None  # dwelling past its caller's time-out
        with pytest.raises(TimeoutError):
            await session.execute_command("G4 P3")
        follow_up = asyncio.ensure_future(session.execute_interactive_command("$G"))
        await asyncio.sleep(0.2)  # the follow-up waits for the dwell's answer; nothing is written
        assert "$G" not in script.lines
        await push(b"ok\r\n")  # the dwell ends
        assert await follow_up == PARSER_LINES
        assert session.pending_commands == []

    run_with(rig, body)


@pytest.mark.parametrize("link", ["mock", "tcp"])
def test_one_lost_answer_does_not_break_the_session(rig, link):
    async def body():
        session, script, _ = await connect_over(rig, link, {"command_timeout": 0.5})
        script.answers["G0 X9"] = None  # its answer is lost on the wire
        with pytest.raises(TimeoutError):
            await session.execute_interactive_command("G0 X9")
        for _ in range(3):
            assert await session.execute_interactive_command("$G") == PARSER_LINES
        assert await session.execute_command("$G") == PARSER_LINES
        assert "G4 P0.01" in script.lines

    run_with(rig, body)


@pytest.mark.parametrize("link", ["mock", "tcp"])
def test_a_controller_reset_fails_the_waiting_command_at_once(rig, link):
    async def body():
        session, script, push = await connect_over(rig, link, {"command_timeout": 60.0})
        script.answers["G4 P9"] = None
        for method in (session.execute_command, session.execute_interactive_command):
            waiting = asyncio.ensure_future(method("G4 P9"))
            while script.lines.count("G4 P9") < (1 if method == session.execute_command else 2):
                await asyncio.sleep(0.005)
            start = time.monotonic()
            await push(WELCOME)
            with pytest.raises(ConnectionError, match="controller reset"):
                await waiting
            assert time.monotonic() - start < 10  # not the command's 60 s time-out
            assert session.pending_commands == []
        assert await session.execute_interactive_command("$G") == PARSER_LINES

    run_with(rig, body)


def test_disconnect_ends_every_waiting_command_promptly(rig):
    async def body():
        session = await rig.connect({"command_timeout": 1e9})
        rig.script.answers["G4 P9"] = None
        in_flight = asyncio.ensure_future(session.execute_command("G4 P9"))
        await rig.wait_sent(lambda sent: b"G4 P9\n" in sent)
        queued = asyncio.ensure_future(session.execute_command("G0 X1"))
        exclusive = asyncio.ensure_future(session.execute_interactive_command("$G"))
        await asyncio.sleep(0.05)
        await session.disconnect()
        for waiting in (in_flight, queued, exclusive):
            with pytest.raises(ConnectionError):
                await asyncio.wait_for(waiting, 5)
        assert b"G0 X1\n" not in rig.mock.sent()

    rig.run(body)


@pytest.mark.parametrize("link", ["mock", "tcp"])
def test_a_device_that_falls_silent_is_reported_and_reconnected(rig, link):
    async def body():
        _, script, _ = await connect_over(rig, link, {"handshake_timeout": 0.5})
        before = len(rig.events.named("connection_status_changed"))
        script.status = None  # status queries go unanswered, and nothing else comes
        await rig.events.wait_for(
            lambda log: ("ERROR", "No response from device") in log.named("connection_status_changed")[before:]
        )
        await rig.events.wait_for(lambda log: ("SLEEPING", None) in log.named("connection_status_changed")[before:])
        script.status = IDLE
        await rig.events.wait_for(
            lambda log: log.named("connection_status_changed")[before:].count(("CONNECTED", None)) >= 1
        )

    run_with(rig, body)


def test_an_alarm_shows_as_alarm_in_the_same_event(rig):
    async def body():
        await rig.connect()
        rig.mock.push(b"ALARM:1\r\n")
        await rig.events.wait_for(lambda log: any(p.error is not None for p in log.named("state_changed")))
        first = next(p for p in rig.events.named("state_changed") if p.error is not None)
        assert first.status == grbl.types.DeviceStatus.ALARM
        assert first.error.code == 1

    rig.run(body)


def test_receive_buffer_sizes_no_controller_has_are_ignored(rig):
    async def body():
        session = await rig.connect()
        size = session.rx_buffer_size
        rig.mock.push(b"[OPT:V,15,8]\r\n<Idle|MPos:0.000,0.000,0.000|Bf:15,4|FS:0,0>\r\n")
        rig.mock.push(b"[MSG:after]\r\n")
        await asyncio.sleep(0.1)
        assert session.rx_buffer_size == size
        assert ("rx_buffer_size", 8) not in rig.events.named("config_changed")

    rig.run(body)


def test_a_queued_command_whose_write_fails_says_so_at_once(rig):
    async def body():
        session = await rig.connect({"command_timeout": 30.0})
        rig.mock.set_write_error("cable pulled")
        started = asyncio.get_running_loop().time()
        with pytest.raises(ConnectionError, match="cable pulled"):
            await session.execute_command("G0 X1")
        # Not after command_timeout: the bound only catches a hang.
        return asyncio.get_running_loop().time() - started

    assert rig.run(body, timeout=60.0) < 20.0
