"""The G-code file as the session will see it: its lines, what of each reaches the wire, and
the lines that must not be sent at all."""
from dataclasses import dataclass

from emberlink import grbl

# GRBL acts on these bytes wherever they appear in a line, so one left in the code part of a
# line would hold, resume or query the machine instead of reaching the G-code parser.
_REALTIME_CHARACTERS = frozenset("?!~")


@dataclass(frozen=True)
class Problem:
    """A line refused before anything is sent; `number` counts from 1."""

    number: int
    reason: str


class Program:
    """The lines of a G-code text, split the way a session splits a job."""

    def __init__(self, text):
        self.text = text
        self.lines = split_job_lines(text)
        self.sent = [grbl.parser.strip_gcode_comments(line) for line in self.lines]

    def __len__(self):
        return len(self.lines)

    def sendable_count(self):
        """Lines that reach the controller (blank and comment-only lines never do)."""
        return sum(1 for code in self.sent if code)

    def next_sent_index(self, after):
        """The index of the first line after `after` that is sent, or None."""
        for index in range(after + 1, len(self.sent)):
            if self.sent[index]:
                return index
        return None

    def problems(self, rx_buffer_size):
        """Lines the controller cannot take safely: realtime or non-ASCII bytes outside a
        comment, or a line too long ever to fit in its receive buffer (the stream would wait
        for room that never comes)."""
        found = []
        for index, code in enumerate(self.sent):
            if not code:
                continue
            bad = sorted({c for c in code if c in _REALTIME_CHARACTERS or not (" " <= c <= "~" or c == "\t")})
            if bad:
                shown = ", ".join(repr(c) for c in bad)
                found.append(Problem(index + 1, f"contains {shown} outside a comment, which GRBL would not read as G-code"))
            elif len(code.encode()) + 1 > rx_buffer_size:
                found.append(
                    Problem(index + 1, f"is {len(code) + 1} bytes long, more than the controller's {rx_buffer_size}-byte receive buffer")
                )
        return found


def split_job_lines(text):
    """Lines at each "\\n", a "\\r" before it dropped, no empty line after a final terminator."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return [line[:-1] if line.endswith("\r") else line for line in lines]


def read_program(path, stdin):
    """The program in the file at `path` ("-" reads `stdin`); raises OSError or ValueError."""
    if path == "-":
        data = stdin.buffer.read()
    else:
        with open(path, "rb") as source:
            data = source.read()
    try:
        return Program(data.decode("utf-8"))
    except UnicodeDecodeError as error:
        raise ValueError(f"not UTF-8 text (byte {error.start})") from None
