"""Stream a G-code file to a GRBL controller and show its progress.

    python examples/stream_job.py job.nc --host 127.0.0.1 --tcp-port 2323
    python examples/stream_job.py job.nc --serial /dev/ttyUSB0 --baudrate 115200

Connects, prints connection and machine-state changes as they arrive, streams the file with
one progress step per G-code line, and cancels the job (soft reset and safety commands) on
Ctrl-C. Exit status: 0 when the job finished, 1 when it failed or the controller never
answered, 130 when it was cancelled.
"""

from __future__ import annotations

import argparse
import asyncio
import signal
import sys
from pathlib import Path

from emberlink import grbl


class JobMonitor:
    """Collects what the session reports; every callback runs on the event loop's thread."""

    def __init__(self, total_ops: int) -> None:
        self.total_ops = total_ops
        self.done_ops = 0
        self.finished = False
        self.cancelled = False
        self.last_status = ""

    def on_event(self, name: str, payload: object) -> None:
        if name == "connection_status_changed" and isinstance(payload, tuple):
            status, message = payload
            print(f"link: {status}" + (f" ({message})" if message else ""), file=sys.stderr)
        elif name == "state_changed" and isinstance(payload, grbl.types.DeviceState):
            status = payload.status.name
            if status != self.last_status:
                self.last_status = status
                print(f"\nmachine: {status}", file=sys.stderr)
            if payload.error is not None:
                print(f"\nerror {payload.error.code}: {payload.error.title}", file=sys.stderr)
        elif name == "command_status_changed" and isinstance(payload, tuple):
            status, message = payload
            if status == "ERROR":
                print(f"\ncontroller: {message}", file=sys.stderr)
        elif name == "job_finished":
            self.finished = True

    def on_progress(self, op_index: int) -> None:
        self.done_ops = max(self.done_ops, op_index + 1)
        percent = 100 * self.done_ops // max(self.total_ops, 1)
        print(f"\rprogress: {self.done_ops}/{self.total_ops} lines ({percent}%)", end="", file=sys.stderr)


def build_session(args: argparse.Namespace, monitor: JobMonitor) -> grbl.GrblSession:
    timeout = float(args.command_timeout)
    if args.host is not None:
        return grbl.GrblSession(
            {"host": args.host, "tcp_port": args.tcp_port, "command_timeout": timeout, "reconnect_delay": 1.0},
            None,
            monitor.on_event,
        )
    return grbl.GrblSession(
        {"port": args.serial, "baudrate": args.baudrate, "command_timeout": timeout, "reconnect_delay": 1.0},
        None,
        monitor.on_event,
    )


async def stream(args: argparse.Namespace) -> int:
    gcode = Path(args.file).read_text(encoding="utf-8")
    line_count = len(gcode.splitlines())
    monitor = JobMonitor(line_count)
    session = build_session(args, monitor)

    # Connected on entry, disconnected on the way out, however the body ends.
    async with session:
        try:
            await session.wait_connected(args.connect_timeout)
        except TimeoutError as failure:
            print(f"no controller answered at {session.resource_uri}: {failure}", file=sys.stderr)
            return 1

        loop = asyncio.get_running_loop()
        cancels: list[asyncio.Future[None]] = []

        def request_cancel() -> None:
            if not cancels:
                print("\ncancelling...", file=sys.stderr)
                monitor.cancelled = True
                cancels.append(session.cancel())

        loop.add_signal_handler(signal.SIGINT, request_cancel)
        try:
            # One op per line, so progress counts lines.
            await session.run(gcode, {i: i for i in range(line_count)}, None, monitor.on_progress)
            for pending in cancels:
                await pending
        finally:
            loop.remove_signal_handler(signal.SIGINT)
        print(file=sys.stderr)

        if monitor.cancelled:
            print("job cancelled", file=sys.stderr)
            return 130
        # A job never fails its future: a failure shows as the device error "Job Error".
        error = session.state.error
        if not monitor.finished or (error is not None and error.title == "Job Error"):
            print(f"job failed: {error.description if error else 'no job_finished event'}", file=sys.stderr)
            return 1
        print(f"job finished: {monitor.done_ops}/{line_count} lines acknowledged", file=sys.stderr)
        return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file", help="G-code file to stream")
    link = parser.add_mutually_exclusive_group(required=True)
    link.add_argument("--host", help="controller reachable over TCP (telnet)")
    link.add_argument("--serial", help="serial device of the controller")
    parser.add_argument("--tcp-port", type=int, default=23)
    parser.add_argument("--baudrate", type=int, default=115200)
    parser.add_argument("--connect-timeout", type=float, default=15.0, help="seconds to wait for the controller")
    parser.add_argument("--command-timeout", type=float, default=10.0)
    parser.add_argument("--log", metavar="FILTER", help="log filter for emberlink, e.g. 'info'")
    args = parser.parse_args(argv)
    if args.log:
        from emberlink import init_logging

        init_logging(args.log)
    return asyncio.run(stream(args))


if __name__ == "__main__":
    sys.exit(main())
