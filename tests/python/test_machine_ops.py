"""The machine operations from Python: what each writes, what each resolves to, the events,
argument refusals before anything is written, and the whole set over loopback TCP.

The emulated controller takes what a controller would; the scripted one (`rig`) stays for the
exact chunks written, status reports that must not change, and answers chosen byte for byte."""
import asyncio
import math

import pytest

from emberlink import grbl

from conftest import EmulatorRig

GrblSession = grbl.GrblSession
DeviceStatus = grbl.types.DeviceStatus

# Status polls far apart, so that the operation under test is the only thing changing the state.
QUIET = {"status_poll_interval": 30.0}


def lines_after(script, mark):
    return script.lines[mark:]


WRITES = [
    (lambda s: s.home(axes=[]), ["G4 P0.01", "G55", "G54"]),
    (lambda s: s.move_to(1500, 10, 2.25), ["$J=G90 G21 F1500 X10.0 Y2.25"]),
    (lambda s: s.move_to(1500.5, 0, 0), ["$J=G90 G21 F1500.5 X0.0 Y0.0"]),
    (lambda s: s.move_to(speed=100, x=-0.0, y=1e-7), ["$J=G90 G21 F100 X-0.0 Y0.0000001"]),
    (lambda s: s.jog(1000, [("x", 1), ("Y", -0.5)]), ["$J=G91 G21 F1000 X1.0 Y-0.5"]),
    (lambda s: s.jog(1000, (["z", 0.125],)), ["$J=G91 G21 F1000 Z0.125"]),
    (lambda s: s.jog(1000, []), []),
    (lambda s: s.set_power(), ["M5"]),
    (lambda s: s.set_power(None), ["M5"]),
    (lambda s: s.set_power(0), ["M5"]),
    (lambda s: s.set_power(-5), ["M5"]),
    (lambda s: s.set_power(255.6), ["M4 S256"]),
    (lambda s: s.set_focus_power(10), ["M3 S10"]),
    (lambda s: s.set_focus_power(), ["M5"]),
    (lambda s: s.select_tool(3), ["T3"]),
    (lambda s: s.write_setting("110", "5000"), ["$110=5000"]),
    (lambda s: s.set_wcs_offset("G55", 10, 20, None), ["G10 L2 P2 X10.0 Y20.0"]),
    (lambda s: s.set_wcs_offset("G54", 1.5, 0, 3), ["G10 L2 P1 X1.5 Y0.0 Z3.0"]),
]


# Homing, and texts the emulated board would refuse, over the scripted controller that answers
# every line "ok".
SCRIPTED_WRITES = [
    (lambda s: s.home(), ["$H", "G4 P0.01", "G55", "G54"]),
    (lambda s: s.home(axes=["X", "y"], active_wcs="G55"), ["$HX", "$Hy", "G4 P0.01", "G54", "G55"]),
    (lambda s: s.home(("Z",)), ["$HZ", "G4 P0.01", "G55", "G54"]),
    (lambda s: s.home(active_wcs="g54"), ["$H", "G4 P0.01", "G54", "g54"]),
    (lambda s: s.home(active_wcs="G59.3"), ["$H", "G4 P0.01", "G54", "G59.3"]),
    (lambda s: s.jog(100, [(a, 1) for a in "xyzABCuvw"]), ["$J=G91 G21 F100 X1.0 Y1.0 Z1.0 A1.0 B1.0 C1.0 U1.0 V1.0 W1.0"]),
    (lambda s: s.select_tool(tool_number=-2), ["T-2"]),
    (lambda s: s.write_setting("N", "x" * 76), ["$N=" + "x" * 76]),  # 79 characters: a whole line
    (lambda s: s.write_setting("N", "x" * 77), []),  # 80 characters: refused at the call
]


@pytest.mark.parametrize("call,want", SCRIPTED_WRITES)
def test_each_operation_writes_its_lines_in_order_scripted(rig, call, want):
    async def body():
        session = await rig.connect(QUIET)
        mark = len(rig.script.lines)
        try:
            assert await call(session) is None
        except ValueError:
            pass
        return rig.script.lines[mark:]

    assert rig.run(body) == want


