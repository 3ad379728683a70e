"""What the person at the terminal sees: one live status line while a job streams (with the pause
prompt above it while the machine waits), plain lines otherwise."""
import sys
import time

RICH_HINT = "the progress bar needs the 'rich' package (pip install rich); streaming without it"
PAUSE_PROMPT = "Paused (program pause / hold / door): press Enter to resume, Ctrl-C to stop"
BAR_MIN, BAR_MAX = 8, 40


DEFAULT_AXES = "XYZABC"


def machine_text(state, axes=DEFAULT_AXES):
    """"Run  X12.500 Y3.000 Z0.000" from a DeviceState (work position where it is known), each
    value named by the controller's axis letters."""
    if state is None:
        return ""
    position = state.work_pos if any(v is not None for v in state.work_pos) else state.machine_pos
    axes = " ".join(f"{axis}{value:.3f}" for axis, value in zip(axes, position) if value is not None)
    return f"{status_text(state):<6} {axes}".rstrip()


def status_text(state):
    """The state word with what its sub-state tells the operator: a hold still braking is not yet
    one a cycle start resumes."""
    word = state.status.name.capitalize()
    if state.sub_state is None:
        return word
    if word == "Hold":
        return "Hold (stopping)" if state.sub_state == 1 else word
    return f"{word}:{state.sub_state}"


def clock_text(seconds):
    """0:02:13"""
    seconds = max(0, int(seconds))
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def left_text(seconds, short=False):
    """"about 1:02 left" ("1:02 left" when `short`) from the estimate's seconds left, or
    nothing without an estimate."""
    if seconds is None:
        return ""
    from emberlink_send.planning import format_duration

    return f"{format_duration(seconds)} left" if short else f"about {format_duration(seconds)} left"


def fit(text, width):
    """`text` cut to `width` columns, an ellipsis marking the cut."""
    if len(text) <= width:
        return text
    return text[: max(0, width - 1)] + "…" if width > 0 else ""


def status_segments(width, title, done, total, elapsed, machine, left=None):
    """The status line as (text, style) pieces no wider than `width` columns together: the
    fixed texts first, the bar in the room left (shrinking, gone below BAR_MIN), then the time
    left (`left` seconds, from the estimate; shortened where the whole line does not fit, gone
    where not even the machine's state would fit after it), the machine's state and position
    last and cut where the line is narrow."""
    fraction = done / total if total else 1.0
    head = f"{title} "
    figures = f"{int(fraction * 100):3d}% {done}/{total} lines {clock_text(elapsed)}"
    tail = f"  {machine}" if machine else ""
    state = tail[: 2 + len(machine.split()[0])] if machine else ""
    fixed = len(head) + len(figures)
    remaining = ""
    if left is not None:
        full, short = f"  {left_text(left)}", f"  {left_text(left, short=True)}"
        if fixed + len(full) + len(tail) <= width:
            remaining = full
        elif fixed + len(short) + len(state) <= width:
            remaining = short
    room = width - fixed - len(remaining) - len(tail) - 1
    bar = min(BAR_MAX, room)
    pieces = [(head, "bold")]
    if bar >= BAR_MIN:
        filled = min(bar, int(fraction * bar))
        pieces += [("━" * filled, "bar.complete"), ("━" * (bar - filled), "bar.back"), (" ", "")]
    pieces += [(figures, "progress.percentage"), (remaining, "progress.remaining"), (tail, "")]
    fitted, used = [], 0
    for text, style in pieces:
        text = fit(text, width - used) if used + len(text) > width else text
        if text:
            fitted.append((text, style))
            used += len(text)
        if used >= width:
            break
    return fitted


