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


def estimate(program, settings=None, first=0):
    """The JobClock of `program` with the controller's `$$` pairs (GRBL's defaults when None)."""
    result = grbl.estimate_job(program.text, settings)
    return JobClock(result["line_s"], first)


async def controller_settings(session):
    """The controller's `$$` pairs, or None when it does not give them in time."""
    import asyncio

    try:
        return await asyncio.wait_for(session.read_settings(), SETTINGS_TIMEOUT)
    except (ConnectionError, TimeoutError, asyncio.TimeoutError, RuntimeError):
        return None


def describe_estimate(clock, source):
    """"estimated time 1:02:03 (GRBL 1.1 default settings)." """
    return f"estimated time {format_duration(clock.total)} ({source})."


class Resume:
    """What streams to resume `program` at its line `number` (counting from 1): the preamble,
    then the program from that line on; every streamed line's op is its line in the program,
    so progress counts the program's own lines (the preamble's lines count as none)."""

    def __init__(self, program, number):
        self.index = number - 1
        self.preamble, self.rest = grbl.resume_program(program.text, self.index)
        self.text = self.preamble + self.rest
        preamble_lines = self.preamble.count("\n")
        rest_lines = len(program) - self.index
        self.op_line_map = {preamble_lines + k: self.index + k for k in range(rest_lines)}
