"""What the controller sends, as a user of the module sees it: replies the firmware really
produces (two errors around a status report, a startup line's echo after a reset), answers to
commands written between a job's lines, and buffer sizes nobody asked for. Against the emulator
executable, whose summary counts the bytes that reached a full receive buffer."""
import asyncio

from conftest import EmulatorRig

JOB = {"stall_timeout_default": 30.0, "stall_timeout_min": 30.0, "stall_timeout_max": 30.0,
       "safety_shutdown_delay": 0.05, "command_timeout": 20.0}


def inject(rig, text):
    """The board sends `text` at once, whatever it is doing."""
    assert rig.emulator.command("garbage=:" + text.encode().hex()) == "ok"


def test_two_errors_around_a_status_report_in_one_read_leave_the_session_working(emulators):
    rig = EmulatorRig(emulators("--instant"))

    async def body():
        session = await rig.connect()
        inject(rig, "error:1\r\n<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\nerror:2\r\n")
        inject(rig, "error:1\r\nGrbl 1.1h ['$' for help]\r\nerror:2\r\n")
        await asyncio.sleep(0.2)
        return await session.execute_interactive_command("$G"), await session.execute_command("G0 X1")

    modes, moved = rig.run(body)
    assert modes[0].startswith("[GC:") and modes[-1] == "ok"
    assert moved == ["ok"]


def test_a_startup_line_echo_after_a_reset_is_no_answer(emulators):
    rig = EmulatorRig(emulators("--instant"))

    async def body():
        session = await rig.connect()
        assert await session.execute_command("$N0=G54") == ["ok"]
        assert rig.emulator.command("reset") == "ok"  # prints the banner, then ">G54:ok"
        await asyncio.sleep(0.3)
        return await session.execute_interactive_command("$G")

    modes = rig.run(body)
    assert modes[0].startswith("[GC:") and modes[-1] == "ok", modes


def test_a_read_refused_while_the_job_moves_leaves_the_job_running(emulators):
    rig = EmulatorRig(emulators("--speed", "1"))
    gcode = "".join(f"G1 X{5 * i} F6000\n" for i in range(1, 41))  # about 50 ms a line

    async def body():
        session = await rig.connect(JOB)
        job = asyncio.ensure_future(session.run(gcode))
        await asyncio.sleep(0.3)
        answer = await session.execute_interactive_command("$#")
        await asyncio.wait_for(job, 20.0)
        await rig.events.wait_for(lambda log: log.named("job_finished"))
        return answer

    answer = rig.run(body)
    assert answer == ["error:8"]
    assert rig.emulator.summary()["overflows"] == 0


def test_a_command_during_a_slow_job_never_overfills_the_receive_buffer(emulators):
    rig = EmulatorRig(emulators("--speed", "1"))
    # 1.1 s a line: the room a full buffer has left stays too small for the command for longer
    # than a second. The command is answered once the lines before it in the buffer have run.
    gcode = "".join(f"G1 X{1.1 * i:.1f} F60\n" for i in range(1, 41))

    async def body():
        session = await rig.connect(JOB)
        job = asyncio.ensure_future(session.run(gcode))
        await asyncio.sleep(0.5)  # the buffer is full by now, and stays so between the moves
        answer = await session.execute_command("G21 G90 G17 G94 G54")
        await session.cancel()
        await asyncio.wait_for(job, 20.0)
        return answer

    answer = rig.run(body, timeout=60.0)
    assert answer == ["ok"]
    summary = rig.emulator.summary()
    assert summary["overflows"] == 0
    assert summary["max_bytes_in_flight"] <= 128


def test_buffer_sizes_nobody_asked_for_are_not_believed(emulators):
    rig = EmulatorRig(emulators("--instant"))

    async def body():
        session = await rig.connect()
        learned = session.rx_buffer_size
        inject(rig, "[OPT:V,15,100000]\r\n")
        inject(rig, "<Idle|MPos:0.000,0.000,0.000|Bf:15,100000>\r\n")
        await asyncio.sleep(0.3)
        return learned, session.rx_buffer_size

    learned, after = rig.run(body)
    assert learned == 128
    assert after == 128
