import pytest

from emberlink import grbl
MockTransport = grbl.MockTransport

CLASS_DOC = (
    "An in-memory byte transport for tests.\n\n"
    "Feed bytes to the session with `push()` (as if the device had\n"
    "sent them), inspect everything the session sent with `sent()`,\n"
    "and simulate link state with `set_connected()` /\n"
    "`set_write_error()`."
)


def test_class_identity_and_registration():
    assert MockTransport.__module__ == "emberlink.grbl"
    assert MockTransport.__qualname__ == "MockTransport"
    assert "MockTransport" in grbl.__all__
    assert grbl.__all__.count("MockTransport") == 1
    assert MockTransport.__doc__ == CLASS_DOC
    assert MockTransport.__text_signature__ == "()"
    assert repr(MockTransport()) == "MockTransport()"


def test_class_is_final_without_instance_dict():
    with pytest.raises(TypeError):
        type("Sub", (MockTransport,), {})
    m = MockTransport()
    with pytest.raises(AttributeError):
        m.extra = 1
    assert not hasattr(m, "__dict__")


@pytest.mark.parametrize(
    "method, signature, doc",
    [
        ("push", "($self, data)", "Deliver bytes to the session as if the device sent them."),
        ("sent", "($self)", "All bytes written to the device so far."),
        (
            "take_new_sent",
            "($self)",
            "Writes recorded since the previous call (or the last\n"
            "`clear_sent`): a monotonic cursor, so clearing the log never\n"
            "skips or replays chunks.  This is what device emulators\n"
            "should consume.",
        ),
        ("clear_sent", "($self)", "Clear the recorded sent bytes."),
        ("set_connected", "($self, connected)", "Simulate connect/disconnect of the physical link."),
        (
            "set_write_error",
            "($self, message)",
            "Fail subsequent writes with this message (and mark the link\n"
            "down), simulating an unplugged cable.",
        ),
    ],
)
def test_method_docs(method, signature, doc):
    fn = getattr(MockTransport, method)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


def test_fresh_state_and_log_operations():
    m = MockTransport()
    assert m.sent() == []
    assert m.take_new_sent() == []
    assert m.clear_sent() is None
    assert m.sent() == []


def test_push_without_session_is_dropped_silently():
    m = MockTransport()
    assert m.push(b"ok\r\n") is None
    assert m.push(bytearray(b"ok\n")) is None
    assert m.push(data=[111, 107, 10]) is None
    assert m.sent() == []


def test_link_state_setters():
    m = MockTransport()
    assert m.set_connected(True) is None
    assert m.set_connected(connected=False) is None
    assert m.set_write_error("unplugged") is None
    assert m.set_write_error(message=None) is None


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda m: m.push("ok\n"), "data"),
        (lambda m: m.push(3), "data"),
        (lambda m: m.set_connected(1), "connected"),
        (lambda m: m.set_connected("yes"), "connected"),
        (lambda m: m.set_connected(None), "connected"),
        (lambda m: m.set_write_error(b"x"), "message"),
        (lambda m: m.set_write_error(5), "message"),
    ],
)
def test_wrong_argument_types_name_the_parameter(call, name):
    with pytest.raises(TypeError) as info:
        call(MockTransport())
    assert str(info.value).startswith(f"argument '{name}': ")


def test_byte_values_out_of_range_are_refused():
    with pytest.raises(OverflowError):
        MockTransport().push([256])


def test_interpreter_argument_errors():
    m = MockTransport()
    with pytest.raises(TypeError):
        m.push()
    with pytest.raises(TypeError):
        m.push(b"x", b"y")
    with pytest.raises(TypeError):
        m.push(payload=b"x")
    with pytest.raises(TypeError):
        m.sent(1)
    with pytest.raises(TypeError):
        MockTransport(1)


def test_instances_are_independent():
    a, b = MockTransport(), MockTransport()
    a.set_connected(True)
    a.push(b"x")
    assert a.sent() == b.sent() == []


def test_a_session_over_the_mock(rig):
    """The mock's face towards a session: writes, a failing link, and bytes pushed in."""

    async def body():
        rig.mock.push(b"ALARM:1\r\n")  # nobody holds the link yet: lost
        session = await rig.connect({"status_poll_interval": 60})  # no poll between the steps below
        assert rig.mock.sent()[0] == b"?"  # the handshake's first write, recorded as its own item
        assert session.state.error is None

        rig.mock.push(b"ALARM:1\r\n")
        await rig.events.wait_for(lambda log: any(p.error is not None for p in log.named("state_changed")))

        rig.mock.set_write_error("x")
        before = rig.mock.sent()
        with pytest.raises(ConnectionError, match="^x$"):
            await session.execute_interactive_command("$G")
        assert rig.mock.sent() == before
        # The failed write took the link down.
        with pytest.raises(ConnectionError, match="^Serial transport not connected$"):
            await session.execute_interactive_command("$G")
        rig.mock.set_write_error(None)
        rig.mock.set_connected(True)
        assert await session.execute_command("G0 X5") == ["ok"]
        assert rig.mock.sent()[len(before):] == [b"G0 X5\n"]

    rig.run(body)
