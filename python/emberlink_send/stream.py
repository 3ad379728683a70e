"""Running the program as a session job: progress, the way the job ended, check mode, and the
cancel that a Ctrl-C asks for."""
import asyncio
from dataclasses import dataclass, field

from emberlink import grbl
from emberlink_send.display import DEFAULT_AXES

DeviceStatus = grbl.types.DeviceStatus

# Past this many failing lines the check stops: a file this wrong (or a controller that fell
# into alarm and refuses everything) is not helped by a longer list.
CHECK_ERROR_LIMIT = 20
CANCEL_TIMEOUT = 5.0
SETTLE_TIMEOUT = 5.0
VERDICT_TIMEOUT = 1.0


class Interrupted(Exception):
    """A Ctrl-C (or a termination request) arrived while waiting."""


# The states in which the controller waits with the job's lines still queued: a program pause
# (M0/M1) or a feed hold, a safety door, a manual tool change (grblHAL). Cycle start resumes.
PAUSED_STATES = (DeviceStatus.HOLD, DeviceStatus.DOOR, DeviceStatus.TOOL)
# The code of the device error a session leaves for a job that failed or was refused.
JOB_ERROR = -1


@dataclass
class LineError:
    number: int  # 1-based line number in the file, None when the failing line is not known
    text: str


@dataclass
class Outcome:
    lines: int = 0  # lines acknowledged by the controller (blank and comment lines included)
    sent: int = 0  # of a check: the lines that went to the controller
    seconds: float = 0.0
    finished: bool = False
    cancelled: bool = False
    error: LineError = None
    errors: list = field(default_factory=list)  # every LineError of a check run


async def race(awaitable, interrupted):
    """The awaitable's result, or Interrupted once `interrupted` is set first."""
    work = asyncio.ensure_future(awaitable)
    stop = asyncio.ensure_future(interrupted.wait())
    try:
        await asyncio.wait({work, stop}, return_when=asyncio.FIRST_COMPLETED)
    finally:
        stop.cancel()
    if work.done():
        return work.result()
    work.add_done_callback(_drop_result)
    raise Interrupted()


async def wait_at_most(awaitable, timeout):
    """The awaitable's result, or TimeoutError after `timeout` seconds. Unlike wait_for, a
    session's future is never cancelled: the session completes it later and would find it
    cancelled."""
    work = asyncio.ensure_future(awaitable)
    done, _ = await asyncio.wait({work}, timeout=timeout)
    if not done:
        work.add_done_callback(_drop_result)
        raise TimeoutError("no answer in time")
    return work.result()


def _drop_result(task):
    if not task.cancelled():
        task.exception()


def describe(device_error, device_line):
    """"error:20: Unsupported Command: ..." from the state's error and the raw device line."""
    text = f"{device_error.title}: {device_error.description}"
    return f"{device_line}: {text}" if device_line else text


def answer_text(line):
    """"error:20: Unsupported Command: ..." for an error answer; other lines as they are."""
    kind, _, code = line.partition(":")
    if kind == "error":
        return f"{line}: {describe(grbl.parser.error_code_to_device_error(code.strip()), None)}"
    if kind == "ALARM":
        return f"{line}: {describe(grbl.parser.alarm_code_to_device_error(code.strip()), None)}"
    return line


