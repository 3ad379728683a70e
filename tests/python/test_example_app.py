"""examples/stream_job.py, run as a user runs it, against the GRBL emulator on a pseudo-terminal."""

import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from emberlink import grbl

from conftest import emulator_executable, stop_process

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "stream_job.py"


pytestmark = pytest.mark.skipif(
    emulator_executable() is None or not hasattr(grbl.GrblSession, "run"),
    reason="needs the emberlink-grbl-emulator executable and GrblSession.run",
)


@pytest.fixture
def emulator_pty():
    # A fast clock, so motion takes milliseconds; the first line printed is the pty's path.
    proc = subprocess.Popen([emulator_executable(), "--speed", "50"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    try:
        path = proc.stdout.readline().strip()
        assert path, "the emulator printed no pseudo-terminal path"
        yield path
    finally:
        stop_process(proc)


def write_job(tmp_path, lines):
    job = tmp_path / "job.nc"
    job.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    return job


def start_example(job, pty):
    return subprocess.Popen(
        [sys.executable, str(EXAMPLE), str(job), "--serial", pty, "--connect-timeout", "20",
         "--command-timeout", "5"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
    )


def test_streams_a_job_to_the_end(tmp_path, emulator_pty):
    moves = [f"G1 X{i % 10} Y{i % 7} F3000 (move {i})" for i in range(40)]
    job = write_job(tmp_path, ["G21", "G90", *moves, "M5"])
    proc = start_example(job, emulator_pty)
    _, err = proc.communicate(timeout=90)
    assert proc.returncode == 0, err
    assert "job finished: 43/43 lines acknowledged" in err


def test_ctrl_c_cancels_the_job(tmp_path, emulator_pty):
    # Long moves at a slow feed: the job is still streaming when the signal arrives.
    moves = [f"G1 X{(i % 2) * 200} F100" for i in range(200)]
    job = write_job(tmp_path, ["G21", "G90", *moves])
    proc = start_example(job, emulator_pty)
    chunks = []
    reader = threading.Thread(target=lambda: chunks.extend(iter(lambda: proc.stderr.read(1), "")), daemon=True)
    reader.start()
    deadline = time.monotonic() + 60
    while "progress:" not in "".join(chunks) and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "progress:" in "".join(chunks), "".join(chunks)
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        pytest.fail("the example did not end after Ctrl-C")
    reader.join(timeout=10)
    seen = "".join(chunks)
    assert proc.returncode == 130, seen
    assert "job cancelled" in seen
