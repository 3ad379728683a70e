#!/usr/bin/env python3
"""Prints the emulator's side of a demo run from the JSON summary it wrote at exit.

    scripts/demo_summary.py EMULATOR_STDOUT
"""
import json
import sys


def last_summary(lines):
    """The last line of the output that is a JSON object, or None."""
    for line in reversed(lines):
        line = line.strip()
        if line.startswith("{"):
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if isinstance(value, dict):
                return value
    return None


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8", errors="replace") as out:
        summary = last_summary(out.read().splitlines())
    if summary is None:
        print("demo: the emulator wrote no summary", file=sys.stderr)
        return 1
    # The figures a reader checks first; the whole summary is in the file.
    wanted = [
        ("lines_received", "lines received"),
        ("errors", "errors"),
        ("alarms", "alarms"),
        ("overflows", "overflows"),
        ("max_bytes_in_flight", "most bytes in flight"),
        ("protocol_violations", "protocol violations"),
    ]
    shown = ", ".join(f"{label}: {summary[key]}" for key, label in wanted if key in summary)
    print(f"Emulator: {shown} (all figures: {argv[1]})")
    for violation in summary.get("violations", []):
        print(f"Emulator: protocol violation: {violation}")
    overflows = summary.get("overflows", 0)
    violations = summary.get("protocol_violations", 0)
    if overflows or violations:
        print("demo: the emulator saw receive-buffer overflows or protocol violations", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