class JobRunner:
    """Streams programs over one connected session and tells how each job ended."""

    def __init__(self, session, watch, display, interrupted, keys=None):
        self.session = session
        self.watch = watch
        self.display = display
        self.interrupted = interrupted
        self.keys = keys
        self._resuming = None
        self._text = self._op_line_map = self._time_left = None

    def paused(self):
        state = self.watch.state
        return state is not None and state.status in PAUSED_STATES

    def _resume(self):
        """Enter while paused: cycle start. Outside a pause Enter does nothing."""
        if not self.paused() or (self._resuming is not None and not self._resuming.done()):
            return
        self._resuming = asyncio.ensure_future(self.session.set_hold(False))
        self._resuming.add_done_callback(self._resumed)

    def _resumed(self, future):
        if not future.cancelled() and future.exception() is not None:
            self.display.message(f"cycle start could not reach the controller: {future.exception()}")

    async def run(self, program, text=None, title="Streaming", first_index=0, op_line_map=None, time_left=None):
        """One job over `text` (default: the whole program; `op_line_map` maps its lines to the
        program's, identity by default). `time_left(lines)`: the seconds still to run once that
        many lines of the program are done, for the display. Ctrl-C cancels it."""
        loop = asyncio.get_running_loop()
        text = program.text if text is None else text
        outcome = Outcome(lines=first_index)
        total = len(program)

        def on_progress(op_index):
            self.watch.progress(op_index)
            outcome.lines = self.watch.job_lines
            self._show(program, outcome)

        if op_line_map is None:
            op_line_map = {index: index for index in range(total)}
        self._text, self._op_line_map, self._time_left = text, op_line_map, time_left
        self.watch.mark_job_start(first_index)
        self._link_errors_at_start = self.watch.link_errors
        self.display.start(title, program.sendable_count(), program.sent_within(first_index),
                           self._left(first_index))
        if self.keys is not None:
            self.keys.start(loop, self._resume)
        started = loop.time()
        job = self.session.run(text, op_line_map, None, on_progress)
        ticker = asyncio.ensure_future(self._tick(program, outcome))
        try:
            try:
                await race(job, self.interrupted)
            except Interrupted:
                outcome.cancelled = True
                await self.cancel(job)
        finally:
            ticker.cancel()
            if self.keys is not None:
                self.keys.stop()
            outcome.seconds = loop.time() - started
            self.display.stop(program.sent_within(outcome.lines))
        if not outcome.cancelled:
            await self._judge(program, outcome)
        return outcome

    async def cancel(self, job):
        """The session's stop (feed hold, soft reset, safety-off commands), then the job's own end,
        each within a limit."""
        self.display.message("Cancelling: feed hold, reset once stopped, then the safety-off commands.")
        try:
            await wait_at_most(self.session.cancel(), CANCEL_TIMEOUT)
        except (ConnectionError, TimeoutError) as error:
            self.display.message(f"cancel could not reach the controller: {error}")
        if job is None:
            return
        try:
            await wait_at_most(job, CANCEL_TIMEOUT)
        except TimeoutError:
            pass

    async def _judge(self, program, outcome):
        # A failed job still resolves run() to None; the device error it leaves in the state
        # tells it apart from a finished one, and only a finished one reports job_finished.
        # The state keeps the first error of the job (a job start clears it); the events seen
        # since the start stand in when a reconnect has cleared the state since. Events and
        # the future's result travel separately to the loop, so the verdict may trail a moment.
        def verdict():
            return self.session.state.error or (self.watch.job_errors[:1] or [None])[0]

        await self.watch.wait_until(lambda: verdict() is not None or self.watch.job_finished, VERDICT_TIMEOUT)
        error = verdict()
        if error is None and self.watch.job_finished:
            outcome.finished = True
            outcome.lines = len(program)  # trailing comment lines are never acknowledged
            return
        # The session names the line of the job text whose answer failed the job; None for a
        # failure on no line (an alarm, a lost link, a refusal before the first byte). A line
        # of a resume's preamble is no line of the program.
        failed = self.session.job_failed_line
        preamble_line = None
        if failed is not None and failed not in self._op_line_map:
            preamble_line = self._text.split("\n", failed + 1)[failed].rstrip("\r")
        failed = self._op_line_map.get(failed)
        number = failed + 1 if failed is not None else None
        if failed is not None:
            outcome.lines = failed  # the lines before it were answered "ok"
        if error is not None and error.code == JOB_ERROR:
            text = error.description  # the session's own account: "Job failed" says the rest
        elif error is not None:
            text = describe(error, self._device_line(error.code))
        else:
            text = "the job ended before every line was acknowledged"
        if preamble_line is not None:
            text = f"the preamble's line {preamble_line!r}: {text}"
        if self.watch.link_errors > self._link_errors_at_start and self.watch.last_link_error:
            text += f" (the link reported: {self.watch.last_link_error})"
        outcome.error = LineError(number, text)

    def _device_line(self, code):
        """The controller's own "error:N" or "ALARM:N" line for `code`, if one was reported."""
        for line in self.watch.device_lines:
            _, _, number = line.partition(":")
            if number.strip() == str(code):
                return line
        return None

    def _left(self, lines):
        return self._time_left(lines) if self._time_left is not None else None

    def _show(self, program, outcome):
        firmware = self.session.firmware
        self.display.update(program.sent_within(outcome.lines), self.watch.state, self.paused(),
                            self._left(outcome.lines), axes=firmware.axes if firmware else DEFAULT_AXES)

    async def _tick(self, program, outcome):
        # Machine state and position change between acknowledgements too (long moves, pauses).
        while True:
            await asyncio.sleep(0.2)
            self._show(program, outcome)

    async def check(self, program):
        """Runs the program through GRBL's check mode ("$C") and leaves check mode again; the
        outcome lists every failing line.

        One line per exchange, each awaiting its own answer: a job would stop at the first
        error (and reset the controller, losing the modal state the later lines rely on), and
        an answer that shares a read with other answers cannot be tied to its line exactly.
        Check mode moves nothing, so the answers come as fast as the link carries them."""
        outcome = Outcome()
        loop = asyncio.get_running_loop()
        started = loop.time()
        answer = await race(self.session.execute_interactive_command("$C"), self.interrupted)
        if not answer or answer[-1] != "ok":
            raise CheckModeRefused(answer_text(answer[-1]) if answer else "no answer")
        self.display.start("Checking", program.sendable_count())
        checked = 0
        try:
            for index, code in program.codes():
                answer = await race(self.session.execute_interactive_command(code), self.interrupted)
                if not answer or answer[-1] != "ok":
                    outcome.errors.append(LineError(index + 1, answer_text(answer[-1]) if answer else "no answer"))
                outcome.lines = index + 1
                checked += 1
                outcome.sent = checked
                self.display.update(checked, self.watch.state)
                if len(outcome.errors) >= CHECK_ERROR_LIMIT:
                    break
            else:
                outcome.lines = len(program)
        except Interrupted:
            outcome.cancelled = True
        finally:
            self.display.stop(checked)
        if outcome.cancelled:
            # The soft reset of the cancel also ends check mode.
            await self.cancel(None)
        else:
            # Leaving check mode makes GRBL reset itself; the next job waits until it is idle.
            await race(self.session.execute_interactive_command("$C"), self.interrupted)
            await self._settle()
        outcome.seconds = loop.time() - started
        outcome.finished = not outcome.cancelled and not outcome.errors
        return outcome

    async def leave_check_mode(self):
        """Takes a controller left in check mode (by an earlier check that was cut short) out
        of it, so that the job is run rather than only parsed. True if it was in check mode."""
        if self.session.state.status != DeviceStatus.CHECK:
            return False
        await race(self.session.execute_interactive_command("$C"), self.interrupted)
        await self._settle()
        return True

    async def _settle(self):
        await race(self.watch.wait_until(self._out_of_check_mode, SETTLE_TIMEOUT), self.interrupted)

    def _out_of_check_mode(self):
        state = self.session.state
        return state.status not in (DeviceStatus.CHECK, DeviceStatus.RUN, DeviceStatus.UNKNOWN)


class CheckModeRefused(Exception):
    """The controller answered "$C" with something other than "ok"."""
