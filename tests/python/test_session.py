"""GrblSession: construction from mappings, properties, the class shape, and commands."""
import asyncio
import re
import time
import warnings

import pytest

from conftest import FAST, POWER_UP_MODES, EventLog
from emberlink import grbl

GrblSession = grbl.GrblSession
TRANSPORT_KEYS = {"host", "tcp_port", "port", "baudrate"}
REQUIRED = "config with a 'port' (serial) or 'host' (telnet) is required"


class DictSubclass(dict):
    pass


# --- construction --------------------------------------------------------------------------


def test_config_is_required():
    with pytest.raises(RuntimeError, match=f"^{re.escape(REQUIRED)}$"):
        GrblSession(None)


@pytest.mark.parametrize(
    "config, uri",
    [
        ({"host": "192.168.1.5"}, "tcp://192.168.1.5:23"),
        ({"host": "10.0.0.2", "tcp_port": 65535}, "tcp://10.0.0.2:65535"),  # out of range: test_command_integrity
        ({"host": "10.0.0.2", "tcp_port": 1}, "tcp://10.0.0.2:1"),
        ({"host": "10.0.0.2", "port": 5, "baudrate": "never read"}, "tcp://10.0.0.2:23"),
        ({"port": "/dev/ttyUSB0"}, "serial:///dev/ttyUSB0"),
        ({"port": "/dev/ttyUSB0", "baudrate": 2**32 - 1}, "serial:///dev/ttyUSB0"),
        ({}, "serial://"),
        (DictSubclass(port="/dev/x", unknown_key=object()), "serial:///dev/x"),
    ],
)
def test_transport_selection(config, uri):
    session = GrblSession(config)
    assert session.resource_uri == uri
    assert repr(session) == f'GrblSession(resource_uri=Some("{uri}"), job_running=false)'


def test_repr_escapes_the_uri():
    session = GrblSession({"port": 'a"b\\c\n\x01'})
    assert repr(session) == r'GrblSession(resource_uri=Some("serial://a\"b\\c\n\u{1}"), job_running=false)'


@pytest.mark.parametrize(
    "port, shown",
    [
        ("\t\r\x00\x7f", r"\t\r\0\u{7f}"),
        ("x\x85y", r"x\u{85}y"),  # a control character beyond ASCII
        ("a\u200bb", r"a\u{200b}b"),  # invisible
        ("é—ü'", "é—ü'"),  # printable text is shown as it is
    ],
)
def test_repr_quotes_the_uri_like_a_device_error_title(port, shown):
    assert repr(GrblSession({"port": port})) == f'GrblSession(resource_uri=Some("serial://{shown}"), job_running=false)'
    assert repr(grbl.types.DeviceError(1, port, "")) == f'DeviceError(code=1, title="{shown}")'


@pytest.mark.parametrize(
    "config, dialect, error, text",
    [
        ("port", None, TypeError, "argument 'config'"),
        ({}, ["laser_off"], TypeError, "argument 'dialect'"),
        ({"host": 5}, None, TypeError, "host"),
        ({"host": "h", "tcp_port": "23"}, None, TypeError, "tcp_port"),
        ({"port": b"/dev/x"}, None, TypeError, "port"),
        ({"baudrate": 1.5}, None, TypeError, "baudrate"),
        ({"command_timeout": "5"}, None, TypeError, "command_timeout"),
        ({"poll_status_while_running": 1}, None, TypeError, "poll_status_while_running"),
        ({"deadlock_detection": None}, None, TypeError, "deadlock_detection"),
        ({"rx_buffer_size_override": 1.0}, None, TypeError, "rx_buffer_size_override"),
        ({"unanswered_poll_limit": 2.5}, None, TypeError, "unanswered_poll_limit"),
        ({"rx_buffer_size_override": 2**70}, None, OverflowError, "argument 'rx_buffer_size_override'"),
        # A count past 32 bits is refused, not cut to its low bits (2**32 would become 0).
        ({"unanswered_poll_limit": 2**32}, None, OverflowError, "argument 'unanswered_poll_limit'"),
        ({"poll_response_attempts": 2**33 + 1}, None, OverflowError, "argument 'poll_response_attempts'"),
        ({"host": "h", "tcp_port": True}, None, TypeError, "argument 'tcp_port'"),
        ({"port": "/dev/x", "baudrate": True}, None, TypeError, "argument 'baudrate'"),
        ({}, {"safety_off_commands": "M5"}, TypeError, "^Can't extract `str` to `Vec`$"),
        ({}, {"safety_off_commands": ["M5", 3]}, TypeError, "safety_off_commands"),
        ({}, {"safety_off_commands": 5}, TypeError, "Sequence"),
        ({}, {5: "M5"}, TypeError, "argument"),
    ],
)
def test_bad_mappings_are_refused(config, dialect, error, text):
    with pytest.raises(error, match=text):
        GrblSession(config, dialect)
    if not (isinstance(config, dict) and TRANSPORT_KEYS & config.keys()):
        # The same conversions apply to a mock session, which reads no transport keys.
        with pytest.raises(error, match=text):
            GrblSession.with_transport(grbl.MockTransport(), config, dialect)


