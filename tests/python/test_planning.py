"""The job-time estimate against the firmware's own times on the reference jobs, its arguments,
and resumes from a line that end where the uninterrupted run ends on the emulated controller."""
import asyncio
import json
from pathlib import Path

import pytest

from emberlink import grbl

REFERENCE = Path(__file__).resolve().parents[1] / "fixtures" / "reference_jobs"
TIMES = json.loads((REFERENCE / "grbl-1.1h-job-times.json").read_text())
SETTINGS = {name: [tuple(line[1:].split("=", 1)) for line in s["sent"]] for name, s in TIMES["settings_sets"].items()}


def firmware_time(record):
    # A board stalls its $1 delay at each full stop; the simulator's own clock leaves that out.
    return record.get("firmware_s_plus_idle_lock", record["firmware_s"])


@pytest.mark.parametrize("record", TIMES["records"], ids=lambda r: f'{r["file"]}-{r["settings_set"]}')
def test_estimate_is_within_two_percent_of_the_firmware(record):
    gcode = (REFERENCE / record["file"]).read_text()
    estimate = grbl.estimate_job(gcode, SETTINGS[record["settings_set"]])
    assert estimate["total_s"] == pytest.approx(firmware_time(record), rel=0.02)
    assert len(estimate["line_s"]) == record["lines"]
    assert sum(estimate["line_s"]) == pytest.approx(estimate["total_s"])


def test_estimate_of_all_reference_jobs_is_within_one_percent():
    estimated = sum(grbl.estimate_job((REFERENCE / r["file"]).read_text(), SETTINGS[r["settings_set"]])["total_s"]
                    for r in TIMES["records"])
    assert estimated == pytest.approx(sum(firmware_time(r) for r in TIMES["records"]), rel=0.01)


GRBLHAL_TIMES = json.loads((REFERENCE / "grblhal-job-times.json").read_text())
GRBLHAL_OPT = ("OPT", "VNML+,100,1024,3,0")


@pytest.mark.parametrize("record", GRBLHAL_TIMES["records"], ids=lambda r: f'{r["file"]}-{r["settings_set"]}')
def test_grblhal_estimate_is_within_five_percent_of_its_simulator(record):
    gcode = (REFERENCE / record["file"]).read_text()
    estimate = grbl.estimate_job(gcode, SETTINGS[record["settings_set"]] + [GRBLHAL_OPT], firmware="grblhal")
    assert estimate["total_s"] == pytest.approx(record["measured_s"], rel=0.05)


def test_settings_come_as_pairs_or_a_dict_with_or_without_dollars():
    gcode = "G1 X50 F2000\nG1 Y50\n"
    pairs = [("110", "1000"), ("111", "1000"), ("120", "50"), ("121", "50")]
    as_list = grbl.estimate_job(gcode, pairs)["total_s"]
    assert grbl.estimate_job(gcode, dict(pairs))["total_s"] == as_list
    assert grbl.estimate_job(gcode, {"$110": 1000, "$111": 1000.0, "$120": 50, "$121": "50"})["total_s"] == as_list
    assert grbl.estimate_job(gcode)["total_s"] > as_list  # GRBL's defaults are slower
    # other settings (a $$ read gives them all) change nothing
    assert grbl.estimate_job(gcode, pairs + [("130", "200"), ("13", "0")])["total_s"] == as_list


# GRBL keeps 79 characters of a line without spaces and comments, grblHAL 256 counting them.
LONG_MOVE = "G1 X10." + "0" * 80 + " F300\n"
LONG_COMMENT = "G1 X10 F300 (" + "c" * 250 + ")\n"


@pytest.mark.parametrize("gcode, hal_is", [
    (LONG_MOVE, "slower"),     # refused by GRBL, run by grblHAL
    (LONG_COMMENT, "faster"),  # the other way round
    ("G1 X10 F300\nG4 P0.5\n", "faster"),  # grblHAL does not stall $1 at a full stop
])
def test_the_firmware_decides_which_lines_run_and_how_it_stops(gcode, hal_is):
    grbl_s = grbl.estimate_job(gcode)["total_s"]
    assert grbl.estimate_job(gcode, firmware=None)["total_s"] == grbl_s
    assert grbl.estimate_job(gcode, firmware="grbl")["total_s"] == grbl_s
    hal_s = grbl.estimate_job(gcode, firmware="grblhal")["total_s"]
    assert (hal_s > grbl_s) if hal_is == "slower" else (hal_s < grbl_s)