class PlainDisplay:
    """No live output, for --no-progress; for pipes and logs (`steps`) a line at every tenth.
    The pause prompt is printed once each time the machine starts to wait."""

    def __init__(self, stream=None, steps=False):
        self.stream = stream or sys.stdout
        self.steps = steps
        self._title, self._total, self._next = "", 0, 0
        self._paused = False

    def start(self, title, total, done=0, left=None):
        self._title, self._total = title, total
        self._next = (done * 10 // total + 1) if total else 11
        self._paused = False

    def update(self, done, state, paused=False, left=None, axes=DEFAULT_AXES):
        if paused != self._paused:
            self._paused = paused
            if paused:
                self.message(PAUSE_PROMPT)
        if not self.steps or not self._total:
            return
        tenth = done * 10 // self._total
        if tenth >= self._next:
            self._next = tenth + 1
            parts = (f"{self._title}: {tenth * 10}% ({done}/{self._total} lines)", left_text(left), machine_text(state, axes))
            self.message(" ".join(part for part in parts if part))

    def stop(self, done):
        self._paused = False

    def message(self, text):
        print(text, file=self.stream, flush=True)


class StderrRelay:
    """While a live display runs, bytes written to file descriptor 2 (the extension's own
    diagnostics go there directly, bypassing sys.stderr) are printed above the display instead
    of through the middle of it."""

    def __init__(self, console):
        self.console = console
        self._saved = None
        self._thread = None

    def start(self):
        import os
        import threading

        sys.stderr.flush()
        read_end, write_end = os.pipe()
        self._saved = os.dup(2)
        os.dup2(write_end, 2)
        os.close(write_end)
        self._thread = threading.Thread(target=self._relay, args=(read_end,), daemon=True)
        self._thread.start()

    def _relay(self, read_end):
        import os

        with os.fdopen(read_end, "rb") as pipe:
            for line in pipe:
                self.console.print(line.decode(errors="replace").rstrip("\n"), markup=False, highlight=False, style="dim")

    def stop(self):
        import os

        if self._saved is None:
            return
        sys.stderr.flush()
        os.dup2(self._saved, 2)  # the pipe's last writer closes: the relay reads its end
        os.close(self._saved)
        self._saved = None
        self._thread.join(2.0)


class StatusLine:
    """The live region: the pause prompt (while paused) over the status line, each line cut to
    the terminal's width so that nothing wraps, whatever the width."""

    def __init__(self):
        self.title, self.done, self.total = "", 0, 0
        self.started = time.monotonic()
        self.machine = ""
        self.paused = False
        self.left = None  # seconds still to run, from the estimate

    def __rich_console__(self, console, options):
        from rich.text import Text

        # One column short of the edge: a line that fills the last column leaves some
        # terminals at a pending wrap, which the next redraw turns into an extra line.
        width = max(1, options.max_width - 1)
        if self.paused:
            yield Text(fit(PAUSE_PROMPT, width), style="bold yellow", no_wrap=True, overflow="crop")
        line = Text(no_wrap=True, overflow="crop")
        for text, style in status_segments(width, self.title, self.done, self.total,
                                           time.monotonic() - self.started, self.machine, self.left):
            line.append(text, style=style or None)
        yield line


class RichDisplay:
    """The live status line on a terminal: bar, percentage, lines, elapsed time, time left (from
    the job's estimate: the line rate says nothing about how long the moves take), machine state
    and position."""

    def __init__(self, console):
        from rich.live import Live

        self.console = console
        self._line = StatusLine()
        self._live = Live(self._line, console=console, refresh_per_second=4, transient=False)
        self._running = False
        self._relay = StderrRelay(console)

    def start(self, title, total, done=0, left=None):
        line = self._line
        line.title, line.total, line.done, line.left = title, total, done, left
        line.started, line.machine, line.paused = time.monotonic(), "", False
        self._relay.start()
        self._live.start(refresh=True)
        self._running = True

    def update(self, done, state, paused=False, left=None, axes=DEFAULT_AXES):
        # Live redraws four times a second on its own; only the prompt comes and goes at once.
        if self._running:
            changed = paused != self._line.paused
            self._line.done, self._line.machine, self._line.paused = done, machine_text(state, axes), paused
            self._line.left = left
            if changed:
                self._live.refresh()

    def stop(self, done):
        if self._running:
            self._line.done, self._line.paused = done, False
            self._live.refresh()
            self._live.stop()
            self._running = False
        self._relay.stop()

    def message(self, text):
        self.console.print(text, markup=False, highlight=False)


def make_display(want_progress, stream=None):
    """A RichDisplay on a terminal when asked for, else a PlainDisplay; says so when rich is
    missing rather than failing the job."""
    stream = stream or sys.stdout
    if not want_progress:
        return PlainDisplay(stream)
    try:
        from rich.console import Console
    except ImportError:
        print(f"emberlink-send: {RICH_HINT}", file=sys.stderr)
        return PlainDisplay(stream, steps=True)
    console = Console(file=stream)
    if not console.is_terminal:
        return PlainDisplay(stream, steps=True)
    return RichDisplay(console)
