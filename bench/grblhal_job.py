"""A long job of short moves streamed to a real controller: emberlink against a plain client.

    .venv/bin/python bench/grblhal_job.py --host 127.0.0.1 --tcp-port 23300 [--lines 5000]
    .venv/bin/python bench/grblhal_job.py --pty /path/to/pty [--only emberlink]

Meant for a firmware simulator (see the firmware kit's README) or a bench board with nothing
on it: the job moves the machine. It is relative (G91), a polyline around a circle with its
deltas whole steps, so every line it takes changes where the machine ends: a line lost,
doubled or garbled on the way shows in the final position, whatever the controller echoes.
Each streamer takes the machine to its origin, then runs the same job, and is judged by:

  - every line answered ok, no error, the machine Idle at the job's end;
  - the final machine position against the job's own sum (to the controller's step);
  - the peak of bytes in flight (emberlink: `buffer_count` sampled every millisecond; plain
    client: its own count), against the receive buffer the streamer used;
  - the time from the first byte to Idle, and emberlink's ratio against the plain client.

The plain client counts characters against the buffer size the controller reports (the
`[OPT:]` of `$I`, less one as GRBL's own senders do) and polls `?` every 200 ms as the
session does. Figures, never pass/fail; `--check` exits 1 when a streamer's job was wrong.
"""
from __future__ import annotations

import argparse
import asyncio
import math
import os
import re
import sys
import termios
import time
import tty

STEPS_PER_MM = 250.0
# Where each streamer takes the machine before its measured run (the job starts at the origin).
TO_ORIGIN = "G90 G53 G0 X0 Y0"  # the simulators' $100-$102; only used to round the expected position
POLL_INTERVAL = 0.2


def make_job(lines: int) -> tuple[str, tuple[float, float]]:
    """The job text and where it leaves the machine (machine coordinates, mm)."""
    radius, turns = 10.0, 1.5
    # From the machine's origin, so that the controller's own single-precision sum of the
    # deltas stays far below a step; each delta is a whole number of steps, so one line more
    # or less always shows.
    grid = round(1000 / STEPS_PER_MM)  # micrometres a step
    out = ["G91 G21 G1 F500"]
    prev = (0, 0)
    for i in range(1, lines + 1):
        a = 2 * math.pi * turns * i / lines
        point = tuple(round(v * 1000 / grid) * grid for v in (radius * (math.cos(a) - 1), radius * math.sin(a)))
        dx, dy = point[0] - prev[0], point[1] - prev[1]
        out.append(f"X{dx / 1000:.3f} Y{dy / 1000:.3f}")
        prev = point
    out.append("G90")
    return "\n".join(out) + "\n", (prev[0] / 1000, prev[1] / 1000)


MPOS = re.compile(r"MPos:([-0-9.]+),([-0-9.]+)")


