"""The summaries printed when a check or a job has ended."""


def duration_text(seconds):
    """"4.2 s", "36 s", "9 min 36 s", "1 h 2 min 5 s"."""
    if seconds < 10:
        return f"{max(seconds, 0.0):.1f} s"
    whole = round(seconds)
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    if hours:
        return f"{hours} h {minutes} min {secs} s"
    if minutes:
        return f"{minutes} min {secs} s"
    return f"{secs} s"


def _plural(count, word):
    return f"{count} {word}{'s' if count != 1 else ''}"


def unsent_note(program):
    """What the line counts leave out: blank and comment-only lines never reach the controller,
    so both sides count only the lines that do."""
    unsent = len(program) - program.sendable_count()
    if not unsent:
        return ""
    verb = "is" if unsent == 1 else "are"
    return f" ({_plural(unsent, 'blank or comment-only line')} {verb} not sent)"


def failure_text(error, total):
    if error.number is None and error.text.startswith("Job refused"):
        return error.text
    if error.number is None:
        return f"Job failed: {error.text}"
    return f"Job failed at line {error.number} of {total}: {error.text}"


def print_job(outcome, program, line_text=None):
    """`line_text(number)`: the text of a line of the file, to show the failing one."""
    total = len(program)
    sent = program.sent_within(outcome.lines)
    if outcome.finished:
        print(f"Finished in {duration_text(outcome.seconds)}.", flush=True)
        print(f"Sent {sent} of {program.sendable_count()} lines, 0 errors{unsent_note(program)}.", flush=True)
        return
    if outcome.error is not None:
        print(failure_text(outcome.error, total), flush=True)
        if outcome.error.number is not None and line_text is not None:
            print(f"  {outcome.error.number} | {line_text(outcome.error.number)}", flush=True)
    elif outcome.cancelled:
        print(f"Job cancelled after line {outcome.lines} of {total}.", flush=True)
    errors = 0 if outcome.cancelled else 1
    print(
        f"Sent {sent} of {program.sendable_count()} lines in {duration_text(outcome.seconds)}, "
        f"{_plural(errors, 'error')}{unsent_note(program)}.",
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
        f"Checked {outcome.sent} of {program.sendable_count()} lines in {duration_text(outcome.seconds)}, "
        f"{_plural(count, 'error')}{stopped}{unsent_note(program)}.",
        flush=True,
    )


def print_alarm_hint(state):
    """A reset during motion leaves GRBL in alarm (position lost): say how to go on."""
    if state.status.name == "ALARM":
        print("The controller is in alarm: unlock it ($X) or home it ($H) before the next job.", flush=True)
