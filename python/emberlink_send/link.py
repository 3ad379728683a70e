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
        # Lines acknowledged so far in the job, and that count when the first error arrived.
        # Progress and events reach the loop in the order the session produced them, so the
        # count at the error marks the failing line; later oks (GRBL answers the lines behind
        # a failed one) would otherwise move it.
        self.job_lines = 0
        self.lines_at_error = None
        self.changed = asyncio.Event()

    def mark_job_start(self, lines=0):
        self.job_errors.clear()
        self.device_lines.clear()
        self.job_finished = 0
        self.job_lines = lines
        self.lines_at_error = None

    def progress(self, op_index):
        self.job_lines = max(self.job_lines, op_index + 1)

    def _error_seen(self):
        if self.lines_at_error is None:
            self.lines_at_error = self.job_lines

    def __call__(self, name, payload):
        if name == "state_changed":
            self.state = payload
            if payload.error is not None:
                self.job_errors.append(payload.error)
                self._error_seen()
        elif name == "connection_status_changed":
            self.connection = payload
            if payload[0] == "ERROR":
                self.last_link_error = payload[1]
                self.link_errors += 1
        elif name == "command_status_changed":
            if payload[0] == "ERROR" and payload[1] and payload[1] not in self.device_lines[-1:]:
                self.device_lines.append(payload[1])
                self._error_seen()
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


async def connect(session, watch, timeout, give_up_on_error=False):
    """Connects and waits for CONNECTED; raises ConnectFailed with the session's last word.

    `give_up_on_error`: the first ERROR ends the wait (a device path that does not exist will
    not start to exist by retrying, as a USB adapter being plugged in might)."""
    await session.connect()

    def connected():
        return watch.connection is not None and watch.connection[0] == "CONNECTED"

    await watch.wait_until(lambda: connected() or (give_up_on_error and watch.link_errors > 0), timeout)
    if not connected():
        if give_up_on_error and watch.link_errors:
            raise ConnectFailed(watch.last_link_error)
        reason = watch.last_link_error or "the controller did not answer"
        raise ConnectFailed(f"{reason} (gave up after {timeout:g} s)")


def build_session(args, watch):
    return grbl.GrblSession(link_config(args), None, watch)


def missing_device(session):
    """True for a serial session whose device path does not exist."""
    import os

    uri = session.resource_uri or ""
    return uri.startswith("serial://") and not os.path.exists(uri[len("serial://"):])
