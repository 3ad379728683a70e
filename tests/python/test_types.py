"""DeviceStatus, DeviceError and DeviceState as Python sees them."""
import math

import pytest

import emberlink

types = emberlink.grbl.types
DeviceStatus, DeviceError, DeviceState = types.DeviceStatus, types.DeviceError, types.DeviceState

NAMES = ["UNKNOWN", "IDLE", "RUN", "HOLD", "JOG", "ALARM", "DOOR", "CHECK", "HOME", "SLEEP", "TOOL", "QUEUE",
         "LOCK", "UNLOCK", "CYCLE", "TEST"]


def test_status_members_in_order_with_values_and_names():
    members = [name for name in vars(DeviceStatus) if name.isupper()]
    assert members == NAMES
    for value, name in enumerate(NAMES):
        member = getattr(DeviceStatus, name)
        assert int(member) == value
        assert member.name == name
        assert repr(member) == f"DeviceStatus.{name}"
    assert DeviceStatus.__doc__ == "Machine state as reported in Grbl status reports."


def test_status_members_are_singletons():
    s = DeviceState()
    assert s.status is DeviceStatus.UNKNOWN
    s.status = DeviceStatus.IDLE
    assert s.status is DeviceStatus.IDLE
    assert s.status is s.status


def test_status_comparisons():
    assert DeviceStatus.ALARM == 5
    assert DeviceStatus.ALARM != 4
    assert not (DeviceStatus.ALARM == "ALARM")
    assert DeviceStatus.ALARM != "ALARM"
    assert DeviceStatus.RUN == DeviceStatus.RUN
    assert DeviceStatus.RUN != DeviceStatus.HOLD
    assert not (DeviceStatus.IDLE == 2 ** 80)
    with pytest.raises(TypeError):
        DeviceStatus.RUN < DeviceStatus.HOLD
    # Hashable as its integer value, with which it compares equal: usable as a dict key.
    assert {DeviceStatus.IDLE: "idle", DeviceStatus.RUN: "run"}[DeviceStatus.RUN] == "run"
    assert hash(DeviceStatus.ALARM) == hash(5) and {DeviceStatus.ALARM} == {5}
    with pytest.raises(AttributeError):
        DeviceStatus.IDLE.name = "x"
    with pytest.raises(TypeError):
        DeviceStatus.NEW = 1


def test_error_construction_properties_and_repr():
    e = DeviceError(9, "t", "d")
    assert (e.code, e.title, e.description) == (9, "t", "d")
    assert DeviceError.__text_signature__ == "(code, title, description)"
    assert DeviceError(code=1, title="a", description="b") == DeviceError(1, "a", "b")
    assert DeviceError(1, "a", "b") != DeviceError(1, "a", "c")
    assert (DeviceError(1, "a", "b") == 1) is False
    assert repr(DeviceError(1, 'a"b', "hidden")) == 'DeviceError(code=1, title="a\\"b")'
    assert repr(DeviceError(-3, "x\\y\n\t\0\x01", "")) == 'DeviceError(code=-3, title="x\\\\y\\n\\t\\0\\u{1}")'
    assert repr(DeviceError(0, "Homing Fail — Dual Axis", "")) == 'DeviceError(code=0, title="Homing Fail — Dual Axis")'
    with pytest.raises(TypeError):
        hash(e)


@pytest.mark.parametrize(
    "args, exc, arg",
    [
        ((2 ** 31, "t", "d"), OverflowError, None),
        ((-(2 ** 31) - 1, "t", "d"), OverflowError, None),
        (("1", "t", "d"), TypeError, "code"),
        ((1.0, "t", "d"), TypeError, "code"),
        ((1, b"t", "d"), TypeError, "title"),
        ((1, "t", None), TypeError, "description"),
    ],
)
def test_error_argument_errors(args, exc, arg):
    with pytest.raises(exc) as info:
        DeviceError(*args)
    if arg:
        assert str(info.value).startswith(f"argument '{arg}': ")


REPORT_EXTRAS = ["sub_state", "feed_override", "rapid_override", "spindle_override", "pins", "accessories", "tool",
                 "tool_length_reference"]


def test_state_defaults():
    s = DeviceState()
    assert s.status is DeviceStatus.UNKNOWN
    assert s.error is None
    assert s.machine_pos == [None, None, None]
    assert s.work_pos == [None, None, None]
    assert s.wco == [0.0, 0.0, 0.0]
    assert (s.feed_rate, s.spindle_speed, s.buffer_available, s.buffer_rx_available) == (None,) * 4
    assert [getattr(s, p) for p in REPORT_EXTRAS] == [None] * len(REPORT_EXTRAS)
    assert repr(s) == "DeviceState(status=Unknown, feed_rate=None)"
    assert DeviceState.__text_signature__ == "()"
    with pytest.raises(TypeError):
        DeviceState(1)


