"""10,000 queued command round trips leave objects and memory flat.

The command queue pauses 100 ms after every answer, so one session manages about ten queued
round trips a second; a hundred sessions side by side make the 10,000 in a few seconds, each one
a real trip through the queue, the bridge and the future, to an emulated controller of its own on
a pseudo-terminal."""
import asyncio
import gc
import tracemalloc

from conftest import FAST
from emberlink import grbl

SESSIONS = 100
ROUNDS = 100


def test_queued_round_trips_leave_objects_and_memory_flat(emulators):
    config = dict(FAST, status_poll_interval=30.0, command_timeout=10.0)

    async def rounds(sessions, n):
        async def one(session):
            for _ in range(n):
                assert await session.execute_command("G1 X1 F1000") == ["ok"]

        await asyncio.gather(*(one(s) for s in sessions))

    async def body(links):
        connected = [asyncio.Event() for _ in links]

        def on_event(flag):
            def callback(name, payload):
                if name == "connection_status_changed" and payload[0] == "CONNECTED":
                    flag.set()
            return callback

        sessions = [grbl.GrblSession(dict(config, **emulator.config), None, on_event(flag))
                    for emulator, flag in zip(links, connected)]
        try:
            await asyncio.gather(*(s.connect() for s in sessions))
            # connect returns before the handshake; a command queued before the link is up is dropped.
            await asyncio.gather(*(flag.wait() for flag in connected))
            await rounds(sessions, 5)  # warm-up: caches, interned names, allocator pools
            gc.collect()
            tracemalloc.start()
            objects, traced = len(gc.get_objects()), tracemalloc.get_traced_memory()[0]
            await rounds(sessions, ROUNDS)
            gc.collect()
            grown = len(gc.get_objects()) - objects, tracemalloc.get_traced_memory()[0] - traced
            tracemalloc.stop()
            return grown
        finally:
            await asyncio.gather(*(s.disconnect() for s in sessions))

    links = [emulators("--instant", control=False) for _ in range(SESSIONS)]
    objects, traced = asyncio.run(asyncio.wait_for(body(links), 240))
    # One leaked object per round trip would show as 10,000 objects or hundreds of KiB.
    assert objects < 500, objects
    assert traced < 512 * 1024, traced
