#!/usr/bin/env python3
"""Prints the emulator's side of a demo run from the JSON summary it wrote at exit; given the
job, it tells the job's lines from the session's own (the build-info query on connecting).

    scripts/demo_summary.py EMULATOR_STDOUT [JOB]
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


def job_lines(path):
    """The lines of the job that reach the controller: blank and comment-only lines do not."""
    from emberlink import grbl

    with open(path, encoding="utf-8") as job:
        return sum(1 for line in job.read().split("\n") if grbl.parser.strip_gcode_comments(line.rstrip("\r")))


def main(argv):
    if len(argv) not in (2, 3):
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
    if len(argv) == 3 and "lines_received" in summary:
        job = job_lines(argv[2])
        own = summary["lines_received"] - job
        shown = shown.replace(f"lines received: {summary['lines_received']}",
                              f"lines received: {summary['lines_received']} (the job's {job} and {own} of the session's own)", 1)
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
