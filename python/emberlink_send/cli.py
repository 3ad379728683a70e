"""emberlink-send's command line: arguments, the order of the steps, messages and exit codes."""
import argparse
import asyncio
import sys

from emberlink_send.command import (
    EXIT_FAILED,
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_USAGE,
    Reporter,
    add_link_arguments,
    check_link_arguments,
    with_session,
)

PROG = "emberlink-send"
# Homing runs as one command whose answer comes when the cycle ends, so the session's command
# time-out must outlast a homing cycle over a long axis at GRBL's default seek rate.
HOMING_TIMEOUT = 180.0
# After "$X" or "$H" the status polls bring the controller's new state.
UNLOCK_SETTLE_TIMEOUT = 2.0

EPILOG = """\
While streaming, a pause on the controller (M0/M1, a feed hold, the safety
door, a tool change) shows "Paused": press Enter to resume (cycle start),
Ctrl-C to stop.

exit status: 0 the job finished, 1 the controller reported an error or alarm
(or the check found failing lines), 2 bad arguments or an unreadable file, 3 no
connection, 130 interrupted by Ctrl-C (the job is stopped: feed hold, soft reset
once the machine stops, then the safety-off commands).
"""

reporter = Reporter(PROG)
fail = reporter.fail


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Stream a G-code file to a GRBL 1.1 or grblHAL controller.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("file", help='the G-code file; "-" reads standard input')
    add_link_arguments(parser, required=False)  # --estimate needs no controller
    parser.add_argument("--check", action="store_true", help="run the file in GRBL's check mode ($C) first")
    parser.add_argument("--unlock", action="store_true", help="unlock the controller ($X) before the job")
    parser.add_argument("--home", action="store_true", help="home the machine ($H) before the job")
    parser.add_argument("--no-progress", action="store_true", help="no live progress bar")
    parser.add_argument(
        "--estimate", action="store_true",
        help="print how long the job takes as GRBL's planner runs it (GRBL's default settings) and exit; no controller",
    )
    parser.add_argument(
        "--from-line", metavar="N", type=int,
        help="resume at the file's line N (counting from 1): print the preamble that restores the state and "
        "position, then stream it and the rest",
    )
    args = parser.parse_args(argv)
    check_link_arguments(parser, args, link_needed=not args.estimate)
    if args.from_line is not None and args.from_line < 1:
        parser.error("--from-line counts from 1")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    # A terminal or pipe that cannot show a character must not end the job half way.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="replace")
    try:
        # Imported after the arguments so that --help works without the extension.
        from emberlink_send.program import read_program

        if not reporter.start_log(args.log):
            return EXIT_USAGE
        try:
            program = read_program(args.file, sys.stdin)
        except (OSError, ValueError) as error:
            fail(f"cannot read {args.file}: {getattr(error, 'strerror', None) or error}")
            return EXIT_USAGE
        except MemoryError:
            fail(f"cannot read {args.file}: not enough memory to hold it")
            return EXIT_USAGE
        from emberlink_send import planning

        resume = None
        if args.from_line is not None:
            try:
                resume = planning.Resume.before_connecting(program, args.from_line)
            except ValueError as error:
                # The planner counts lines from 0, the command from 1.
                fail(str(error).replace(f"line {args.from_line - 1}:", f"line {args.from_line}:", 1))
                return EXIT_USAGE
        if args.estimate:
            first = resume.index if resume else 0
            clock = planning.estimate(program, None, first)
            lines = f"lines {first + 1} to {len(program)} of {len(program)}" if resume else f"{len(program)} lines"
            print(f"{lines}; {planning.describe_estimate(clock, 'GRBL 1.1 default settings')}")
            return EXIT_OK
        return asyncio.run(_send(args, program, resume))
    except KeyboardInterrupt:
        # Before the job's own handler is in place (or after it is gone): nothing to cancel.
        return EXIT_INTERRUPTED


async def _send(args, program, resume=None):
    from emberlink_send.display import RichDisplay, make_display

    display = make_display(not args.no_progress)
    overrides = {"command_timeout": HOMING_TIMEOUT} if args.home else None

    async def body(session, watch, interrupts):
        from emberlink_send.keys import EnterKey

        keys = EnterKey(stdin_is_program=args.file == "-", quiet=isinstance(display, RichDisplay))
        return await _job(args, program, resume, session, watch, interrupts, display, keys)

    return await with_session(args, reporter, body, say=display.message, session_config=overrides)