@pytest.mark.parametrize(
    "config, dialect",
    [
        ({"command_timeout": True, "stall_timeout_min": 3, "safety_shutdown_delay": 0.5}, None),
        ({"unanswered_poll_limit": -4, "poll_response_attempts": 2**32 - 1}, None),
        ({"poll_status_while_running": True, "deadlock_detection": False}, None),
        ({}, {"laser_off": 5, "home_all": "$H", "not_a_template": "x"}),
        ({}, {"safety_off_commands": ("M5", "M9")}),
        ({}, DictSubclass(safety_off_commands=["M5"])),
    ],
)
def test_good_mappings_are_accepted(config, dialect):
    GrblSession(config, dialect)
    GrblSession.with_transport(grbl.MockTransport(), config, dialect)


@pytest.mark.parametrize(
    "config, size",
    [({}, 127), ({"cached_rx_buffer_size": 0}, 127), ({"cached_rx_buffer_size": 256}, 256),
     ({"rx_buffer_size_override": 256}, 127)],  # the override waits for connect
)
def test_receive_buffer_size_before_connect(config, size):
    assert GrblSession.with_transport(grbl.MockTransport(), config).rx_buffer_size == size


def test_mock_session_properties_and_class_shape():
    session = GrblSession.with_transport(grbl.MockTransport())
    assert session.job_running is False
    assert session.resource_uri is None
    assert session.pending_commands == []
    assert session.buffer_count == 0
    assert session.state == grbl.types.DeviceState()
    assert session.state is not session.state  # a fresh copy each time
    assert repr(session) == "GrblSession(resource_uri=None, job_running=false)"
    for name in ("state", "job_running", "pending_commands", "resource_uri", "buffer_count", "rx_buffer_size"):
        with pytest.raises(AttributeError):
            setattr(session, name, None)
    with pytest.raises(AttributeError):
        session.anything = 1
    with pytest.raises(TypeError):
        type("Sub", (GrblSession,), {})
    assert GrblSession.__module__ == "emberlink.grbl"
    assert GrblSession.__text_signature__ == "(config, dialect=None, event_callback=None)"
    assert GrblSession.with_transport.__text_signature__ == "(transport, config=None, dialect=None, event_callback=None)"
    assert GrblSession.with_transport.__doc__.endswith("Build a session around a [`MockTransport`] (for tests).")
    assert GrblSession.execute_command.__text_signature__ == "($self, command)"
    assert GrblSession.execute_interactive_command.__text_signature__ == "($self, command)"
    assert GrblSession.connect.__doc__ == "Open the connection and start the background tasks."
    assert GrblSession.disconnect.__doc__ == "Stop all background tasks and close the transport."
    assert GrblSession.state.__doc__ == "Current snapshot of the device state."
    assert GrblSession.pending_commands.__doc__ == "Commands awaiting their 'ok' acknowledgement."
    assert "event_callback(name, payload)" in GrblSession.__doc__


def test_with_transport_needs_a_mock_transport():
    with pytest.raises(TypeError, match="argument 'transport'"):
        GrblSession.with_transport(object())
    with pytest.raises(TypeError, match="argument 'config'"):
        GrblSession.with_transport(grbl.MockTransport(), [])