class Link:
    """A raw byte link to the controller: TCP or a pty in raw mode."""

    def __init__(self, reader: asyncio.StreamReader, write, close) -> None:
        self.reader, self.write, self.close = reader, write, close

    @staticmethod
    async def open(args: argparse.Namespace) -> "Link":
        if args.host:
            reader, writer = await asyncio.open_connection(args.host, args.tcp_port)
            return Link(reader, writer.write, writer.close)
        fd = os.open(args.pty, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        loop.add_reader(fd, lambda: reader.feed_data(os.read(fd, 65536)))

        def close() -> None:
            loop.remove_reader(fd)
            os.close(fd)

        return Link(reader, lambda data: os.write(fd, data), close)


async def plain_client(args: argparse.Namespace, job: str) -> dict:
    link = await Link.open(args)
    lines_seen: list[str] = []
    waiters: list[tuple[str, asyncio.Future]] = []

    async def read_lines() -> None:
        while True:
            raw = await link.reader.readline()
            if not raw:
                return
            line = raw.decode(errors="replace").strip()
            lines_seen.append(line)
            for prefix, fut in list(waiters):
                if line.startswith(prefix) and not fut.done():
                    fut.set_result(line)
                    waiters.remove((prefix, fut))

    async def expect(prefix: str, send: bytes, timeout: float = 5.0) -> str:
        fut = asyncio.get_running_loop().create_future()
        waiters.append((prefix, fut))
        link.write(send)
        return await asyncio.wait_for(fut, timeout)

    reader = asyncio.create_task(read_lines())
    try:
        # A clean line and no lock-out left from an earlier client; a board that just took
        # the connection may take a moment to answer.
        await expect("ok", b"\n", 10.0)
        mark = len(lines_seen)
        await expect("ok", b"$I\n")
        opt = next((l for l in lines_seen[mark:] if l.startswith("[OPT:")), "")
        fields = opt[5:-1].split(",")
        rx = int(fields[2]) - 1 if len(fields) >= 3 else 127
        await expect("ok", TO_ORIGIN.encode() + b"\n")
        await wait_idle(expect)

        answers = {"ok": 0, "error": 0}
        in_flight: list[int] = []
        peak = 0
        room = asyncio.Event()
        done = asyncio.Event()
        total = job.count("\n")
        first_error: list[str] = []

        def on_answer(line: str) -> None:
            if line == "ok" or line.startswith("error:"):
                answers["ok" if line == "ok" else "error"] += 1
                if line.startswith("error:") and not first_error:
                    first_error.append(line)
                if in_flight:
                    in_flight.pop(0)
                room.set()
                if answers["ok"] + answers["error"] == total:
                    done.set()

        counted = len(lines_seen)

        async def count_answers() -> None:
            nonlocal counted
            while True:
                while counted < len(lines_seen):
                    on_answer(lines_seen[counted])
                    counted += 1
                await asyncio.sleep(0)
                if done.is_set():
                    return

        async def poll() -> None:
            while not done.is_set():
                link.write(b"?")
                await asyncio.sleep(POLL_INTERVAL)

        t0 = time.monotonic()
        counter = asyncio.create_task(count_answers())
        poller = asyncio.create_task(poll())
        for line in job.splitlines(keepends=True):
            data = line.encode()
            while sum(in_flight) + len(data) > rx:
                room.clear()
                await room.wait()
            in_flight.append(len(data))
            peak = max(peak, sum(in_flight))
            link.write(data)
            await asyncio.sleep(0)
        await done.wait()
        await counter
        await poller
        status = await wait_idle(expect)
        elapsed = time.monotonic() - t0
        end = MPOS.search(status)
        return {"elapsed": elapsed, "oks": answers["ok"], "errors": answers["error"], "first_error": first_error,
                "lines": total, "peak": peak, "rx": rx,
                "end": (float(end.group(1)), float(end.group(2)))}
    finally:
        reader.cancel()
        link.close()


async def wait_idle(expect) -> str:
    while True:
        status = await expect("<", b"?")
        if status.startswith("<Idle"):
            return status
        await asyncio.sleep(POLL_INTERVAL)


async def emberlink_client(args: argparse.Namespace, job: str) -> dict:
    from emberlink import grbl

    errors: list[str] = []
    finished = asyncio.Event()
    loop = asyncio.get_running_loop()

    def on_event(name: str, payload: object) -> None:
        if name == "command_status_changed" and isinstance(payload, tuple) and payload[0] == "ERROR":
            errors.append(str(payload[1]))
        elif name == "job_finished":
            loop.call_soon_threadsafe(finished.set)

    config: dict = {"command_timeout": 10.0, "reconnect_delay": 1.0}
    if args.host:
        config.update(host=args.host, tcp_port=args.tcp_port)
    else:
        config.update(port=args.pty)
    session = grbl.GrblSession(config, None, on_event)
    async with session:
        await session.wait_connected(10.0)
        await session.execute_command(TO_ORIGIN)
        while session.state.status != grbl.types.DeviceStatus.IDLE or session.state.machine_pos[0] != 0.0:
            await asyncio.sleep(POLL_INTERVAL)
        answered = 0
        peak = 0

        def progress(op: int) -> None:
            nonlocal answered
            answered = max(answered, op + 1)

        async def sample() -> None:
            nonlocal peak
            while True:
                peak = max(peak, session.buffer_count)
                await asyncio.sleep(0.001)

        total = job.count("\n")
        sampler = asyncio.create_task(sample())
        t0 = time.monotonic()
        await session.run(job, {i: i for i in range(total)}, None, progress)
        elapsed = time.monotonic() - t0
        sampler.cancel()
        await asyncio.sleep(POLL_INTERVAL * 2)
        pos = session.state.machine_pos
        return {"elapsed": elapsed, "oks": answered, "errors": len(errors), "first_error": errors[:1],
                "lines": total, "peak": peak, "rx": session.rx_buffer_size,
                "end": (pos[0], pos[1]), "failed_line": session.job_failed_line,
                "firmware": session.firmware}


def judge(name: str, result: dict, offset: tuple[float, float]) -> bool:
    expected = offset
    exact = all(abs(e - a) < 0.5 / STEPS_PER_MM for e, a in zip(expected, result["end"]))
    good = exact and result["errors"] == 0 and result["oks"] == result["lines"]
    print(f"{name:>9}: {result['lines']} lines in {result['elapsed']:.1f} s "
          f"({result['lines'] / result['elapsed']:.0f} lines/s), {result['oks']} answered ok, "
          f"{result['errors']} errors {result['first_error']}, peak {result['peak']} of {result['rx']} bytes in flight, "
          f"end {result['end']} (expected {expected}): {'exact' if exact else 'WRONG'}")
    for key in ("failed_line", "firmware"):
        if result.get(key) is not None:
            print(f"{'':>11}{key}: {result[key]}")
    return good


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host")
    parser.add_argument("--tcp-port", type=int, default=23)
    parser.add_argument("--pty")
    parser.add_argument("--lines", type=int, default=5000)
    parser.add_argument("--only", choices=("plain", "emberlink"))
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if bool(args.host) == bool(args.pty):
        parser.error("give --host or --pty")
    job, offset = make_job(args.lines)
    print(f"job: {args.lines} moves, {len(job)} bytes")
    good = True
    results = {}
    for name, client in (("plain", plain_client), ("emberlink", emberlink_client)):
        if args.only and args.only != name:
            continue
        results[name] = await client(args, job)
        good &= judge(name, results[name], offset)
    if len(results) == 2:
        print(f"emberlink/plain time: {results['emberlink']['elapsed'] / results['plain']['elapsed']:.2f}x")
    return 0 if good or not args.check else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
