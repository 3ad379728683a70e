"""Event delivery speed, measured from Python the way an application sees it.

1. Latency from `MockTransport.push` of a status report to the `state_changed` callback on an
   idle loop: median and 99th percentile (goal: median <= 100 us, p99 <= 1 ms).
2. Batching: a burst of status reports and one of progress notices; reports how many drains the
   loop ran for how many notices. The progress notices come from a streaming job when
   `GrblSession.run` exists, otherwise from the bench-only `_progress_probe` module of the bench
   build (the module's own event delivery, fired from a runtime worker).

Run with the installed module: .venv/bin/python bench/event_latency.py [samples]
(`make bench` puts the bench build, and with it the probe, on PYTHONPATH.)
"""
import asyncio
import statistics
import sys
import threading
import time

from emberlink import grbl

IDLE_AT = b"<Idle|MPos:%d.000,0.000,0.000|FS:0,0>\r\n"
QUIET = {"status_poll_interval": 3600.0, "handshake_poll_interval": 0.01, "command_timeout": 5.0}


class DrainCountingLoop(asyncio.SelectorEventLoop):
    def __init__(self):
        super().__init__()
        self.drains = []

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        if type(callback).__name__ == "EventDrainer":
            self.drains.append(1)
        return super().call_soon_threadsafe(callback, *args, **kwargs)


async def connect_quietly(mock, callback, connected):
    """Connects and answers the handshake by hand, then leaves the link silent."""
    session = grbl.GrblSession.with_transport(mock, QUIET, None, callback)
    await session.connect()
    while not connected.is_set():
        for chunk in mock.take_new_sent():
            if b"?" in chunk:
                mock.push(IDLE_AT % 0)
            if b"$I\n" in chunk:
                mock.push(b"[OPT:V,15,128]\r\nok\r\n")
        await asyncio.sleep(0.001)
    mock.take_new_sent()
    return session


async def state_latency(samples):
    loop = asyncio.get_running_loop()
    mock = grbl.MockTransport()
    connected = asyncio.Event()
    waiter = None

    def callback(name, payload):
        nonlocal waiter
        if name == "connection_status_changed" and payload[0] == "CONNECTED":
            connected.set()
        elif name == "state_changed" and waiter is not None and not waiter.done():
            waiter.set_result(time.perf_counter_ns())

    session = await connect_quietly(mock, callback, connected)
    latencies = []
    for i in range(1, samples + 1):
        waiter = loop.create_future()
        await asyncio.sleep(0.0005)  # let the loop go idle in select() before each sample
        start = time.perf_counter_ns()
        mock.push(IDLE_AT % i)
        latencies.append(await waiter - start)
    await session.disconnect()
    latencies.sort()
    return statistics.median(latencies), latencies[int(len(latencies) * 0.99) - 1]


async def state_burst(count):
    loop = asyncio.get_running_loop()
    mock = grbl.MockTransport()
    connected = asyncio.Event()
    seen = []
    done = asyncio.Event()

    def callback(name, payload):
        if name == "connection_status_changed" and payload[0] == "CONNECTED":
            connected.set()
        elif name == "state_changed" and connected.is_set():
            seen.append(payload.machine_pos[0])
            if len(seen) == count:
                done.set()

    session = await connect_quietly(mock, callback, connected)
    before = len(loop.drains)
    start = time.perf_counter()
    data = b"".join(IDLE_AT % i for i in range(1, count + 1))
    for offset in range(0, len(data), 4096):  # chunks as a serial link would deliver them
        mock.push(data[offset:offset + 4096])
    await asyncio.wait_for(done.wait(), 120)
    elapsed = time.perf_counter() - start
    await session.disconnect()
    assert seen == [float(i) for i in range(1, count + 1)], "lost or reordered events"
    return len(loop.drains) - before, elapsed


def answer_lines(mock, stop):
    """A controller thread that acknowledges every streamed line at once."""
    while not stop.is_set():
        chunks = mock.take_new_sent()
        oks = sum(chunk.count(b"\n") for chunk in chunks)
        if oks:
            mock.push(b"ok\r\n" * oks)
        else:
            time.sleep(0.0002)


async def progress_burst(count):
    loop = asyncio.get_running_loop()
    mock = grbl.MockTransport()
    connected = asyncio.Event()
    progress = []

    def callback(name, payload):
        if name == "connection_status_changed" and payload[0] == "CONNECTED":
            connected.set()

    session = await connect_quietly(mock, callback, connected)
    stop = threading.Event()
    thread = threading.Thread(target=answer_lines, args=(mock, stop), daemon=True)
    thread.start()
    before = len(loop.drains)
    start = time.perf_counter()
    await session.run("G1 X1\n" * count, {i: i for i in range(count)}, None, progress.append)
    await asyncio.sleep(0.1)
    elapsed = time.perf_counter() - start
    stop.set()
    thread.join()
    await session.disconnect()
    assert progress == list(range(count)), "lost or reordered progress notices"
    return len(loop.drains) - before, elapsed


async def probe_progress_burst(probe, count):
    loop = asyncio.get_running_loop()
    progress = []
    done = asyncio.Event()

    def on_progress(index):
        progress.append(index)
        if index == count - 1:
            done.set()

    before = len(loop.drains)
    start = time.perf_counter()
    probe.burst(on_progress, count)
    await asyncio.wait_for(done.wait(), 60)
    elapsed = time.perf_counter() - start
    assert progress == list(range(count)), "lost or reordered progress notices"
    return len(loop.drains) - before, elapsed


def load_probe():
    try:
        import _progress_probe
    except ImportError:
        return None
    return _progress_probe


async def main(samples):
    median, p99 = await state_latency(samples)
    print(f"push -> state_changed latency over {samples} samples: median {median / 1000:.1f} us, "
          f"p99 {p99 / 1000:.1f} us")
    count = 100_000
    drains, elapsed = await state_burst(count)
    print(f"burst of {count} state_changed events: {drains} drains ({count / drains:.0f} events per drain), "
          f"{elapsed:.2f} s")
    probe = None if hasattr(grbl.GrblSession, "run") else load_probe()
    if hasattr(grbl.GrblSession, "run"):
        drains, elapsed = await progress_burst(count)
        source = "a streamed job"
    elif probe is not None:
        drains, elapsed = await probe_progress_burst(probe, count)
        source = "the probe"
    else:
        print("progress burst: skipped (no GrblSession.run and no _progress_probe on the path)")
        return
    print(f"burst of {count} progress notices from {source}: {drains} drains "
          f"({count / max(drains, 1):.0f} notices per drain), {elapsed:.2f} s")
    if probe is not None:
        probe.shutdown()


if __name__ == "__main__":
    with asyncio.Runner(loop_factory=DrainCountingLoop) as runner:
        runner.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 5000))
