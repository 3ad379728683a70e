"""The streaming benchmark's job: deterministic, realistic G-code of 10 to 30 bytes a line.

Mostly G1 cuts with X/Y words (some with a feed or a laser power word), G0 travel moves,
a few M-words, inline "(...)" comments, trailing ";" comments and now and then a
comment-only line, all from a fixed-seed generator so that every run streams the same text.
"""
import random
import re

SEED = 20261218
MIN_LEN, MAX_LEN = 10, 30

_PAREN = re.compile(rb"\([^)\n]*\)")
_SEMI = re.compile(rb";[^\n]*")
_EDGE_SPACE = re.compile(rb"^[ \t\r\f\v]+|[ \t\r\f\v]+$", re.M)


def _coord(rng, digits):
    return f"{rng.uniform(0.0, 400.0):.{digits}f}"


def _candidate(rng):
    roll = rng.random()
    if roll < 0.55:
        line = f"G1 X{_coord(rng, 3)} Y{_coord(rng, 3)}"
        if rng.random() < 0.2:
            line += f" S{rng.randrange(0, 1000)}"
    elif roll < 0.70:
        line = f"G1 X{_coord(rng, 2)} Y{_coord(rng, 2)} F{rng.randrange(300, 6000, 100)}"
    elif roll < 0.85:
        line = f"G0 X{_coord(rng, 1)} Y{_coord(rng, 1)}"
    elif roll < 0.92:
        line = f"G1 X{_coord(rng, 3)} ; pass {rng.randrange(1, 20)}"
    elif roll < 0.97:
        line = f"(seg {rng.randrange(1000)}) G1 Y{_coord(rng, 2)}"
    elif roll < 0.99:
        line = f"M3 S{rng.randrange(100, 1000)} (laser)"
    else:
        line = f"; layer {rng.randrange(1, 500)} start"
    return line


def make_job(lines, seed=SEED):
    """Returns the job text: `lines` lines, each terminated by a newline."""
    rng = random.Random(seed)
    out = []
    while len(out) < lines:
        line = _candidate(rng)
        if MIN_LEN <= len(line) <= MAX_LEN:
            out.append(line)
    return "\n".join(out) + "\n"


def strip_comments(data):
    """The job as bytes without comments: "(...)" removed, then from ";" on cut, then trimmed
    per line. Line count and order are kept; comment-only lines become empty."""
    data = _PAREN.sub(b"", data)
    data = _SEMI.sub(b"", data)
    return _EDGE_SPACE.sub(b"", data)


def sent_bytes(text):
    """Bytes a character-counting streamer writes for this job: every non-empty stripped line
    with its newline terminator."""
    lines = strip_comments(text.encode()).split(b"\n")
    return sum(len(line) + 1 for line in lines if line)
