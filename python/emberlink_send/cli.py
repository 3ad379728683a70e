"""emberlink-send's command line: arguments, the order of the steps, messages and exit codes."""
import argparse
import asyncio
import signal
import sys

EXIT_OK = 0
EXIT_JOB_FAILED = 1
EXIT_USAGE = 2
EXIT_NO_LINK = 3
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143
DISCONNECT_TIMEOUT = 5.0

EPILOG = """\
exit status: 0 the job finished, 1 the controller reported an error or alarm (or the check
found failing lines), 2 bad arguments or an unreadable file, 3 no connection,
130 interrupted by Ctrl-C (the job is cancelled: soft reset and safety-off commands).
"""


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="emberlink-send",
        description="Stream a G-code file to a GRBL 1.1 or grblHAL controller.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("file", help='the G-code file; "-" reads standard input')
    link = parser.add_mutually_exclusive_group()
    link.add_argument("--port", metavar="PATH", help="serial device of the controller")
    link.add_argument("--host", metavar="H", help="controller reached over TCP (telnet)")
    parser.add_argument("--baud", metavar="N", type=int, default=115200, help="serial baud rate (default 115200)")
    parser.add_argument("--tcp-port", metavar="N", type=int, default=23, help="TCP port (default 23)")
    parser.add_argument("--check", action="store_true", help="run the file in GRBL's check mode ($C) first")
    parser.add_argument(
        "--connect-timeout", metavar="S", type=float, default=10.0, help="give up connecting after S seconds (default 10)"
    )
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
    if not args.estimate and args.port is None and args.host is None:
        parser.error("one of the arguments --port --host is required")
    if args.from_line is not None and args.from_line < 1:
        parser.error("--from-line counts from 1")
    if args.host is None and args.tcp_port != 23:
        parser.error("--tcp-port goes with --host")
    if args.port is None and args.baud != 115200:
        parser.error("--baud goes with --port")
    if not 0 < args.tcp_port < 65536:
        parser.error("--tcp-port must be between 1 and 65535")
    if not 0 < args.baud < 2**32:
        parser.error("--baud must be a positive number")
    if not args.connect_timeout > 0:
        parser.error("--connect-timeout must be more than 0")
    return args


def fail(text):
    print(f"emberlink-send: {text}", file=sys.stderr, flush=True)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        # Imported after the arguments so that --help works without the extension.
        from emberlink_send.program import read_program

        try:
            program = read_program(args.file, sys.stdin)
        except (OSError, ValueError) as error:
            fail(f"cannot read {args.file}: {getattr(error, 'strerror', None) or error}")
            return EXIT_USAGE
        from emberlink_send import planning

        if args.estimate:
            clock = planning.estimate(program)
            print(f"{len(program)} lines; {planning.describe_estimate(clock, 'GRBL 1.1 default settings')}")
            return EXIT_OK
        resume = None
        if args.from_line is not None:
            try:
                resume = planning.Resume(program, args.from_line)
            except ValueError as error:
                fail(str(error).replace(f"line {args.from_line - 1}:", f"line {args.from_line}:", 1))
                return EXIT_USAGE
        return asyncio.run(_send(args, program, resume))
    except KeyboardInterrupt:
        # Before the job's own handler is in place (or after it is gone): nothing to cancel.
        return EXIT_INTERRUPTED


async def _send(args, program, resume=None):
    from emberlink_send import link, planning, report
    from emberlink_send.display import make_display
    from emberlink_send.stream import CheckModeRefused, Interrupted, JobRunner, wait_at_most

    loop = asyncio.get_running_loop()
    interrupted = asyncio.Event()
    received = []

    def on_signal(number):
        received.append(number)
        if len(received) > 1:
            # A second request while the first is still being served: stop waiting.
            main_task.cancel()
        interrupted.set()

    main_task = asyncio.current_task()
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, on_signal, number)

    def interrupted_status():
        return EXIT_TERMINATED if received and received[0] == signal.SIGTERM else EXIT_INTERRUPTED

    watch = link.Watch()
    session = link.build_session(args, watch)
    display = make_display(not args.no_progress)
    try:
        try:
            await _race_connect(link, session, watch, args.connect_timeout, interrupted)
        except link.ConnectFailed as error:
            fail(f"cannot connect to {link.link_name(args)}: {error}")
            return EXIT_NO_LINK
        except Interrupted:
            return interrupted_status()

        problems = program.problems(session.rx_buffer_size)
        if problems:
            for problem in problems:
                fail(f"line {problem.number} {problem.reason}")
            fail("nothing was sent")
            return EXIT_USAGE

        # The estimate plans with the controller's own settings, read before anything else is sent.
        first = resume.index if resume else 0
        settings = await planning.controller_settings(session)
        try:
            clock = planning.estimate(program, settings, first)
            source = "the controller's settings" if settings else "GRBL 1.1 default settings"
        except ValueError:
            clock, source = planning.estimate(program, None, first), "GRBL 1.1 default settings"
        runner = JobRunner(session, watch, display, interrupted)
        if args.check:
            display.message(f"Checking {len(program)} lines on {link.link_name(args)} in check mode.")
            try:
                checked = await runner.check(program)
            except CheckModeRefused as error:
                fail(f"the controller refused check mode: {error}")
                return EXIT_JOB_FAILED
            except Interrupted:
                return interrupted_status()
            report.print_check(checked, program)
            if checked.cancelled:
                return interrupted_status()
            if checked.errors:
                return EXIT_JOB_FAILED
        elif await runner.leave_check_mode():
            display.message("The controller was in check mode ($C); left it to run the job for real.")
        display.time_left = clock.left
        estimated = planning.describe_estimate(clock, source)
        if resume:
            display.message(f"Resuming at line {first + 1}; the preamble:")
            for line in resume.preamble.splitlines():
                display.message(f"  {line}")
            display.message(f"Streaming the preamble and lines {first + 1} to {len(program)} to {link.link_name(args)}; "
                            f"{estimated}")
            outcome = await runner.run(program, resume.text, first_index=first, op_line_map=resume.op_line_map)
        else:
            display.message(f"Streaming {len(program)} lines to {link.link_name(args)}; {estimated}")
            outcome = await runner.run(program)
        report.print_job(outcome, program)
        if not outcome.finished:
            report.print_alarm_hint(session.state)
        if outcome.cancelled:
            return interrupted_status()
        return EXIT_OK if outcome.finished else EXIT_JOB_FAILED
    except asyncio.CancelledError:
        return interrupted_status()
    except (ConnectionError, TimeoutError, asyncio.TimeoutError) as error:
        fail(f"lost the controller: {error or 'no answer in time'}")
        return EXIT_NO_LINK
    finally:
        for number in (signal.SIGINT, signal.SIGTERM):
            loop.remove_signal_handler(number)
        try:
            await wait_at_most(session.disconnect(), DISCONNECT_TIMEOUT)
        except (TimeoutError, asyncio.CancelledError):
            pass


async def _race_connect(link, session, watch, timeout, interrupted):
    from emberlink_send.stream import race

    missing = link.missing_device(session)
    await race(link.connect(session, watch, timeout, give_up_on_error=missing), interrupted)