def test_resume_reads_the_lines_before_as_the_firmware_takes_them():
    gcode = "G21 G90\nG0 Z30." + "0" * 80 + "\nG0 Z5\nG0 X1 Y1\nG1 Z-1 F100\nG1 X5\n"
    grbl_preamble, rest = grbl.resume_program(gcode, 5)
    hal_preamble, hal_rest = grbl.resume_program(gcode, 5, firmware="grblhal")
    assert hal_rest == rest == "G1 X5\n"
    # GRBL refuses the long line, so the highest Z it saw is 5; grblHAL went up to 30 first
    assert "G0 Z5\n" in grbl_preamble and "G0 Z30\n" in hal_preamble
    assert grbl.resume_program(gcode, 5, firmware="grbl") == (grbl_preamble, rest)


def test_op_estimates_add_up_the_lines_of_each_op():
    gcode = "G1 X10 F300\nG4 P1\nG1 X0\nG1 X10\n"
    estimate = grbl.estimate_job(gcode, op_line_map={0: 0, 1: 0, 3: 2, 99: 1})
    line_s, op_s = estimate["line_s"], estimate["op_s"]
    assert op_s == pytest.approx([line_s[0] + line_s[1], 0.0, line_s[3]])
    assert grbl.estimate_job(gcode)["op_s"] is None


@pytest.mark.parametrize("call, error, text", [
    (lambda: grbl.estimate_job(5), TypeError, "gcode"),
    (lambda: grbl.estimate_job("G0", [("110",)]), TypeError, "settings"),
    (lambda: grbl.estimate_job("G0", "110=5"), TypeError, "settings"),
    (lambda: grbl.estimate_job("G0", {"110": None}), TypeError, "settings"),
    (lambda: grbl.estimate_job("G0", {"110": "fast"}), ValueError, "110"),
    (lambda: grbl.estimate_job("G0", {"$120": "0"}), ValueError, "120"),
    (lambda: grbl.estimate_job("G0", {"OPT": "V,x,128"}), ValueError, "OPT"),
    (lambda: grbl.estimate_job("G0", op_line_map={0: -1}), ValueError, "op"),
    (lambda: grbl.estimate_job("G0", op_line_map=[0]), TypeError, "op_line_map"),
    (lambda: grbl.resume_program("G0", "1"), TypeError, "line"),
    (lambda: grbl.resume_program(None, 0), TypeError, "gcode"),
    (lambda: grbl.estimate_job("G0", firmware="marlin"), ValueError, "firmware"),
    (lambda: grbl.estimate_job("G0", firmware=1), TypeError, "firmware"),
    (lambda: grbl.resume_program("G0", 0, firmware="GRBL"), ValueError, "firmware"),
    (lambda: grbl.estimate_job("G0", {"$398": "x"}, firmware="grblhal"), ValueError, "398"),
])
def test_bad_arguments_raise_naming_them(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_any_bytes_are_estimated_and_resumed_without_crashing():
    import random
    rng = random.Random(7)
    alphabet = "GMXYZIJKRFSPTLN0123456789.-+ ()%;$\t\r\n/"
    for _ in range(300):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 120)))
        estimate = grbl.estimate_job(text)
        assert estimate["total_s"] >= 0
        try:
            grbl.resume_program(text, rng.randrange(0, 3))
        except ValueError:
            pass


PROGRAM = """\
G21 G90 G94 G17
T2
G10 L2 P2 X5 Y5 Z0
G55
G43.1 Z1.5
M3 S9000
M8
G0 Z4
G0 X1 Y1
G1 Z-1 F200
G1 X10 F600
G2 X15 Y6 I0 J5
G91
G1 X2 Y-1
G1 Y-2 F300
G90
G92 X0 Y0
G1 X3 Y3
G0 Z2
G20
G1 X0.2 Y0.1 F20
G1 Z-0.02 F10
G21
G0 Z5
M5
M9
G0 X0 Y0
"""