def test_update_dialect():
    session = GrblSession.with_transport(grbl.MockTransport())
    assert session.update_dialect({"home_all": "$H"}) is None
    assert session.update_dialect(dialect={"safety_off_commands": ["M5", "M9"]}) is None
    with pytest.raises(TypeError, match="argument 'dialect'"):
        session.update_dialect(None)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        session.update_dialect({"safety_off_commands": "M5"})


# --- commands ------------------------------------------------------------------------------


def test_queued_and_interactive_commands(rig):
    async def body():
        session = await rig.connect()
        rig.mock.clear_sent()
        assert await session.execute_command("G0 X1") == ["ok"]
        assert await session.execute_command(command="G0 X2") == ["ok"]
        assert b"G0 X1\n" in rig.mock.sent() and b"G0 X2\n" in rig.mock.sent()
        assert await session.execute_interactive_command("$G") == ["[GC:G0 G54 G17]", "ok"]
        assert session.pending_commands == [] and session.buffer_count == 0
        # Awaited together, queued commands are written and answered in call order.
        results = await asyncio.gather(*(session.execute_command(f"G1 X{i}") for i in range(3)))
        assert results == [["ok"]] * 3
        written = [line for line in rig.script.lines if line.startswith("G1 X")]
        assert written == ["G1 X0", "G1 X1", "G1 X2"]
        with pytest.raises(TypeError, match="argument 'command'"):
            session.execute_command(5)
        with pytest.raises(TypeError):
            session.execute_interactive_command()

    rig.run(body)


def test_commands_issued_one_after_another_are_written_in_that_order(rig):
    # The futures' operations start on either of two workers in any order; the queue order must
    # still be the order of the calls, or motion commands would run out of order.
    async def body():
        session = await rig.connect({"command_timeout": 10.0})
        futures = [session.execute_command(f"G1 X{i}") for i in range(12)]
        assert await asyncio.gather(*futures) == [["ok"]] * 12
        return [line for line in rig.script.lines if line.startswith("G1 X")]

    assert rig.run(body) == [f"G1 X{i}" for i in range(12)]


def test_a_command_issued_without_a_running_loop_is_never_written(rig):
    async def body():
        session = await rig.connect()
        rig.mock.clear_sent()
        with pytest.raises(RuntimeError):
            await asyncio.to_thread(session.execute_command, "G0 X9")
        assert await session.execute_command("G0 X1") == ["ok"]
        return [chunk for chunk in rig.mock.sent() if chunk.startswith(b"G0")]

    assert rig.run(body) == [b"G0 X1\n"]


def test_error_answer_is_a_result_and_silence_a_timeout(rig):
    rig.script.answers.update({"G99": b"error:20\r\n", "G4 P9": None})

    async def body():
        session = await rig.connect({"command_timeout": True})  # True counts as 1.0 s
        assert await session.execute_interactive_command("G99") == ["error:20"]
        for method in (session.execute_command, session.execute_interactive_command):
            start = time.monotonic()
            with pytest.raises(TimeoutError, match="^operation timed out$"):
                await method("G4 P9")
            assert 0.8 < time.monotonic() - start < 10

    rig.run(body)


def test_unopenable_port_reports_errors_and_disconnects(rig):
    async def body():
        session = GrblSession({"port": "", "reconnect_delay": 0.05}, None, rig.events)
        await session.connect()
        await rig.events.wait_connection("SLEEPING")
        with pytest.raises(ConnectionError, match="^Serial transport not connected$"):
            await session.execute_interactive_command("$G")
        await session.disconnect()
        return [p for p in rig.events.named("connection_status_changed")]

    statuses = rig.run(body)
    assert statuses[0][0] == "ERROR" and isinstance(statuses[0][1], str) and statuses[0][1]
    assert statuses[-1] == ("DISCONNECTED", None)


def test_telnet_session_over_loopback_tcp(emulators):
    events = EventLog()
    controller = emulators("--instant", tcp=True)
    port = controller.config["tcp_port"]

    async def body():
        session = GrblSession(dict(FAST, **controller.config), None, events)
        assert session.resource_uri == f"tcp://127.0.0.1:{port}"
        try:
            await session.connect()
            await events.wait_connection("CONNECTED")
            assert await session.execute_interactive_command("$G") == [POWER_UP_MODES, "ok"]
            assert await session.execute_command("G0 X5") == ["ok"]
        finally:
            await session.disconnect()

    asyncio.run(asyncio.wait_for(body(), 30))
    received = controller.received()
    assert "G0 X5" in received
    assert received.count("$I") == 1  # one connection: each one starts with its build-info query
    assert events.named("config_changed") == [("rx_buffer_size", 128)]


