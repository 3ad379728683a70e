"""emberlink as the streaming benchmark's streamer: a `GrblSession` over TCP or a pty runs
the job with `GrblSession.run`, the way an application does.

    python emberlink_client.py tcp|pty <port|slave path> <job file> [plain|progress|memory]

plain     the job alone (no op map, no progress callback)
progress  every line is its own op; counts the progress callbacks, checks their order and
          counts the event-loop drains that delivered them
memory    holds the job while it streams, samples the process's resident memory, then
          cancels (meant for a large job)

Prints one JSON line. CPU is the whole process (every thread, the runtime's workers
included) from the call of `run` to its resolution.
"""
import asyncio
import json
import os
import resource
import sys
import time

from emberlink import grbl

import counters  # beside this file

CONNECT_TIMEOUT = 10.0
MEMORY_WINDOW = 1.0  # seconds of streaming during which the memory is sampled


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak_resident():
    """Restarts the kernel's high-water mark of resident memory, so that a peak shorter than the
    sampling interval is seen too. False where the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_resident_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


class DrainCountingLoop(asyncio.SelectorEventLoop):
    """Counts how often the module schedules an event drain on the loop."""

    def __init__(self):
        super().__init__()
        self.drains = 0

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        if type(callback).__name__ == "EventDrainer":
            self.drains += 1
        return super().call_soon_threadsafe(callback, *args, **kwargs)


async def open_session(kind, where, on_event):
    connected = asyncio.Event()

    def callback(name, payload):
        if name == "connection_status_changed" and payload[0] == "CONNECTED":
            connected.set()
        on_event(name, payload)

    if kind == "tcp":
        config = {"host": "127.0.0.1", "tcp_port": int(where)}
    else:
        config = {"port": where, "baudrate": 115200}
    config["handshake_poll_interval"] = 0.05
    session = grbl.GrblSession(config, None, callback)
    await session.connect()
    await asyncio.wait_for(connected.wait(), CONNECT_TIMEOUT)
    return session


async def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        await asyncio.sleep(0.005)


async def stream(kind, where, text, mode):
    loop = asyncio.get_running_loop()
    finished = []
    session = await open_session(kind, where, lambda name, _: finished.append(name == "job_finished"))
    if not hasattr(session, "run"):
        await session.disconnect()
        return {"error": "GrblSession.run is not available in this build"}
    lines = text.count("\n")
    result = {"lines": lines}

    if mode == "memory":
        before = resident_bytes()
        peak = before
        high_water = reset_peak_resident()
        task = asyncio.ensure_future(session.run(text))
        deadline = time.monotonic() + MEMORY_WINDOW
        while not task.done() and time.monotonic() < deadline:
            peak = max(peak, resident_bytes())
            await asyncio.sleep(0.005)
        peak = max(peak, resident_bytes())
        if high_water:
            peak = max(peak, peak_resident_bytes())
        if hasattr(session, "cancel"):
            await session.cancel()
        await asyncio.wait_for(task, 30.0)
        result.update(text_bytes=len(text.encode()), rss_before=before, rss_peak=peak,
                      high_water=high_water)
    else:
        op_map, progress, drains_before = None, None, loop.drains
        if mode == "progress":
            op_map = {i: i for i in range(lines)}
            progress = []
        counters.start()
        started, cpu_before = time.perf_counter(), cpu_seconds()
        await session.run(text, op_map, None, progress.append if progress is not None else None)
        elapsed, cpu = time.perf_counter() - started, cpu_seconds() - cpu_before
        counters.stop()
        # job_finished and the last progress calls may still be on their way to the loop.
        await wait_until(lambda: any(finished) and (progress is None or len(progress) >= lines), 5.0)
        result.update(seconds=elapsed, cpu=cpu, job_finished=any(finished))
        if progress is not None:
            result.update(callbacks=len(progress), in_order=progress == list(range(lines)),
                          drains=loop.drains - drains_before)
    await session.disconnect()
    return result


def main():
    kind, where, path = sys.argv[1:4]
    mode = sys.argv[4] if len(sys.argv) > 4 else "plain"
    with open(path) as f:
        text = f.read()
    loop = DrainCountingLoop()
    try:
        print(json.dumps(loop.run_until_complete(stream(kind, where, text, mode))))
    finally:
        loop.close()


if __name__ == "__main__":
    main()
