"""The session's side of the command: building it, connecting within a time limit, and the
events that tell how the link and the machine are doing."""
import asyncio

from emberlink import grbl

# Status polls keep the display's machine state and position current during the job. A lost
# "ok" would leave the stream waiting for room that is already free: deadlock detection lets
# the session notice an idle controller and recover instead of retrying without end.
SESSION_CONFIG = {
    "poll_status_while_running": True,
    "deadlock_detection": True,
    "status_poll_interval": 0.25,
    "handshake_poll_interval": 0.25,
    "handshake_timeout": 3.0,
    "reconnect_delay": 1.0,
    "command_timeout": 10.0,
}


class ConnectFailed(Exception):
    """The link did not come up in time; the text is what the session last reported."""


class Watch:
    """The session's event callback: keeps what the command needs to know and wakes waiters.

    Called on the event loop's thread, so plain fields and asyncio events are safe here.
    """

    def __init__(self):
        self.state = None
        self.connection = None  # (status name, message) of the last connection event
        self.last_link_error = None
        self.link_errors = 0
        self.device_lines = []  # "error:N" / "ALARM:N" lines as reported, oldest first
        self.job_errors = []  # DeviceError values seen in state changes since the mark
        self.job_finished = 0
        self.job_lines = 0  # lines acknowledged so far in the job
        self.changed = asyncio.Event()

    def mark_job_start(self, lines=0):
        self.job_errors.clear()
        self.device_lines.clear()
        self.job_finished = 0
        self.job_lines = lines

    def progress(self, op_index):
        self.job_lines = max(self.job_lines, op_index + 1)

    def __call__(self, name, payload):
        if name == "state_changed":
            self.state = payload
            if payload.error is not None:
                self.job_errors.append(payload.error)
        elif name == "connection_status_changed":
            self.connection = payload
            if payload[0] == "ERROR":
                self.last_link_error = payload[1]
                self.link_errors += 1
        elif name == "command_status_changed":
            if payload[0] == "ERROR" and payload[1] and payload[1] not in self.device_lines[-1:]:
                self.device_lines.append(payload[1])
        elif name == "job_finished":
            self.job_finished += 1
        self.changed.set()

    async def wait_until(self, predicate, timeout):
        """True once predicate() holds, False when `timeout` seconds pass first."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while not predicate():
            remaining = deadline - loop.time()
            if remaining <= 0:
                return False
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), remaining)
            except asyncio.TimeoutError:
                pass
        return True


def link_config(args):
    config = dict(SESSION_CONFIG)
    if args.host is not None:
        config.update(host=args.host, tcp_port=args.tcp_port)
    else:
        config.update(port=args.port, baudrate=args.baud)
    return config


def link_name(args):
    if args.host is not None:
        return f"{args.host}:{args.tcp_port}"
    return args.port


# Link failures that waiting does not cure: the command ends at the first of them. Anything
# else (no answer yet, a board still booting, a network that is not up) is retried until the
# connect time-out.
PERMANENT_LINK_FAILURES = (
    "Connection refused",  # nothing listens at that host and port
    "could not resolve to any address",  # an unknown host name
    "No such file or directory",  # no such serial device
    "Inappropriate ioctl for device",  # a path that is not a serial device
    "Is a directory",
    "is busy",  # another program holds the serial port
    "Permission denied",
    "baud rate",  # a speed the port does not take
    "contains a NUL byte",
)
RETRY_NOTICE_AFTER = 1.0


# What a bare system message means here.
_HINTS = {"Inappropriate ioctl for device": "not a serial device"}


def explained(reason):
    for text, hint in _HINTS.items():
        if reason and text in reason:
            return f"{reason} ({hint})"
    return reason


def is_permanent(reason):
    return reason is not None and any(text in reason for text in PERMANENT_LINK_FAILURES)


async def connect(session, watch, timeout, notice=None):
    """Connects and waits for CONNECTED; raises ConnectFailed with the session's last word.

    The first failure that waiting cannot cure ends the wait at once. Otherwise, once the link
    has not come up within a moment, `notice("connecting… (retrying)")` says that it is being
    retried (again with the reason each time the reason changes)."""
    loop = asyncio.get_running_loop()
    notice_at = loop.time() + RETRY_NOTICE_AFTER
    errors_seen = watch.link_errors
    said = set()
    await session.connect()
    connected = asyncio.ensure_future(session.wait_connected(timeout))
    try:
        while not connected.done():
            watch.changed.clear()
            changed = asyncio.ensure_future(watch.changed.wait())
            await asyncio.wait({connected, changed}, timeout=None if said else max(0.0, notice_at - loop.time()),
                               return_when=asyncio.FIRST_COMPLETED)
            changed.cancel()
            if connected.done():
                break
            reason = None
            if watch.link_errors > errors_seen:
                errors_seen = watch.link_errors
                reason = watch.last_link_error
                if is_permanent(reason):
                    raise ConnectFailed(explained(reason))
            # Any event wakes this loop (a status report comes before CONNECTED): the notice
            # waits for a new failure or for the moment to have passed.
            due = reason is not None or (not said and loop.time() >= notice_at)
            if notice is not None and due and reason not in said:
                said.add(reason)
                notice(f"{reason}; connecting… (retrying)" if reason else "connecting… (retrying)")
        try:
            connected.result()
        except (TimeoutError, asyncio.TimeoutError):
            reason = watch.last_link_error or "the controller did not answer"
            raise ConnectFailed(f"{reason} (gave up after {timeout:g} s)") from None
    finally:
        if not connected.done():
            connected.cancel()


def build_session(args, watch, overrides=None):
    config = link_config(args)
    config.update(overrides or {})
    return grbl.GrblSession(config, None, watch)

