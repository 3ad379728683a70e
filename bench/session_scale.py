"""Round trips and many sessions: emberlink against plain asyncio, on the fast device of the
streaming benchmark (bench/stream_throughput_device, over loopback TCP).

  interactive  `execute_interactive_command("G4 P0")` on an idle connected session, one after
               the other, against a plain asyncio client that writes the line and waits for
               its "ok": median and 90th percentile of the round trip, and their ratio
  many         100 sessions in one process, each streaming a 5,000-line job to a device of
               its own at the same time, against one asyncio process streaming the same 100
               jobs: aggregate lines/s and CPU per line
  idle         100 connected sessions doing nothing but their status polls: CPU share of one
               core over a few seconds

Figures, never pass/fail. Run: .venv/bin/python bench/session_scale.py with the bench build's
folder on PYTHONPATH or in EMBERLINK_BENCH_DIR (`make bench` does both).
"""
import asyncio
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "stream_throughput_lib"))

import job  # noqa: E402
from asyncio_client import Streamer  # noqa: E402
from stream_throughput import find_tool  # noqa: E402

from emberlink import grbl  # noqa: E402

ROUND_TRIPS = 2000
SESSIONS = 100
SESSION_JOB_LINES = 5000
IDLE_SECONDS = 5.0


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Devices:
    """`count` device processes, one TCP port each."""

    def __init__(self, count):
        tool = find_tool("stream_throughput_device")
        self.procs = [subprocess.Popen([tool, "tcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                      for _ in range(count)]
        self.ports = [int(p.stdout.readline().split()[2]) for p in self.procs]

    def close(self):
        for p in self.procs:
            p.stdin.close()
        for p in self.procs:
            p.stdout.readline()
            p.wait(timeout=10)


async def open_session(port):
    connected = asyncio.Event()

    def on_event(name, payload):
        if name == "connection_status_changed" and payload[0] == "CONNECTED":
            connected.set()

    session = grbl.GrblSession({"host": "127.0.0.1", "tcp_port": port, "handshake_poll_interval": 0.05},
                               None, on_event)
    await session.connect()
    await asyncio.wait_for(connected.wait(), 10)
    return session


class Answers(asyncio.Protocol):
    """A plain client that counts "ok" lines."""

    def __init__(self):
        self.waiter = None
        self.rx = b""

    def data_received(self, data):
        self.rx += data
        while b"\n" in self.rx:
            line, self.rx = self.rx.split(b"\n", 1)
            if line.strip() == b"ok" and self.waiter is not None and not self.waiter.done():
                self.waiter.set_result(None)


async def interactive():
    devices = Devices(2)
    try:
        loop = asyncio.get_running_loop()
        transport, proto = await loop.create_connection(Answers, "127.0.0.1", devices.ports[0])
        plain = []
        for _ in range(ROUND_TRIPS):
            proto.waiter = loop.create_future()
            started = time.perf_counter()
            transport.write(b"G4 P0\n")
            await proto.waiter
            plain.append(time.perf_counter() - started)
        transport.close()

        session = await open_session(devices.ports[1])
        ours = []
        for _ in range(ROUND_TRIPS):
            started = time.perf_counter()
            await session.execute_interactive_command("G4 P0")
            ours.append(time.perf_counter() - started)
        await session.disconnect()
    finally:
        devices.close()

    def p90(values):
        return sorted(values)[int(len(values) * 0.9)]

    print(f"-- interactive round trips ({ROUND_TRIPS} each, idle session, tcp)")
    print(f"  asyncio    median {statistics.median(plain) * 1e6:7.0f} us   p90 {p90(plain) * 1e6:7.0f} us")
    print(f"  emberlink  median {statistics.median(ours) * 1e6:7.0f} us   p90 {p90(ours) * 1e6:7.0f} us")
    ratio = statistics.median(ours) / statistics.median(plain)
    print(f"  emberlink vs asyncio at the median: {ratio:.2f}x (goal <= 1.5x: {'met' if ratio <= 1.5 else 'MISSED'})")


async def many():
    text = job.make_job(SESSION_JOB_LINES)
    lines = job.strip_comments(text.encode()).split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()

    devices = Devices(SESSIONS)
    try:
        loop = asyncio.get_running_loop()
        links = [await loop.create_connection(lambda: Streamer([], None), "127.0.0.1", port)
                 for port in devices.ports]
        started, cpu_before = time.perf_counter(), cpu_seconds()
        waits = []
        for transport, proto in links:
            proto.done = loop.create_future()
            proto.lines = lines
            proto.start(transport)
            waits.append(proto.done)
        await asyncio.gather(*waits)
        plain_s, plain_cpu = time.perf_counter() - started, cpu_seconds() - cpu_before
        for transport, _ in links:
            transport.close()
    finally:
        devices.close()

    devices = Devices(SESSIONS)
    try:
        sessions = [await open_session(port) for port in devices.ports]
        started, cpu_before = time.perf_counter(), cpu_seconds()
        await asyncio.gather(*(s.run(text) for s in sessions))
        ours_s, ours_cpu = time.perf_counter() - started, cpu_seconds() - cpu_before

        idle_cpu_before, idle_started = cpu_seconds(), time.perf_counter()
        await asyncio.sleep(IDLE_SECONDS)
        idle_share = (cpu_seconds() - idle_cpu_before) / (time.perf_counter() - idle_started)
        for s in sessions:
            await s.disconnect()
    finally:
        devices.close()

    total = SESSIONS * len(lines)
    print(f"-- {SESSIONS} sessions at once, {SESSION_JOB_LINES:,}-line jobs, one process, tcp")
    print(f"  asyncio    {total / plain_s:9.0f} lines/s   {plain_cpu / total * 1e6:6.2f} us cpu per line")
    print(f"  emberlink  {total / ours_s:9.0f} lines/s   {ours_cpu / total * 1e6:6.2f} us cpu per line")
    speed = (total / ours_s) / (total / plain_s)
    cpu = ours_cpu / plain_cpu
    print(f"  emberlink vs asyncio: lines/s {speed:.2f}x (goal >= 2x: {'met' if speed >= 2 else 'MISSED'}), "
          f"cpu per line {cpu:.2f}x (goal <= 1x: {'met' if cpu <= 1 else 'MISSED'})")
    print(f"  {SESSIONS} idle connected sessions: {idle_share:.1%} of a core "
          f"(goal <= 1%: {'met' if idle_share <= 0.01 else 'MISSED'})")


def main():
    asyncio.run(interactive())
    asyncio.run(many())


if __name__ == "__main__":
    main()