@pytest.mark.parametrize("call,want", WRITES)
def test_each_operation_writes_its_lines_in_order(emulated, call, want):
    async def body():
        session = await emulated.connect(QUIET)
        mark = len(emulated.lines)
        assert await call(session) is None
        return emulated.lines[mark:], session.pending_commands

    written, pending = emulated.run(body)
    assert written == want
    assert pending == []


def test_lines_go_out_whole_and_one_after_the_other(rig):
    async def body():
        session = await rig.connect(QUIET)
        before = len(rig.mock.sent())
        await session.write_setting(" 1", "x ")
        await session.home(["X"])
        return rig.mock.sent()[before:]

    sent = [c for c in rig.run(body) if c != b"?"]
    assert sent == [b"$ 1=x \n", b"$HX\n", b"G4 P0.01\n", b"G55\n", b"G54\n"]


def test_operations_issued_together_keep_their_order(emulated):
    async def body():
        session = await emulated.connect(QUIET)
        mark = len(emulated.lines)
        await asyncio.gather(
            session.set_power(100), session.move_to(600, 1, 2), session.select_tool(4), session.set_power(None)
        )
        return emulated.lines[mark:]

    assert emulated.run(body) == ["M4 S100", "$J=G90 G21 F600 X1.0 Y2.0", "T4", "M5"]


def test_hold_and_resume_issued_together_keep_their_order(rig):
    async def body():
        session = await rig.connect(QUIET)
        before = len(rig.mock.sent())
        calls = [session.set_hold(i % 2 == 0) for i in range(20)] + [session.cancel_jog(), session.set_hold(True)]
        await asyncio.gather(*calls)
        return [c for c in rig.mock.sent()[before:] if c != b"?"], session.state.status

    sent, status = rig.run(body)
    assert sent == [b"!", b"~"] * 10 + [b"\x85", b"!"]
    assert status is DeviceStatus.HOLD


def test_home_clears_the_device_error(rig):
    async def body():
        session = await rig.connect(QUIET)
        rig.mock.push(b"ALARM:9\r\n")
        await rig.events.wait_for(lambda log: any(p.error is not None for p in log.named("state_changed")))
        assert session.state.error.code == 9
        assert session.state.error.description.startswith("The homing cycle failed to find the limit switch")
        await session.home()
        await rig.events.wait_for(lambda log: log.named("state_changed")[-1].error is None)
        return session.state.error

    assert rig.run(body) is None


def test_a_refused_command_raises_naming_it(emulated):
    async def body():
        session = await emulated.connect(QUIET)
        fired = emulated.emulator.summary()["faults_fired"]
        assert emulated.emulator.command("error=+1:9") == "ok"  # refuses "T3"
        with pytest.raises(RuntimeError) as tool:
            await session.select_tool(3)
        refused = emulated.emulator.summary()["faults_fired"] - fired
        # The board has homing disabled ($22=0): "$H" is refused and nothing after it is sent.
        mark = len(emulated.lines)
        with pytest.raises(RuntimeError) as homing:
            await session.home()
        return str(tool.value), refused, str(homing.value), emulated.lines[mark:], session.state.error

    tool, refused, homing, lines, error = emulated.run(body)
    assert tool == '"T3" was refused with error:9 (Commands Locked)'
    assert refused == 1
    assert homing == '"$H" was refused with error:5 (Homing Disabled)'
    assert lines == ["$H"]
    assert error is not None and error.code == 9  # the first error stays the device's


