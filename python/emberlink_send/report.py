"""The summaries printed when a check or a job has ended."""


def _rate(lines, seconds):
    return lines / seconds if seconds > 0 else 0.0


def print_job(outcome, program):
    total = len(program)
    if outcome.error is not None:
        # The controller answers in order, but one read can carry several answers and the
        # session counts a read's oks before its error: the line is where the job stopped,
        # give or take the lines in flight.
        where = f"near line {outcome.error.number}" if outcome.error.number else "at the end of the file"
        print(f"Job failed {where}: {outcome.error.text}", flush=True)
        if outcome.error.text.startswith("error:"):
            print("Run with --check to find every failing line exactly.", flush=True)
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
    stopped = " (stopped at the error limit)" if count and outcome.lines < len(program) else ""
    print(
        f"Checked {outcome.lines} of {len(program)} lines in {outcome.seconds:.1f} s, "
        f"{count} error{'s' if count != 1 else ''}{stopped}.",
        flush=True,
    )


def print_alarm_hint(state):
    """A reset during motion leaves GRBL in alarm (position lost): say how to go on."""
    if state.status.name == "ALARM":
        print("The controller is in alarm: unlock it with $X (or home it with $H) before the next job.", flush=True)
