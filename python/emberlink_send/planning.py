"""The job's time as GRBL's own planner would run it, and resuming a job from one of its lines."""
from emberlink import grbl

SETTINGS_TIMEOUT = 5.0


def format_duration(seconds):
    """"1:02:03" or "2:03" (minutes and seconds)."""
    whole = max(0, int(round(seconds)))
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}" if hours else f"{minutes}:{secs:02d}"


class JobClock:
    """Seconds per program line from the estimate; the time left after a number of lines."""

    def __init__(self, line_seconds, first=0):
        self.line_seconds = list(line_seconds)
        self.first = first
        after = [0.0] * (len(self.line_seconds) + 1)
        for index in range(len(self.line_seconds) - 1, -1, -1):
            after[index] = after[index + 1] + self.line_seconds[index]
        self._after = after

    @property
    def total(self):
        """Seconds from the first line streamed (line `first`) to the end."""
        return self._after[min(self.first, len(self.line_seconds))]

    def left(self, done_lines):
        """Seconds still to run once `done_lines` lines of the program (counted from its start)
        are done."""
        return self._after[max(0, min(done_lines, len(self.line_seconds)))]


def estimate(program, settings=None, first=0, firmware=None):
    """The JobClock of `program` with the controller's `$$` pairs (the firmware's defaults when
    None) on `firmware` (a session's `firmware`; GRBL 1.1 when None)."""
    result = grbl.estimate_job(program.text, settings, firmware=firmware)
    return JobClock(result["line_s"], first)


def default_settings_name(firmware):
    """What the estimate assumed without the controller's settings."""
    kind = getattr(firmware, "kind", "grbl")
    return "grblHAL default settings" if kind == "grblhal" else "GRBL 1.1 default settings"


async def controller_settings(session):
    """The controller's `$$` pairs, or None when it does not give them in time."""
    import asyncio

    from emberlink_send.stream import wait_at_most

    try:
        # wait_at_most leaves the session's own future alone when the time is up.
        return await wait_at_most(session.read_settings(), SETTINGS_TIMEOUT)
    except (ConnectionError, TimeoutError, asyncio.TimeoutError, RuntimeError):
        return None


def describe_estimate(clock, source):
    """"estimated time 1:02:03 (GRBL 1.1 default settings)." """
    return f"estimated time {format_duration(clock.total)} ({source})."


class Resume:
    """What streams to resume `program` at its line `number` (counting from 1): the preamble,
    then the program from that line on; every streamed line's op is its line in the program,
    so progress counts the program's own lines (the preamble's lines count as none).

    The lines before `number` are read as `firmware` ("grbl", "grblhal" or a session's
    `firmware`; GRBL 1.1 when None) takes them: a line one controller refuses for its length
    the other may run."""

    def __init__(self, program, number, firmware=None):
        self.program = program
        self.number = number
        self.kind = getattr(firmware, "kind", firmware or "grbl")
        self.index = number - 1
        self.preamble, self.rest = grbl.resume_program(program.text, self.index, firmware=firmware)
        self.text = self.preamble + self.rest
        preamble_lines = self.preamble.count("\n")
        rest_lines = len(program) - self.index
        self.op_line_map = {preamble_lines + k: self.index + k for k in range(rest_lines)}

    @classmethod
    def before_connecting(cls, program, number):
        """The plan for whichever controller can resume there (GRBL's first), before the
        controller is known; ValueError when neither can, with GRBL's reason."""
        try:
            return cls(program, number)
        except ValueError as refused:
            try:
                return cls(program, number, "grblhal")
            except ValueError:
                raise refused from None

    def for_controller(self, firmware):
        """This plan as the connected controller takes the program (ValueError when it cannot
        resume there)."""
        kind = getattr(firmware, "kind", "grbl")
        return self if kind == self.kind else Resume(self.program, self.number, firmware)
