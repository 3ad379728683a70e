"""What the person at the terminal sees: a live progress bar while a job streams, plain lines
otherwise."""
import sys

RICH_HINT = "the progress bar needs the 'rich' package (pip install rich); streaming without it"


def machine_text(state):
    """"Run  X12.500 Y3.000 Z0.000" from a DeviceState (work position where it is known)."""
    if state is None:
        return ""
    position = state.work_pos if any(v is not None for v in state.work_pos) else state.machine_pos
    axes = " ".join(f"{axis}{value:.3f}" for axis, value in zip("XYZA", position) if value is not None)
    return f"{state.status.name.capitalize():<6} {axes}".rstrip()


def left_text(time_left, done):
    """"about 1:02 left" from the estimate's time left after `done` lines, or nothing."""
    if time_left is None:
        return ""
    from emberlink_send.planning import format_duration

    return f"about {format_duration(time_left(done))} left"


class PlainDisplay:
    """No live output, for --no-progress; for pipes and logs (`steps`) a line at every tenth."""

    def __init__(self, stream=None, steps=False):
        self.stream = stream or sys.stdout
        self.steps = steps
        self.time_left = None  # seconds left after n lines, from the job's estimate
        self._title, self._total, self._next = "", 0, 0

    def start(self, title, total, done=0):
        self._title, self._total = title, total
        self._next = (done * 10 // total + 1) if total else 11

    def update(self, done, state):
        if not self.steps or not self._total:
            return
        tenth = done * 10 // self._total
        if tenth >= self._next:
            self._next = tenth + 1
            left = left_text(self.time_left, done)
            self.message(f"{self._title}: {tenth * 10}% ({done}/{self._total} lines) {left} {machine_text(state)}".rstrip())

    def stop(self, done):
        pass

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


class RichDisplay:
    """A rich progress bar: percentage, lines, lines/s, time left (from the job's estimate, the
    line rate says nothing about how long the moves take), machine state and position."""

    def __init__(self, console):
        from rich.progress import (
            BarColumn,
            MofNCompleteColumn,
            Progress,
            ProgressColumn,
            TaskProgressColumn,
            TextColumn,
        )
        from rich.text import Text

        class RateColumn(ProgressColumn):
            def render(self, task):
                speed = task.finished_speed or task.speed
                return Text(f"{speed:,.0f} lines/s" if speed else "– lines/s", style="progress.data.speed")

        self.console = console
        self._progress = Progress(
            TextColumn("[bold]{task.description}"),
            BarColumn(),
            TaskProgressColumn(),
            MofNCompleteColumn(),
            TextColumn("lines"),
            RateColumn(),
            TextColumn("{task.fields[left]}"),
            TextColumn("{task.fields[machine]}"),
            console=console,
            transient=False,
        )
        self._task = None
        self._relay = StderrRelay(console)
        self.time_left = None

    def start(self, title, total, done=0):
        self._relay.start()
        self._progress.start()
        self._task = self._progress.add_task(title, total=total or 1, completed=done, machine="",
                                             left=left_text(self.time_left, done))

    def update(self, done, state):
        if self._task is not None:
            self._progress.update(self._task, completed=done, machine=machine_text(state),
                                  left=left_text(self.time_left, done))

    def stop(self, done):
        if self._task is not None:
            self._progress.update(self._task, completed=done)
            self._progress.stop()
            self._progress.remove_task(self._task)
            self._task = None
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