ARGUMENT_ERRORS = [
    (lambda s: s.home(axes="X"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda s: s.home(axes=["X", 1]), TypeError, "axes"),
    (lambda s: s.home(active_wcs=None), TypeError, "active_wcs"),
    (lambda s: s.jog(1000, "X1"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda s: s.jog(1000, [("x",)]), TypeError, "deltas"),
    (lambda s: s.jog(1000, [("x", "1")]), TypeError, "deltas"),
    (lambda s: s.jog("fast", [("x", 1)]), TypeError, "speed"),
    (lambda s: s.move_to(100, "1", 2), TypeError, "x"),
    (lambda s: s.set_power("50"), TypeError, "power"),
    (lambda s: s.select_tool(1.5), TypeError, "tool_number"),
    (lambda s: s.select_tool(2**63), OverflowError, "argument 'tool_number'"),
    (lambda s: s.select_tool(2**70), OverflowError, "argument 'tool_number'"),
    (lambda s: s.set_hold(1), TypeError, "hold"),
    (lambda s: s.set_hold(None), TypeError, "hold"),
    (lambda s: s.write_setting(110, "1"), TypeError, "key"),
    (lambda s: s.set_wcs_offset("G54", 1, 2), TypeError, "z"),
    (lambda s: s.run_probe_cycle("z", "-10", 100), TypeError, "max_travel"),
    (lambda s: s.set_overrides(feed=1.5), TypeError, "feed"),
    (lambda s: s.set_overrides(feed=250), ValueError, "argument 'feed': 250 % cannot be set"),
    (lambda s: s.set_overrides(spindle=5), ValueError, "argument 'spindle': 5 % cannot be set"),
    (lambda s: s.set_overrides(feed=120, rapid=75), ValueError, "argument 'rapid': 75 % cannot be set"),
    (lambda s: s.cancel_jog(1), TypeError, ""),
    # Words that would be smuggled into a command, and commands GRBL cannot take as one line.
    (lambda s: s.jog(1000, [(" M3 S1000 X", 1)]), ValueError, "argument 'deltas': \" M3 S1000 X\" is not an axis"),
    (lambda s: s.jog(1000, [("x\nG0 X100", 1)]), ValueError, "argument 'deltas'"),
    (lambda s: s.jog(1000, [("E", 1)]), ValueError, "argument 'deltas': \"E\" is not an axis"),
    (lambda s: s.jog(1000, [("x", 1.5)] * 60), ValueError, "argument 'deltas': the command would keep"),
    (lambda s: s.home(["X" * 200]), ValueError, "argument 'axes'"),
    (lambda s: s.home(["X", "Y\r"]), ValueError, "argument 'axes'"),
    (lambda s: s.home(["X M3"]), ValueError, "argument 'axes'"),
    (lambda s: s.home(active_wcs="G54\nM3 S1000"), ValueError, "argument 'active_wcs'"),
    (lambda s: s.home(active_wcs="G54 M3 S1000"), ValueError, "argument 'active_wcs'"),
    (lambda s: s.home(active_wcs="G53"), ValueError, "argument 'active_wcs': \"G53\" is not a work coordinate system"),
    (lambda s: s.write_setting("32", "1" * 2**20), ValueError, "argument 'value'"),
    (lambda s: s.write_setting("1" * 100, "1"), ValueError, "argument 'key'"),
    (lambda s: s.execute_command("G" * (10 * 2**20)), ValueError, "argument 'command'"),
    (lambda s: s.execute_interactive_command("G1 X" + "1" * 77), ValueError, "argument 'command'"),
]


@pytest.mark.parametrize("call,error,text", ARGUMENT_ERRORS)
def test_argument_errors_raise_before_anything_is_written(emulated, call, error, text):
    async def body():
        session = await emulated.connect(QUIET)
        mark = len(emulated.entries)
        with pytest.raises(error) as raised:
            call(session)  # raised at the call: no future is made
        await asyncio.sleep(0)
        return raised.value, await emulated.written_since(session, mark)

    exc, written = emulated.run(body)
    assert text in str(exc)
    assert written == []


REFUSED = [
    ({"move_to": "$J=G90 F{feed}"}, lambda s: s.move_to(100, 1, 2), "no value for placeholder {feed}"),
    ({}, lambda s: s.move_to(math.nan, 1, 2), "value for placeholder {speed} is NaN, not a finite number"),
    ({}, lambda s: s.move_to(100, math.inf, 2), "value for placeholder {x} is inf, not a finite number"),
    ({}, lambda s: s.jog(100, [("x", -math.inf)]), "delta for axis X is -inf, not a finite number"),
    ({}, lambda s: s.set_power(math.nan), "value for placeholder {power} is NaN, not a finite number"),
    ({}, lambda s: s.move_to(100, 1e300, 2), "value for placeholder {x} has 301 integer digits, more than the 8 GRBL reads"),
    ({}, lambda s: s.jog(100, [("x", 1e300)]), "delta for axis X has 301 integer digits"),
    ({}, lambda s: s.set_power(1e300), "value for placeholder {power} has 301 integer digits"),
    ({}, lambda s: s.set_wcs_offset("G54", 0, -1e300, None), "value for placeholder {y} has 301 integer digits"),
    ({"set_wcs_offset": "G10 L2 P{p_num} X{x} Y{y} {z:.3f}"}, lambda s: s.set_wcs_offset("G54", 1, 2, None),
     "cannot leave Z alone"),
    ({}, lambda s: s.set_power(math.inf), "value for placeholder {power} is inf"),
    ({"laser_off": "M5\nM9"}, lambda s: s.set_power(), 'command "M5\\nM9" is not one plain line'),
    ({}, lambda s: s.write_setting("1", "2\n$3=4"), "value is not plain command text: a line feed"),
    ({}, lambda s: s.set_wcs_offset("G53", 0, 0, 0), "Invalid WCS slot: G53"),
    ({}, lambda s: s.set_wcs_offset("G54", math.nan, 0, None), "value for placeholder {x} is NaN"),
    ({"probe_cycle": "G38.2 {axis}"}, lambda s: s.run_probe_cycle("z", -10, 100), "no value for placeholder {axis}"),
]


@pytest.mark.parametrize("dialect,call,text", REFUSED)
def test_commands_that_cannot_be_built_fail_and_send_nothing(emulated, dialect, call, text):
    async def body():
        session = await emulated.connect(QUIET)
        session.update_dialect(dialect)
        mark = len(emulated.entries)
        with pytest.raises(RuntimeError) as raised:
            await call(session)
        return str(raised.value), await emulated.written_since(session, mark), emulated.events.named("probe_status_changed")

    message, written, probes = emulated.run(body)
    assert message.startswith(text), message
    assert written == []
    assert probes == []


def test_hold_and_resume_bytes_and_status(rig):
    async def body():
        session = await rig.connect(QUIET)
        seen = []
        for hold in (True, True, False, False):
            before = len(rig.mock.sent())
            states = len(rig.events.named("state_changed"))
            # An event the call caused is delivered before the call's own result.
            assert await session.set_hold(hold) is None
            sent = [c for c in rig.mock.sent()[before:] if c != b"?"]
            seen.append((sent, session.state.status, len(rig.events.named("state_changed")) - states))
        return seen, rig.events.named("state_changed")[-1].status

    seen, last = rig.run(body)
    assert seen == [
        ([b"!"], DeviceStatus.HOLD, 1),
        ([b"!"], DeviceStatus.HOLD, 0),
        ([b"~"], DeviceStatus.IDLE, 1),
        ([b"~"], DeviceStatus.IDLE, 0),
    ]
    assert last is DeviceStatus.IDLE


def test_hold_by_default_and_by_keyword(rig):
    async def body():
        session = await rig.connect(QUIET)
        await session.set_hold()
        first = session.state.status
        await session.set_hold(hold=False)
        return first, session.state.status

    assert rig.run(body) == (DeviceStatus.HOLD, DeviceStatus.IDLE)


def test_overrides_go_one_step_per_write_and_jog_cancel_is_one_write(rig):
    async def body():
        session = await rig.connect(QUIET)
        before = len(rig.mock.sent())
        assert await session.set_overrides(feed=120, rapid=50, spindle=99) is None
        assert await session.set_overrides() is None
        assert await session.set_overrides(rapid=25) is None
        assert await session.cancel_jog() is None
        return [c for c in rig.mock.sent()[before:] if c != b"?"], session.pending_commands, session.buffer_count

    sent, pending, count = rig.run(body)
    # GRBL counts identical bytes that arrive together once: one write per step.
    assert sent == [b"\x90", b"\x91", b"\x91", b"\x96", b"\x99", b"\x9d", b"\x97", b"\x85"]
    assert pending == [] and count == 0


def test_focus_off_waits_for_a_running_jog(rig):
    rig.script.status = b"<Jog|MPos:0.000,0.000,0.000|FS:500,0>\r\n"

    async def body():
        session = await rig.connect({"status_poll_interval": 0.05})
        await rig.events.wait_for(lambda log: session.state.status is DeviceStatus.JOG)
        mark = len(rig.script.lines)
        off = asyncio.ensure_future(session.set_focus_power(None))
        await asyncio.sleep(0.3)
        during = lines_after(rig.script, mark)
        rig.script.status = b"<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n"
        await asyncio.wait_for(off, 10)
        return during, lines_after(rig.script, mark)

    during, after = rig.run(body)
    assert during == []
    assert after == ["M5"]


# --- settings, offsets, parser state, units, probe ---------------------------------------------

SETTINGS = b"$0=10\r\n$1=25\r\n$13=1\r\n$100=250.000\r\nok\r\n"
OFFSETS = (
    b"[G54:1.000,2.000,0.500]\r\n[G55:0.000,0.000,0.000]\r\n[G28:1.000,1.000,1.000]\r\n"
    b"[G92:0.000,0.000,0.000]\r\n[TLO:0.000]\r\n[PRB:0.000,0.000,0.000:0]\r\nok\r\n"
)


def test_settings_then_offsets_in_inches(rig):
    rig.script.answers.update({"$$": SETTINGS, "$#": OFFSETS})

    async def body():
        session = await rig.connect(QUIET)
        settings = await session.read_settings()
        offsets = await session.read_wcs_offsets()
        await rig.events.wait_for(lambda log: log.named("wcs_updated"))
        return settings, offsets, rig.events.named("wcs_updated")

    settings, offsets, events = rig.run(body)
    assert settings == [("0", "10"), ("1", "25"), ("13", "1"), ("100", "250.000")]
    assert all(type(k) is str and type(v) is str for k, v in settings)
    assert offsets == {"G54": (25.4, 50.8, 12.7), "G55": (0.0, 0.0, 0.0)}
    assert all(type(v) is tuple and all(type(x) is float for x in v) for v in offsets.values())
    assert events == [offsets]


def test_refused_reads_raise_and_keep_the_unit_flag(rig):
    rig.script.answers.update({"$$": SETTINGS})

    async def body():
        session = await rig.connect(QUIET)
        await session.read_settings()  # $13=1
        rig.script.answers.update({"$$": b"error:8\r\n", "$#": b"error:8\r\n", "$G": b"error:9\r\n"})
        raised = []
        for read in (session.read_settings, session.read_wcs_offsets, session.read_parser_state):
            with pytest.raises(RuntimeError) as refused:
                await read()
            raised.append(str(refused.value))
        unit = await session.detect_unit_system()
        # Still in inches: a report of X1 in is 25.4 mm.
        rig.mock.push(b"<Idle|MPos:1.000,2.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>\r\n")
        await rig.events.wait_for(lambda log: session.state.machine_pos[0] == pytest.approx(25.4))
        return raised, unit, rig.events.named("wcs_updated")

    raised, unit, events = rig.run(body)
    assert raised == [
        '"$$" was refused with error:8 (Machine Busy)',
        '"$#" was refused with error:8 (Machine Busy)',
        '"$G" was refused with error:9 (Commands Locked)',
    ]
    assert unit is None
    assert events == []


def test_writing_the_inch_setting_changes_the_units_at_once(rig):
    rig.script.answers.update({"$$": SETTINGS})

    async def body():
        session = await rig.connect(QUIET)
        await session.read_settings()  # $13=1
        await session.write_setting("13", "0")
        rig.mock.push(b"<Idle|MPos:10.000,5.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>\r\n")
        await rig.events.wait_for(lambda log: session.state.machine_pos[0] == pytest.approx(10.0))
        return session.state.machine_pos

    assert rig.run(body)[:2] == [10.0, 5.0]


@pytest.mark.parametrize("answer", [b"ok\r\n"])
def test_readers_without_data(rig, answer):
    rig.script.answers.update({"$$": answer, "$#": answer, "$G": answer})

    async def body():
        session = await rig.connect(QUIET)
        result = (await session.read_settings(), await session.read_wcs_offsets(), await session.read_parser_state())
        await rig.events.wait_for(lambda log: log.named("wcs_updated"))
        return result, rig.events.named("wcs_updated")

    result, events = rig.run(body)
    assert result == ([], {}, None)
    assert events == [{}]


@pytest.mark.parametrize(
    "listing,want",
    [(SETTINGS, "imperial"), (b"$13=0\r\nok\r\n", "metric"), (b"$0=10\r\nok\r\n", None), (None, None),
     (b"error:8\r\n", None)],
)
def test_detect_unit_system_never_raises(rig, listing, want):
    rig.script.answers["$$"] = listing  # None: never answered

    async def body():
        session = await rig.connect(dict(QUIET, command_timeout=0.3))
        return await session.detect_unit_system()

    assert rig.run(body) == want


@pytest.mark.parametrize("axis", ["z\n", " Z F5000 G38.3 Z", "E", ""])
def test_a_probe_axis_that_is_not_an_axis_is_refused(rig, axis):
    async def body():
        session = await rig.connect(QUIET)
        mark = len(rig.script.lines)
        with pytest.raises(ValueError, match="argument 'axis_letter'"):
            await session.run_probe_cycle(axis, -10, 100)
        return rig.script.lines[mark:], rig.events.named("probe_status_changed")

    assert rig.run(body) == ([], [])


def test_parser_state(emulated):
    async def body():
        session = await emulated.connect(QUIET)
        assert await session.execute_command("G55") == ["ok"]  # the board now reports G55 in $G
        return await session.read_parser_state()

    assert emulated.run(body) == "G55"


PROBES = [
    (b"[PRB:0.000,0.000,-4.250:1]\r\nok\r\n", (0.0, 0.0, -4.25), "Probe triggered at (0, 0, -4.25)"),
    (b"[PRB:0.000,0.000,-10.000:0]\r\nok\r\n", None, "Probe failed"),
    (b"ok\r\n", None, "Probe failed"),
    (b"error:9\r\n", None, "Probe failed"),
    (b"ALARM:5\r\n[PRB:0.000,0.000,-10.000:0]\r\nok\r\n", None, "Probe failed"),
    (None, None, "Probe failed: Timed out"),
]


@pytest.mark.parametrize("answer,want,report", PROBES)
def test_probe_outcomes(rig, answer, want, report):
    rig.script.answers["G38.2 Z-10.0 F100"] = answer

    async def body():
        session = await rig.connect(dict(QUIET, command_timeout=0.3))
        result = await session.run_probe_cycle("z", -10, 100)
        await rig.events.wait_for(lambda log: len(log.named("probe_status_changed")) >= 2)
        return result, rig.events.named("probe_status_changed")

    result, reports = rig.run(body)
    assert result == want
    assert reports == ["Probing Z...", report]
    assert "G38.2 Z-10.0 F100" in rig.script.lines


# A grblHAL built with five axes, as its simulator answers.
FIVE_AXES_BUILD_INFO = (
    b"[VER:1.1f.20260817:]\r\n[OPT:VNML+,100,1024,5,0]\r\n[AXS:5:XYZAB]\r\n[NEWOPT:ENUMS,RT+,TC,SED]\r\n"
    b"[FIRMWARE:grblHAL]\r\nok\r\n"
)
FIVE_AXES_OFFSETS = (
    b"[G54:1.000,2.000,0.500,90.000,0.000]\r\n[G55:0.000,0.000,0.000,0.000,-1.250]\r\n"
    b"[G59.1:0.000,0.000,0.000,0.000,0.000]\r\n[G28:0.000,0.000,0.000,0.000,0.000]\r\n"
    b"[G92:0.000,0.000,0.000,0.000,0.000]\r\n[TLO:0.000,0.000,0.000,0.000,0.000]\r\n"
    b"[PRB:0.000,0.000,0.000,0.000,0.000:0]\r\nok\r\n"
)


@pytest.mark.parametrize("inches", [False, True])
def test_offsets_and_probe_of_every_axis(rig, inches):
    k = 25.4 if inches else 1.0
    rig.script.answers.update({
        "$I": FIVE_AXES_BUILD_INFO,
        "$$": b"$13=%d\r\nok\r\n" % inches,
        "$#": FIVE_AXES_OFFSETS,
        "G38.2 Z-10.0 F100": b"[PRB:1.000,2.000,-4.000,90.000,0.500:1]\r\nok\r\n",
    })

    async def body():
        session = await rig.connect(QUIET)
        await session.read_settings()
        offsets = await session.read_wcs_offsets()
        probe = await session.run_probe_cycle("z", -10, 100)
        await rig.events.wait_for(lambda log: len(log.named("probe_status_changed")) >= 2)
        return session.firmware.axes, offsets, rig.events.named("wcs_updated"), probe, rig.events.named(
            "probe_status_changed")

    axes, offsets, updates, probe, reports = rig.run(body)
    assert axes == "XYZAB"
    assert offsets == {"G54": (1 * k, 2 * k, 0.5 * k, 90 * k, 0.0), "G55": (0.0, 0.0, 0.0, 0.0, -1.25 * k)}
    assert all(type(v) is tuple and all(type(x) is float for x in v) for v in offsets.values())
    assert updates == [offsets]
    assert probe == (1 * k, 2 * k, -4 * k, 90 * k, 0.5 * k)
    assert type(probe) is tuple
    shown = "25.4, 50.8, -101.6, 2286, 12.7" if inches else "1, 2, -4, 90, 0.5"
    assert reports == ["Probing Z...", f"Probe triggered at ({shown})"]


BEFORE_CONNECT = [
    (lambda s: s.home(), ConnectionError, "command queue unavailable"),
    (lambda s: s.move_to(1, 2, 3), ConnectionError, "command queue unavailable"),
    (lambda s: s.jog(1, [("x", 1)]), ConnectionError, "command queue unavailable"),
    (lambda s: s.set_power(10), ConnectionError, "command queue unavailable"),
    (lambda s: s.set_focus_power(), ConnectionError, "command queue unavailable"),
    (lambda s: s.select_tool(1), ConnectionError, "command queue unavailable"),
    (lambda s: s.write_setting("1", "2"), ConnectionError, "command queue unavailable"),
    (lambda s: s.set_wcs_offset("G54", 1, 2, None), ConnectionError, "command queue unavailable"),
    (lambda s: s.set_hold(), ConnectionError, "Serial transport not connected"),
    (lambda s: s.set_overrides(feed=110), ConnectionError, "Serial transport not connected"),
    (lambda s: s.cancel_jog(), ConnectionError, "Serial transport not connected"),
    (lambda s: s.read_settings(), ConnectionError, "Serial transport not connected"),
    (lambda s: s.read_wcs_offsets(), ConnectionError, "Serial transport not connected"),
    (lambda s: s.read_parser_state(), ConnectionError, "Serial transport not connected"),
]


def test_before_connect(rig):
    async def body():
        session = rig.session()
        outcomes = []
        for call, error, text in BEFORE_CONNECT:
            with pytest.raises(error) as raised:
                await call(session)
            outcomes.append(str(raised.value) == text)
        outcomes.append(await session.jog(1, []) is None)
        outcomes.append(await session.detect_unit_system() is None)
        outcomes.append(await session.run_probe_cycle("z", -10, 100) is None)
        outcomes.append(rig.mock.sent() == [])
        return outcomes

    assert all(rig.run(body))


TEXT_SIGNATURES = {
    "home": ("($self, axes=None, active_wcs=...)", "Home all axes (`axes` is None) or the named axes (e.g.\n"
             '`["X"]`), then re-activate the active WCS via the toggle\nworkaround.'),
    "move_to": ("($self, speed, x, y)", "Move to an absolute position (mm) at `speed` (mm/min)."),
    "jog": ("($self, speed, deltas)", "Jog by relative deltas (mm) at `speed` (mm/min)."),
    "set_power": ("($self, power=None)",
                  "Set laser power.  `power` is the absolute S value; `None`\n(or zero) turns the laser off."),
    "set_focus_power": ("($self, power=None)",
                        "Set laser power for focus mode; `None` waits for pending jogs\nto finish and turns the laser off."),
    "select_tool": ("($self, tool_number)", "Select a tool: sends the dialect's `tool_change` command (`T{tool_number}`)."),
    "set_hold": ("($self, hold=True)", "Pause (feed hold) or resume the device."),
    "read_settings": ("($self)", "Read `$$` into `(key, raw_value)` pairs."),
    "write_setting": ("($self, key, value)", "Write one setting: sends `$<key>=<value>` unchanged."),
    "set_wcs_offset": ("($self, wcs_slot, x, y, z)", "Set a work offset (G54 to G59) with `G10 L2`; `z` None leaves Z out.\n"
                       "The values are sent in the controller's units."),
    "read_wcs_offsets": ("($self)", "Read `$#` WCS offsets, converted to mm when the device\nreports inches."),
    "read_parser_state": ("($self)", "Read the `$G` parser state to determine the active WCS."),
    "detect_unit_system": ("($self)", "Infer the device's unit system (\"metric\"/\"imperial\") from the\n`$13` setting."),
    "run_probe_cycle": ("($self, axis_letter, max_travel, feed_rate)",
                        "Run a probe cycle (G38.2); returns the trigger position in mm\nor None on failure."),
    "set_overrides": ("($self, feed=None, rapid=None, spindle=None)", None),
    "cancel_jog": ("($self)", None),
}


@pytest.mark.parametrize("name", sorted(TEXT_SIGNATURES))
def test_text_signatures_and_docstrings(name):
    signature, doc = TEXT_SIGNATURES[name]
    method = getattr(GrblSession, name)
    assert method.__text_signature__ == signature
    if doc is not None:
        assert (method.__doc__ or "") == doc
    else:
        assert method.__doc__


# The board over TCP, set up by hand before the operations: reports in inches, a G54 offset of
# (1, 2, 0.5) in, homing enabled, G55 active, the machine at G54's origin and a probe surface at
# Z = -0.2 in.
TCP_SETUP = ["$13=1", "$22=1", "G10 L2 P1 X25.4 Y50.8 Z12.7", "G0 X0 Y0", "G55"]


def test_the_whole_set_over_loopback_tcp(emulators):
    rig = EmulatorRig(emulators("--instant", "--probe", "Z=-5.08", tcp=True))

    async def body():
        session = await rig.connect(dict(command_timeout=10.0, handshake_timeout=10.0))
        for line in TCP_SETUP:
            assert await session.execute_command(line) == ["ok"], line
        mark = len(rig.lines)
        result = {
            "settings": await session.read_settings(),
            "unit": await session.detect_unit_system(),
            "offsets": await session.read_wcs_offsets(),
            "parser": await session.read_parser_state(),
            "probe": await session.run_probe_cycle("z", -10, 100),
        }
        await session.set_wcs_offset("G54", 1, 2, None)
        await session.write_setting("110", "5000")
        await session.home(active_wcs="G55")
        await session.jog(1000, [("x", 1)])
        await session.set_hold(True)
        hold = session.state.status
        await session.set_hold(False)
        await session.set_overrides(feed=90)
        await session.cancel_jog()
        result["hold"] = hold
        result["lines"] = rig.lines[mark:]
        return result

    result = rig.run(body)
    assert ("13", "1") in result["settings"]
    assert result["unit"] == "imperial"
    assert result["offsets"]["G54"] == pytest.approx((25.4, 50.8, 12.7))
    assert result["parser"] == "G55"
    assert result["probe"] == pytest.approx((25.4, 50.8, -5.08))
    assert result["hold"] is DeviceStatus.HOLD
    assert result["lines"] == [
        "$$", "$$", "$#", "$G", "G38.2 Z-10.0 F100", "G10 L2 P1 X1.0 Y2.0", "$110=5000",
        "$H", "G4 P0.01", "G54", "G55", "$J=G91 G21 F1000 X1.0",
    ]
    assert rig.events.named("probe_status_changed") == [
        "Probing Z...", "Probe triggered at (25.4, 50.8, -5.08)"]