@pytest.mark.parametrize("line, expected", [
    (-1, "line -1: the program has 27 lines"),
    (27, "line 27: the program has 27 lines"),
    (1, None),
])
def test_resume_refuses_lines_out_of_range(line, expected):
    if expected is None:
        assert grbl.resume_program(PROGRAM, line)[1].startswith("T2\n")
    else:
        with pytest.raises(ValueError, match=expected):
            grbl.resume_program(PROGRAM, line)


@pytest.mark.parametrize("gcode, line, reason", [
    ("G91\nG1 X1 F100\nG1 X1\n", 2, "line 2: it is inside a G91 incremental run whose origin is unknown"),
    ("G21\nG38.2 Z-5 F10\nG0 Z5\nG0 X1\n", 3, "line 3: it follows the probe move on line 1"),
    ("G0 Z5\nG81 X1 Y1 Z-1 R2 F100\nX2\nG80\n", 2, "line 2: it is inside a canned cycle"),
    ("G0 X0 Y0\nG2 X2 Y0 I1 F100\nX4 I1\n", 2, "line 2: line 2 continues an arc \\(G2\\)"),
])
def test_resume_refuses_where_the_position_is_not_known(gcode, line, reason):
    with pytest.raises(ValueError, match=reason):
        grbl.resume_program(gcode, line)


def test_resume_preamble_restores_state_then_goes_up_over_and_down():
    preamble, rest = grbl.resume_program(PROGRAM, 11)
    lines = preamble.splitlines()
    assert rest.startswith("G2 X15 Y6 I0 J5\n")
    for state in ["G21", "G17", "G55", "G94", "G43.1 Z1.5", "T2"]:
        assert state in lines
    moves = [line for line in lines if line.split()[0] in ("G0", "G1", "M3", "G4", "M8")]
    # up to the highest Z used before (4, in the work frame), over in rapids, spindle, down at the last feed
    assert moves == ["G0 Z4", "G0 X10 Y1", "M3 S9000", "G4 P3", "M8", "G1 Z-1 F600"]
    # in G93 the way down takes the last G94 feed
    g93 = grbl.resume_program("G0 Z2\nG1 Z-1 F250\nG93 G1 X5 F2\nG1 X6 F3\n", 3)[0].splitlines()
    assert "G1 Z-1 F250" in g93 and g93[-1] == "G93"
    # an arc line that names its mode resumes
    assert grbl.resume_program("G0 X0 Y0\nG2 X2 Y0 I1 F100\nG2 X4 I1\n", 2)[1] == "G2 X4 I1\n"
    # a program that never went above where it resumes retracts to the machine's top
    assert "G53 G0 Z0" in grbl.resume_program("G0 X1\nG1 X2 F100\nG1 X3\n", 2)[0].splitlines()


RESET = ["G10 L2 P1 X0 Y0 Z0", "G10 L2 P2 X0 Y0 Z0", "G92.1", "G49", "G21 G90 G17 G94 G54 M5 M9",
         "G53 G0 X0 Y0 Z0", "T0", "S0", "G0"]


async def end_state(emulated, session, gcode):
    for command in RESET:
        assert (await session.execute_command(command))[-1] == "ok", command
    mark = len(emulated.events.named("job_finished"))
    await session.run(gcode)
    await emulated.events.wait_for(lambda log: len(log.named("job_finished")) > mark)
    parser_state = await session.execute_command("$G")
    offsets = await session.execute_command("$#")
    # the board's own word for where it is: a status report after the job
    for _ in range(200):
        await asyncio.sleep(0.01)
        if session.state.status == grbl.types.DeviceStatus.IDLE:
            break
    await asyncio.sleep(0.2)
    return parser_state, offsets, session.state.machine_pos


@pytest.mark.parametrize("line", [9, 11, 13, 14, 17, 20, 21, 24])
def test_resumed_job_ends_like_the_uninterrupted_one(emulated, line):
    preamble, rest = grbl.resume_program(PROGRAM, line)

    async def body():
        session = await emulated.connect({"status_poll_interval": 0.02})
        whole = await end_state(emulated, session, PROGRAM)
        resumed = await end_state(emulated, session, preamble + rest)
        return whole, resumed

    whole, resumed = emulated.run(body)
    assert resumed[0] == whole[0]
    assert resumed[1] == whole[1]
    assert resumed[2] == pytest.approx(whole[2], abs=1e-3)