async def _job(args, program, resume, session, watch, interrupts, display, keys):
    from emberlink_send import link, planning, report
    from emberlink_send.program import Program
    from emberlink_send.stream import CheckModeRefused, Interrupted, JobRunner, race

    firmware = session.firmware
    if resume:
        try:
            resume = resume.for_controller(firmware)
        except ValueError as error:
            fail(str(error).replace(f"line {resume.index}:", f"line {resume.number}:", 1))
            fail("nothing was sent")
            return EXIT_USAGE
    first = resume.index if resume else 0
    problems = [f"line {problem.number} {problem.reason}"
                for problem in program.problems(session.rx_buffer_size) if problem.number > first]
    if resume:
        # A resume streams the lines before its first only as the preamble that stands for them.
        problems[:0] = [f"line {problem.number} of the preamble {problem.reason}"
                        for problem in Program(resume.preamble).problems(session.rx_buffer_size)]
    if problems:
        for problem in problems:
            fail(problem)
        fail("nothing was sent")
        return EXIT_USAGE

    for wanted, command, doing in ((args.unlock, "$X", "Unlocking"), (args.home, "$H", "Homing")):
        if not wanted:
            continue
        display.message(f"{doing} the controller ({command}).")
        try:
            answer = await race(session.execute_interactive_command(command), interrupts.event)
        except Interrupted:
            if command == "$H":
                # The homing cycle moves the machine until it ends: a Ctrl-C stops it.
                await JobRunner(session, watch, display, interrupts.event).cancel(None)
            raise
        if not answer or answer[-1] != "ok":
            from emberlink_send.stream import answer_text

            fail(f"the controller refused {command}: {answer_text(answer[-1]) if answer else 'no answer'}")
            return EXIT_FAILED
    if args.unlock or args.home:
        await race(watch.wait_until(lambda: _not_in_alarm(session), UNLOCK_SETTLE_TIMEOUT), interrupts.event)
    if not _not_in_alarm(session):
        error = session.state.error
        title = f" ({error.title})" if error is not None else ""
        fail(f"the controller is in alarm{title}: pass --unlock ($X) or --home ($H)")
        fail("nothing was sent")
        return EXIT_FAILED

    # The estimate plans with the controller's own settings, read before the job (and a check) runs.
    settings = await race(planning.controller_settings(session), interrupts.event)
    try:
        clock = planning.estimate(program, settings, first, firmware)
        source = "the controller's settings" if settings else planning.default_settings_name(firmware)
    except ValueError:  # a timing setting the planner cannot use
        clock = planning.estimate(program, None, first, firmware)
        source = planning.default_settings_name(firmware)
    estimated = planning.describe_estimate(clock, source)

    runner = JobRunner(session, watch, display, interrupts.event, keys)
    name = link.link_name(args)
    if args.check:
        display.message(f"Checking {program.sendable_count()} lines on {name} in check mode.")
        try:
            checked = await runner.check(program)
        except CheckModeRefused as error:
            fail(f"the controller refused check mode: {error}")
            return EXIT_FAILED
        report.print_check(checked, program)
        if checked.cancelled:
            return interrupts.status()
        if checked.errors:
            return EXIT_FAILED
    elif await runner.leave_check_mode():
        display.message("The controller was in check mode ($C); left it to run the job for real.")
    if resume:
        display.message(f"Resuming at line {first + 1}; the preamble:")
        for line in resume.preamble.splitlines():
            display.message(f"  {line}")
        display.message(f"Streaming the preamble and lines {first + 1} to {len(program)} to {name}; {estimated}")
        outcome = await runner.run(program, resume.text, first_index=first, op_line_map=resume.op_line_map,
                                   time_left=clock.left)
    else:
        display.message(f"Streaming {program.sendable_count()} lines to {name}{report.unsent_note(program)}; {estimated}")
        outcome = await runner.run(program, time_left=clock.left)
    report.print_job(outcome, program, program.line)
    if not outcome.finished:
        report.print_alarm_hint(session.state)
    if outcome.cancelled:
        return interrupts.status()
    return EXIT_OK if outcome.finished else EXIT_FAILED


def _not_in_alarm(session):
    return session.state.status.name != "ALARM"
