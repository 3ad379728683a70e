"""The summaries printed when a check or a job has ended."""


def _rate(lines, seconds):
    return lines / seconds if seconds > 0 else 0.0


def print_job(outcome, program):
    total = len(program)
    if outcome.error is not None:
        where = f"line {outcome.error.number}" if outcome.error.number else "the end of the file"
        print(f"Job failed at {where}: {outcome.error.text}", flush=True)
    elif outcome.cancelled:
        print(f"Job cancelled after line {outcome.lines} of {total}.", flush=True)
    errors = 0 if outcome.finished or outcome.cancelled else 1
    print(
        f"Sent {outcome.lines} of {total} lines in {outcome.seconds:.1f} s "
        f"({_rate(outcome.lines, outcome.seconds):.0f} lines/s), {errors} error{'s' if errors != 1 else ''}.",
        flush=True,
    )


def print_check(outcome, program):
    for error in outcome.errors:
        where = f"line {error.number}" if error.number else "unknown line"
        print(f"Check: {where}: {error.text}", flush=True)
    if outcome.cancelled:
        print("Check cancelled.", flush=True)
        return
    count = len(outcome.errors)
    print(
        f"Checked {outcome.lines} of {len(program)} lines in {outcome.seconds:.1f} s, "
        f"{count} error{'s' if count != 1 else ''}.",
        flush=True,
    )


def print_alarm_hint(state):
    """A reset during motion leaves GRBL in alarm (position lost): say how to go on."""
    if state.status.name == "ALARM":
        print("The controller is in alarm: unlock it with $X (or home it with $H) before the next job.", flush=True)