def test_wait_connected_resolves_once_the_handshake_is_done(emulated):
    async def body():
        session = emulated.session()
        await session.connect()
        assert await session.wait_connected(10) is None
        statuses = [p[0] for p in emulated.events.named("connection_status_changed")]
        # Resolved on the report of a link that is up, and again at once while it stays up.
        assert statuses[-1] == "CONNECTED"
        assert await session.wait_connected(0) is None
        return await session.execute_interactive_command("$G")

    assert emulated.run(body) == [POWER_UP_MODES, "ok"]


@pytest.mark.parametrize(
    "config, message",
    [
        # The link cannot open: the time-out says why.
        ({"port": "/nonexistent/emberlink-tty", "reconnect_delay": 0.05}, r"^not connected within 0\.3s: .+"),
        # connect() was never called: the time-out says how the link stands.
        (None, r"^not connected within 0\.3s \(the link is UNKNOWN\)$"),
    ],
)
def test_wait_connected_times_out_with_the_last_connection_error(rig, config, message):
    async def body():
        session = GrblSession(config or {"port": "/nonexistent/emberlink-tty"}, None, rig.events)
        if config is not None:
            await session.connect()
        try:
            with pytest.raises(TimeoutError, match=message):
                await session.wait_connected(0.3)
        finally:
            await session.disconnect()

    rig.run(body)


def test_async_with_connects_and_disconnects_also_when_the_body_raises(emulated):
    async def body():
        session = emulated.session()
        async with session as entered:
            assert entered is session
            await session.wait_connected(10)
            assert (await session.execute_interactive_command("$G"))[-1] == "ok"
        assert emulated.events.named("connection_status_changed")[-1] == ("DISCONNECTED", None)
        with pytest.raises(LookupError, match="from the body"):
            async with session:
                await session.wait_connected(10)
                raise LookupError("from the body")
        return [p[0] for p in emulated.events.named("connection_status_changed")]

    statuses = emulated.run(body)
    assert statuses.count("CONNECTED") == 2 and statuses[-1] == "DISCONNECTED"


@pytest.mark.parametrize(
    "config, dialect, warning",
    [
        ({"comand_timeout": 5}, None, "unknown configuration key `comand_timeout`, ignored; did you mean `command_timeout`?"),
        ({"host": "127.0.0.1", "tcpport": 2323}, None, "unknown configuration key `tcpport`, ignored; did you mean `tcp_port`?"),
        ({7: 1}, None, "unknown configuration key `7`, ignored; did you mean `host`?"),
        ({}, {"home_al": "$H"}, "unknown dialect key `home_al`, ignored; did you mean `home_all`?"),
        ({}, {"safety_off": ["M5"]}, "unknown dialect key `safety_off`, ignored; did you mean `safety_off_commands`?"),
    ],
)
def test_unknown_keys_warn_naming_the_closest_known_key(config, dialect, warning):
    with pytest.warns(UserWarning) as caught:
        session = GrblSession(config, dialect)
    assert [str(w.message) for w in caught] == [warning]
    assert caught[0].filename == __file__  # reported at the caller's line
    with pytest.warns(UserWarning, match="did you mean"):
        GrblSession.with_transport(grbl.MockTransport(), config, dialect)
    if dialect is not None:
        with pytest.warns(UserWarning, match="did you mean"):
            session.update_dialect(dialect)


def test_known_keys_and_warnings_turned_into_errors():
    config = {key: value for key, value in [("port", "/dev/null"), ("baudrate", 9600), ("command_timeout", 1.0),
                                            ("poll_status_while_running", True), ("cached_rx_buffer_size", 256)]}
    dialect = {"home_all": "$H", "emergency_stop": "M112", "safety_off_commands": ["M5"], "laser_off": 5}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        GrblSession(config, dialect)  # every key known: no warning
        with pytest.raises(UserWarning, match="comand_timeout"):
            GrblSession({"comand_timeout": 1})
