"""The G-code file as the session will see it: its lines, which of them reach the wire, and the
lines that must not be sent at all."""
import os
import re
from array import array
from dataclasses import dataclass

from emberlink import grbl

# GRBL acts on "?", "!" and "~" wherever they appear in a line, so one left in the code part of
# a line would query, hold or resume the machine instead of reaching the G-code parser; bytes
# outside printable ASCII are realtime commands too (0x80 and above) or control characters.
_UNSENDABLE = re.compile(r"[^\t -~]|[?!~]")
_UNSENDABLE_IN_TEXT = re.compile(r"[^\t\n\r -~]|[?!~]")

# The text is held whole while it streams (the session takes it as one string) and the session
# keeps its own copy: a file is refused past this size, or past an eighth of the machine's
# memory where that is less, rather than ending in a MemoryError part way.
MAX_PROGRAM_BYTES = 512 * 1024 * 1024
_READ_CHUNK = 1024 * 1024


@dataclass(frozen=True)
class Problem:
    """A line refused before anything is sent; `number` counts from 1."""

    number: int
    reason: str


class Program:
    """The lines of a G-code text, split the way a session splits a job.

    Only the text and one flag per line are kept (a large job would otherwise be held several
    times over as lists of strings); the lines are split again where they are needed."""

    def __init__(self, text):
        self.text = text
        self._sent = bytearray()
        # _sent_before[i]: how many of the first i lines reach the controller.
        self._sent_before = array("L", [0])
        count = 0
        for line in iter_job_lines(text):
            sent = 1 if grbl.parser.strip_gcode_comments(line) else 0
            self._sent.append(sent)
            count += sent
            self._sent_before.append(count)

    def __len__(self):
        return len(self._sent)

    def sendable_count(self):
        """Lines that reach the controller (blank and comment-only lines never do)."""
        return self._sent_before[-1]

    def sent_within(self, lines):
        """How many of the first `lines` lines reach the controller."""
        return self._sent_before[max(0, min(lines, len(self._sent)))]

    def line(self, number):
        """The text of line `number` (counting from 1), "" past the end."""
        for index, line in enumerate(iter_job_lines(self.text), 1):
            if index == number:
                return line
        return ""

    def codes(self):
        """(index, code) of every line that is sent, code being what reaches the wire."""
        for index, line in enumerate(iter_job_lines(self.text)):
            if self._sent[index]:
                yield index, grbl.parser.strip_gcode_comments(line)

    def problems(self, rx_buffer_size):
        """Lines the controller cannot take safely: realtime or non-ASCII bytes outside a
        comment, or a line too long ever to fit in its receive buffer (the stream would wait
        for room that never comes)."""
        # Most files have neither anywhere, comments included: a look over the whole text
        # spares stripping every line again.
        longest = max(map(len, iter_job_lines(self.text)), default=0)
        if longest + 1 <= rx_buffer_size and not _UNSENDABLE_IN_TEXT.search(self.text):
            return []
        found = []
        for index, code in self.codes():
            if _UNSENDABLE.search(code):
                bad = sorted(set(_UNSENDABLE.findall(code)))
                shown = ", ".join(repr(c) for c in bad)
                found.append(Problem(index + 1, f"contains {shown} outside a comment, which GRBL would not read as G-code"))
            elif len(code) + 1 > rx_buffer_size:
                found.append(
                    Problem(index + 1, f"is {len(code) + 1} bytes long, more than the controller's {rx_buffer_size}-byte receive buffer")
                )
        return found


def iter_job_lines(text, block=1 << 20):
    """Lines at each "\\n", a "\\r" before it dropped, no empty line after a final terminator.
    Split a block of about `block` characters at a time: fast, without a list of every line."""
    start, end_of_text = 0, len(text)
    last = end_of_text - 1 if text.endswith("\n") else end_of_text
    while start < end_of_text:
        end = text.find("\n", min(start + block, last))
        if end < 0 or end > last:
            end = last
        for line in text[start:end].split("\n"):
            yield line[:-1] if line.endswith("\r") else line
        start = end + 1


def split_job_lines(text):
    return list(iter_job_lines(text))


def program_size_limit():
    """MAX_PROGRAM_BYTES, or an eighth of the machine's memory where that is less."""
    try:
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        return MAX_PROGRAM_BYTES
    return max(1, min(MAX_PROGRAM_BYTES, memory // 8))


def size_text(count):
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if count >= size:
            return f"{count / size:.3g} {unit}"
    return f"{count} bytes"


def read_limited(source, limit, why="the most a job may hold on this machine"):
    """Everything `source` (a binary file) holds, or ValueError once it passes `limit` bytes:
    a device such as /dev/zero never ends, a pipe may not either."""
    chunks, total = [], 0
    while True:
        chunk = source.read(min(_READ_CHUNK, limit + 1 - total))
        if not chunk:
            return b"".join(chunks)
        total += len(chunk)
        if total > limit:
            raise ValueError(f"larger than {size_text(limit)}, {why}")
        chunks.append(chunk)


def read_program(path, stdin, limit=None):
    """The program in the file at `path` ("-" reads `stdin`); raises OSError or ValueError."""
    limit = program_size_limit() if limit is None else limit
    if path == "-":
        data = read_limited(stdin.buffer, limit)
    else:
        with open(path, "rb") as source:
            size = os.fstat(source.fileno()).st_size
            if size > limit:
                raise ValueError(f"{size_text(size)}, larger than {size_text(limit)}, the most a job may hold on this machine")
            data = read_limited(source, limit)
    try:
        return Program(data.decode("utf-8"))
    except UnicodeDecodeError as error:
        raise ValueError(f"not UTF-8 text (byte {error.start})") from None
