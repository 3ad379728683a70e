"""parse_state from Python: the native call against the same algorithm written with `re`.

A session parses a status report every poll interval, and host applications call the parser
directly when they replay logs, so the native function should be clearly cheaper than what a
Python implementation would cost. Prints microseconds per call and the ratio; asserts nothing.
"""
import copy
import re
import timeit

import emberlink

parser = emberlink.grbl.parser
DeviceState = emberlink.grbl.types.DeviceState

REPORT = "<Run|MPos:12.345,-67.890,3.000|FS:1500,8000|Bf:15,128|WCO:1.000,2.000,0.500>"

# --- the pure-Python equivalent ------------------------------------------------------------------

POS_RE = re.compile(r":(-?\d+\.?\d*),(-?\d+\.?\d*)(?:,(-?\d+\.?\d*))?(?:,(-?\d+\.?\d*))?")
FS_RE = re.compile(r"FS:(\d+),(\d+)")
BF_RE = re.compile(r"Bf:(\d+),(\d+)")
STATUS_NAMES = {"IDLE", "RUN", "HOLD", "JOG", "ALARM", "DOOR", "CHECK", "HOME", "SLEEP", "TOOL", "QUEUE", "LOCK",
                "UNLOCK", "CYCLE", "TEST"}


class PyState:
    __slots__ = ("status", "error", "machine_pos", "work_pos", "wco", "feed_rate", "spindle_speed",
                 "buffer_available", "buffer_rx_available")

    def __init__(self):
        self.status = "UNKNOWN"
        self.error = None
        self.machine_pos = [None, None, None]
        self.work_pos = [None, None, None]
        self.wco = [0.0, 0.0, 0.0]
        self.feed_rate = None
        self.spindle_speed = None
        self.buffer_available = None
        self.buffer_rx_available = None


def _position(attr, name):
    if not attr.startswith(name + ":"):
        return None
    m = POS_RE.search(attr)
    if m is None:
        return None
    values = [float(g) if g is not None else 0.0 for g in m.groups()]
    return values if m.group(4) is not None else values[:3]


def _int(text):
    try:
        v = int(text)
    except ValueError:
        return None
    return v if -2**63 <= v < 2**63 else None


def parse_state_py(state_str, base, report_in_inches=False):
    s = copy.copy(base)
    s.machine_pos, s.work_pos, s.wco = list(base.machine_pos), list(base.work_pos), list(base.wco)
    if len(state_str) < 2 or state_str[0] != "<" or state_str[-1] != ">":
        return s
    pieces = [p for p in state_str[1:-1].split("|") if p]
    mpos = wpos = wco = False
    for i, field in enumerate(pieces):
        if i == 0:
            name, colon, rest = field.partition(":")
            upper = name.upper()
            s.status = upper if upper in STATUS_NAMES else "UNKNOWN"
            if s.status == "ALARM" and colon:
                s.error = ("alarm", rest)
            continue
        p = _position(field, "MPos")
        if p is not None:
            s.machine_pos, mpos = p, True
            continue
        p = _position(field, "WPos")
        if p is not None:
            s.work_pos, wpos = p, True
            continue
        p = _position(field, "WCO")
        if p is not None:
            s.wco, wco = p, True
            continue
        if len(field) > 2 and field.startswith("FS:"):
            m = FS_RE.search(field)
            if m and (v := _int(m.group(1))) is not None:
                s.feed_rate = v
        elif len(field) > 2 and field.startswith("Bf:"):
            m = BF_RE.search(field)
            if m:
                a, b = _int(m.group(1)), _int(m.group(2))
                if a is not None and b is not None:
                    s.buffer_available, s.buffer_rx_available = a, b
    if report_in_inches:
        for seen, attr in ((mpos, "machine_pos"), (wpos, "work_pos"), (wco, "wco")):
            if seen:
                setattr(s, attr, [v * 25.4 if v is not None else None for v in getattr(s, attr)])
    n = max(3, len(s.machine_pos), len(s.work_pos), len(s.wco))
    for attr in ("machine_pos", "work_pos", "wco"):
        lst = getattr(s, attr)
        lst.extend([0.0] * (n - len(lst)))
    full = lambda lst: all(v is not None for v in lst)  # noqa: E731
    if mpos and wpos and not wco and full(s.machine_pos) and full(s.work_pos):
        s.wco = [m - w for m, w in zip(s.machine_pos, s.work_pos)]
    if mpos and full(s.machine_pos) and full(s.wco):
        s.work_pos = [m - o for m, o in zip(s.machine_pos, s.wco)]
    elif wpos and full(s.work_pos) and full(s.wco):
        s.machine_pos = [w + o for w, o in zip(s.work_pos, s.wco)]
    return s


# --- measurement ---------------------------------------------------------------------------------

def per_call_us(fn, number=20000, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e6


def main():
    native_base = parser.parse_state("<Idle|MPos:0,0,0|FS:0,0|WCO:1.000,2.000,0.500>")
    py_base = parse_state_py("<Idle|MPos:0,0,0|FS:0,0|WCO:1.000,2.000,0.500>", PyState())

    native = parser.parse_state(REPORT, native_base)
    python = parse_state_py(REPORT, py_base)
    for attr in ("machine_pos", "work_pos", "wco", "feed_rate", "buffer_available", "buffer_rx_available"):
        assert getattr(native, attr) == getattr(python, attr), attr  # the two compute the same thing

    t_native = per_call_us(lambda: parser.parse_state(REPORT, native_base))
    t_python = per_call_us(lambda: parse_state_py(REPORT, py_base))
    print(f"report: {REPORT}")
    print(f"native parse_state:      {t_native:8.3f} us/call")
    print(f"pure-Python re version:  {t_python:8.3f} us/call")
    print(f"speed-up:                {t_python / t_native:8.1f}x")


if __name__ == "__main__":
    main()
