"""What emberlink-send and emberlink-settings share: the arguments that name the link, the log
and version options, the signals that stop a command, and one connected session for the length
of the command."""
import asyncio
import math
import signal
import sys

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_NO_LINK = 3
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143
DISCONNECT_TIMEOUT = 5.0


def version_text(prog):
    from importlib import metadata

    try:
        version = metadata.version("emberlink")
    except metadata.PackageNotFoundError:
        import emberlink  # run from a source tree: the module still knows its version

        version = getattr(emberlink, "__version__", "(unknown version)")
    return f"{prog} {version}"


def add_link_arguments(parser, required=True):
    """--port/--host and what goes with them, --connect-timeout, --log and --version. Without
    `required`, check_link_arguments says when the link is missing."""
    link = parser.add_mutually_exclusive_group(required=required)
    link.add_argument("--port", metavar="PATH", help="serial device of the controller")
    link.add_argument("--host", metavar="H", help="controller reached over TCP (telnet)")
    parser.add_argument("--baud", metavar="N", type=int, default=115200, help="serial baud rate (default 115200)")
    parser.add_argument("--tcp-port", metavar="N", type=int, default=23, help="TCP port (default 23)")
    parser.add_argument(
        "--connect-timeout", metavar="S", type=float, default=10.0, help="give up connecting after S seconds (default 10)"
    )
    parser.add_argument("--log", metavar="FILE", help="append the library's log (debug level) to FILE")
    parser.add_argument("--version", action="version", version=version_text(parser.prog))


def check_link_arguments(parser, args, link_needed=True):
    """The checks argparse cannot make on its own; exits 2 with the usage on a bad value."""
    if link_needed and args.port is None and args.host is None:
        parser.error("one of the arguments --port --host is required")
    if args.host is None and args.tcp_port != 23:
        parser.error("--tcp-port goes with --host")
    if args.port is None and args.baud != 115200:
        parser.error("--baud goes with --port")
    if not 0 < args.tcp_port < 65536:
        parser.error("--tcp-port must be between 1 and 65535")
    if not 0 < args.baud < 2**32:
        parser.error("--baud must be a positive number")
    if not (math.isfinite(args.connect_timeout) and args.connect_timeout > 0):
        parser.error("--connect-timeout must be more than 0 seconds and finite")


def start_logging(path):
    """The library's log at debug level, appended to `path`. The library falls back to standard
    error silently when it cannot open the file, so the file is tried here first: returns the
    reason it cannot be written, or None."""
    try:
        with open(path, "a"):
            pass
    except OSError as error:
        return error.strerror or str(error)
    import emberlink

    emberlink.init_logging("debug", path)
    return None


class Reporter:
    """Messages of a command: its name before every complaint on standard error."""

    def __init__(self, prog):
        self.prog = prog

    def fail(self, text):
        print(f"{self.prog}: {text}", file=sys.stderr, flush=True)

    def start_log(self, path):
        """`--log`: the library's log into `path`, or a complaint and False when it cannot be
        written; True without a path."""
        if path is None:
            return True
        problem = start_logging(path)
        if problem is not None:
            self.fail(f"cannot write the log to {path}: {problem}")
            return False
        return True


class Interrupts:
    """Ctrl-C and SIGTERM while the command runs: the first sets `event` (the command stops what
    it is doing in an orderly way), a second one cancels the main task outright."""

    def __init__(self):
        self.event = asyncio.Event()
        self.received = []
        self._loop = None
        self._task = None

    def __enter__(self):
        self._loop = asyncio.get_running_loop()
        self._task = asyncio.current_task()
        for number in (signal.SIGINT, signal.SIGTERM):
            self._loop.add_signal_handler(number, self._on_signal, number)
        return self

    def __exit__(self, *exc):
        for number in (signal.SIGINT, signal.SIGTERM):
            self._loop.remove_signal_handler(number)

    def _on_signal(self, number):
        self.received.append(number)
        if len(self.received) > 1:
            self._task.cancel()
        self.event.set()

    def status(self):
        return EXIT_TERMINATED if self.received and self.received[0] == signal.SIGTERM else EXIT_INTERRUPTED


async def with_session(args, reporter, body, say=print, session_config=None):
    """Connects the session the link arguments name, runs `body(session, watch, interrupts)`
    and disconnects, whatever happens; returns the exit status (body returns its own)."""
    from emberlink_send import link
    from emberlink_send.stream import Interrupted, race, wait_at_most

    with Interrupts() as interrupts:
        watch = link.Watch()
        session = link.build_session(args, watch, session_config)
        name = link.link_name(args)
        try:
            try:
                await race(link.connect(session, watch, args.connect_timeout, lambda text: say(f"{name}: {text}")),
                           interrupts.event)
            except link.ConnectFailed as error:
                reporter.fail(f"cannot connect to {name}: {error}")
                return EXIT_NO_LINK
            except Interrupted:
                return interrupts.status()
            return await body(session, watch, interrupts)
        except asyncio.CancelledError:
            return interrupts.status()
        except Interrupted:
            return interrupts.status()
        except (ConnectionError, TimeoutError, asyncio.TimeoutError) as error:
            reporter.fail(f"lost the controller: {error or 'no answer in time'}")
            return EXIT_NO_LINK
        finally:
            try:
                await wait_at_most(session.disconnect(), DISCONNECT_TIMEOUT)
            except (TimeoutError, asyncio.CancelledError):
                pass
