"""The plain-asyncio reference streamer of the streaming benchmark, as fast as plain asyncio
gets: a Protocol (no streams layer) that counts characters against the 128-byte receive
buffer, releases the oldest line's bytes per "ok"/"error:" answer, and refills the buffer
from inside `data_received` with one write per refill. Comments are stripped from the whole
text at once with C-level regex passes instead of per line.

    python asyncio_client.py tcp <port> <job file>
    python asyncio_client.py pty <slave path> <job file>

Prints one JSON line like the C++ reference streamer.
"""
import asyncio
import collections
import json
import os
import resource
import sys
import termios
import time
import tty

import counters
import job

RX_CAPACITY = 128


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Streamer(asyncio.Protocol):
    def __init__(self, lines, done):
        self.lines = lines
        self.next = 0
        self.sizes = collections.deque()
        self.in_flight = 0
        self.rx = b""
        self.written = 0
        self.answers = 0
        self.done = done
        self.writer = None

    def start(self, writer):
        self.writer = writer
        self.fill()

    def fill(self):
        lines, sizes = self.lines, self.sizes
        i, n = self.next, len(lines)
        room = RX_CAPACITY - self.in_flight
        batch = []
        while i < n:
            size = len(lines[i]) + 1
            if size == 1:  # blank or comment-only: counted, not sent
                i += 1
                continue
            if size > room:
                break
            room -= size
            sizes.append(size)
            batch.append(lines[i])
            i += 1
        if batch:
            batch.append(b"")
            self.writer.write(b"\n".join(batch))
            self.written += len(batch) - 1
        self.next = i
        self.in_flight = RX_CAPACITY - room
        if i == n and not sizes and not self.done.done():
            self.done.set_result(None)

    def data_received(self, data):
        if self.rx:
            data = self.rx + data
        answers = data.split(b"\n")
        self.rx = answers.pop()
        sizes = self.sizes
        released = 0
        for answer in answers:
            if (answer[:2] == b"ok" or answer[:6] == b"error:") and sizes:
                released += sizes.popleft()
                self.answers += 1
        if released:
            self.in_flight -= released
            self.fill()

    def connection_lost(self, exc):
        if not self.done.done():
            self.done.set_exception(ConnectionError(f"link lost: {exc}"))


class WriteSide(asyncio.BaseProtocol):
    pass


async def stream(kind, where, data):
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    proto = Streamer([], done)
    if kind == "tcp":
        transport, _ = await loop.create_connection(lambda: proto, "127.0.0.1", int(where))
        writer = transport
    else:
        fd = os.open(where, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(fd, termios.TCSANOW)
        transport, _ = await loop.connect_read_pipe(lambda: proto, os.fdopen(fd, "rb", buffering=0))
        writer, _ = await loop.connect_write_pipe(WriteSide, os.fdopen(os.dup(fd), "wb", buffering=0))

    counters.start()
    started, cpu_before = time.perf_counter(), cpu_seconds()
    lines = job.strip_comments(data).split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    proto.lines = lines
    proto.start(writer)
    await done
    elapsed, cpu = time.perf_counter() - started, cpu_seconds() - cpu_before
    counters.stop()

    transport.close()
    if writer is not transport:
        writer.close()
    return {"lines": len(lines), "written": proto.written, "answers": proto.answers,
            "seconds": elapsed, "cpu": cpu}


def main():
    kind, where, path = sys.argv[1:4]
    with open(path, "rb") as f:
        data = f.read()
    print(json.dumps(asyncio.run(stream(kind, where, data))))


if __name__ == "__main__":
    main()