def test_state_repr_with_feed():
    s = DeviceState()
    s.status = DeviceStatus.IDLE
    s.feed_rate = 1500
    assert repr(s) == "DeviceState(status=Idle, feed_rate=Some(1500))"


def test_state_equality_is_field_by_field_with_ieee_floats():
    a, b = DeviceState(), DeviceState()
    assert a == b and not (a != b)
    a.machine_pos = [float("nan"), 0.0, 0.0]
    assert not (a == a)
    b.machine_pos = [0.0, -0.0]
    c = DeviceState()
    c.machine_pos = [-0.0, 0.0]
    assert b == c
    c.machine_pos = [-0.0, 0.0, None]
    assert b != c
    d, e = DeviceState(), DeviceState()
    d.error = DeviceError(1, "a", "b")
    assert d != e
    e.error = DeviceError(1, "a", "b")
    assert d == e
    assert (DeviceState() == 0) is False
    with pytest.raises(TypeError):
        hash(d)
    with pytest.raises(TypeError):
        DeviceState() < DeviceState()


def test_state_getters_return_copies():
    s = DeviceState()
    s.machine_pos.append(1.0)
    assert s.machine_pos == [None, None, None]
    s.machine_pos = []
    assert s.machine_pos == []
    s.error = DeviceError(9, "t", "d")
    assert s.error == DeviceError(9, "t", "d")
    assert s.error is not s.error
    original = DeviceError(1, "a", "b")
    s.error = original
    assert s.error is not original


def test_state_setters_accept_what_they_should():
    s = DeviceState()
    s.machine_pos = (1, 2.5, None, 4)
    assert s.machine_pos == [1.0, 2.5, None, 4.0]
    s.wco = [math.inf]
    assert s.wco == [math.inf]
    s.feed_rate = 2 ** 63 - 1
    assert s.feed_rate == 2 ** 63 - 1
    s.feed_rate = None
    assert s.feed_rate is None
    s.error = None
    assert s.error is None
    s.pins, s.tool_length_reference, s.sub_state = "PD", False, 1
    assert (s.pins, s.tool_length_reference, s.sub_state) == ("PD", False, 1)
    other = DeviceState()
    assert s != other
    other.machine_pos, other.wco, other.feed_rate = s.machine_pos, s.wco, s.feed_rate
    other.pins, other.tool_length_reference, other.sub_state = "PD", False, 1
    assert s == other
    other.accessories = ""
    assert s != other


@pytest.mark.parametrize(
    "prop, value, exc, message",
    [
        ("feed_rate", 1.5, TypeError, "argument 'feed_rate': "),
        ("spindle_speed", "1", TypeError, "argument 'spindle_speed': "),
        ("buffer_available", 2 ** 63, OverflowError, None),
        ("buffer_rx_available", [1], TypeError, "argument 'buffer_rx_available': "),
        ("status", 1, TypeError, "argument 'status': "),
        ("status", None, TypeError, "argument 'status': "),
        ("error", "x", TypeError, "argument 'error': "),
        ("machine_pos", "abc", TypeError, "argument 'pos': Can't extract `str` to `Vec`"),
        ("work_pos", 5, TypeError, "argument 'pos': "),
        ("wco", "abc", TypeError, "argument 'wco': Can't extract `str` to `Vec`"),
        ("wco", [1.0, "x"], TypeError, None),
        ("pins", 5, TypeError, "argument 'pins': "),
        ("accessories", b"S", TypeError, "argument 'accessories': "),
        ("tool_length_reference", 1, TypeError, "argument 'tool_length_reference': "),
        ("sub_state", 0.5, TypeError, "argument 'sub_state': "),
    ],
)
def test_state_setter_errors_change_nothing(prop, value, exc, message):
    s = DeviceState()
    before = getattr(s, prop)
    with pytest.raises(exc) as info:
        setattr(s, prop, value)
    if message:
        assert str(info.value).startswith(message)
    assert getattr(s, prop) == before


@pytest.mark.parametrize("prop", ["status", "error", "machine_pos", "work_pos", "wco", "feed_rate",
                                  "spindle_speed", "buffer_available", "buffer_rx_available", *REPORT_EXTRAS])
def test_state_properties_cannot_be_deleted(prop):
    with pytest.raises(AttributeError):
        delattr(DeviceState(), prop)


def test_state_property_docs():
    assert DeviceState.machine_pos.__doc__ == "Machine position in mm; entries may be `None`."
    assert DeviceState.work_pos.__doc__ == "Work position in mm; entries may be `None`."
    assert DeviceState.wco.__doc__ == "Work coordinate offset in mm; entries may be `None`."
    assert [p for p in vars(DeviceState) if not p.startswith("__")] == [
        "status", "error", "machine_pos", "work_pos", "wco", "feed_rate", "spindle_speed",
        "buffer_available", "buffer_rx_available", *REPORT_EXTRAS]
