"""emberlink-settings: back up a controller's settings, work offsets and startup lines to a text
file, show how the controller differs from such a file, and restore it."""
import argparse
import asyncio
import os
import sys
import tempfile
from datetime import datetime, timezone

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

PROG = "emberlink-settings"
READ_COMMANDS = ("$I", "$$", "$N", "$#")

EPILOG = """\
backup writes the controller's settings ($$), startup lines ($N) and work
offsets ($#) with its build information ($I); diff compares the controller with
such a file; restore writes what differs, one line at a time, each checked by
the controller's answer, then reads everything back. A restore into a
controller in alarm, or of another firmware or axis count, is refused unless
--force is given.

exit status: 0 done (diff: no differences), 1 differences (diff), a refused or
incomplete restore, or a controller that refused to answer, 2 bad arguments or
an unreadable file, 3 no connection, 130 interrupted by Ctrl-C.
"""

reporter = Reporter(PROG)
fail = reporter.fail


class Refused(Exception):
    """The controller answered a command with something other than "ok"."""


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Back up, compare and restore the settings of a GRBL 1.1 or grblHAL controller.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    from emberlink_send.command import version_text

    parser.add_argument("--version", action="version", version=version_text(PROG))
    actions = parser.add_subparsers(dest="action", metavar="ACTION", required=True)
    helps = {
        "backup": "write the controller's settings to FILE",
        "diff": "show what differs between the controller and FILE",
        "restore": "write the settings of FILE that differ, then read them back",
    }
    subparsers = {}
    for action, text in helps.items():
        sub = actions.add_parser(action, help=text, description=text[0].upper() + text[1:] + ".",
                                 epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
        sub.add_argument("file", metavar="FILE", help='the backup file; "-" for standard output or input')
        add_link_arguments(sub)
        subparsers[action] = sub
    subparsers["backup"].add_argument("--force", action="store_true", help="replace FILE if it exists")
    subparsers["restore"].add_argument(
        "--force", action="store_true", help="restore into a controller in alarm, or of another firmware or axis count"
    )
    args = parser.parse_args(argv)
    check_link_arguments(subparsers[args.action], args)
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        from emberlink_send.settings_file import BackupFormatError, parse_backup

        if not reporter.start_log(args.log):
            return EXIT_USAGE
        backup = None
        if args.action == "backup":
            if args.file != "-" and os.path.exists(args.file) and not args.force:
                fail(f"{args.file} exists; pass --force to replace it")
                return EXIT_USAGE
        else:
            try:
                backup = parse_backup(_read_text(args.file))
            except (OSError, ValueError) as error:
                fail(f"cannot read {args.file}: {getattr(error, 'strerror', None) or error}")
                return EXIT_USAGE
        return asyncio.run(with_session(args, reporter, lambda *link: ACTIONS[args.action](args, backup, *link),
                                        say=_say))
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


def _say(text):
    print(text, file=sys.stderr, flush=True)


# A backup is a few kilobytes; anything past this is not one (or never ends, as /dev/zero).
MAX_BACKUP_BYTES = 1 << 20


def _read_text(path):
    from emberlink_send.program import read_limited

    why = "more than a settings backup holds"
    if path == "-":
        data = read_limited(sys.stdin.buffer, MAX_BACKUP_BYTES, why)
    else:
        with open(path, "rb") as source:
            data = read_limited(source, MAX_BACKUP_BYTES, why)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ValueError(f"not UTF-8 text (byte {error.start})") from None


async def _command(session, interrupts, command):
    """The answer lines of `command` without the final "ok"; Refused for any other answer."""
    from emberlink_send.stream import answer_text, race

    try:
        answer = await race(session.execute_interactive_command(command), interrupts.event)
    except ValueError as error:  # not one plain GRBL line: nothing was sent
        raise Refused(f"{command!r}: {error}; not sent") from None
    if not answer or answer[-1] != "ok":
        raise Refused(f"{command}: {answer_text(answer[-1]) if answer else 'no answer'}")
    return answer[:-1]


async def read_snapshot(session, interrupts):
    from emberlink_send.settings_file import Snapshot

    snapshot = Snapshot()
    for command in READ_COMMANDS:
        snapshot.add_answer(command, await _command(session, interrupts, command))
    return snapshot


async def read_snapshot_or_report(session, interrupts):
    """The controller's snapshot, or None once its refusal is reported."""
    try:
        return await read_snapshot(session, interrupts)
    except Refused as error:
        fail(f"the controller refused {error}")
        return None


async def backup_action(args, _backup, session, watch, interrupts):
    from emberlink_send import link
    from emberlink_send.settings_file import format_backup

    snapshot = await read_snapshot_or_report(session, interrupts)
    if snapshot is None:
        return EXIT_FAILED
    taken = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    text = format_backup(snapshot, link.link_name(args), taken)
    if args.file == "-":
        sys.stdout.write(text)
        sys.stdout.flush()
        return EXIT_OK
    try:
        _write_whole(args.file, text)
    except OSError as error:
        fail(f"cannot write {args.file}: {error.strerror or error}")
        return EXIT_USAGE
    print(f"Wrote {len(snapshot.settings)} settings, {len(snapshot.startup)} startup lines and "
          f"{len(snapshot.offsets)} offsets of {snapshot.firmware()} to {args.file}.", flush=True)
    return EXIT_OK


def _write_whole(path, text):
    """Writes beside `path` and renames over it, so that a failure never leaves half a backup
    in place of a whole one."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=".emberlink-settings-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, 0o644 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


async def diff_action(args, backup, session, watch, interrupts):
    from emberlink_send.settings_file import differences

    controller = await read_snapshot_or_report(session, interrupts)
    if controller is None:
        return EXIT_FAILED
    _print_mismatch(backup, controller)
    found = differences(backup, controller)
    for difference in found:
        print(difference.describe(), flush=True)
    if not found:
        print(f"No differences: the controller matches {args.file}.", flush=True)
        return EXIT_OK
    print(f"{len(found)} difference{'s' if len(found) != 1 else ''}.", flush=True)
    return EXIT_FAILED


def _mismatch(backup, controller):
    """Why the backup may not fit this controller: other firmware, other axis count."""
    found = []
    if backup.firmware() != controller.firmware():
        found.append(f"the backup is of {backup.firmware()}, the controller runs {controller.firmware()}")
    if backup.axis_count() != controller.axis_count():
        found.append(f"the backup has {backup.axis_count()} axes, the controller {controller.axis_count()}")
    return found


def _print_mismatch(backup, controller):
    for text in _mismatch(backup, controller):
        print(f"Note: {text}.", flush=True)


async def restore_action(args, backup, session, watch, interrupts):
    from emberlink_send.settings_file import differences, offset_command

    controller = await read_snapshot_or_report(session, interrupts)
    if controller is None:
        return EXIT_FAILED
    refusals = _mismatch(backup, controller)
    state = session.state
    if state.status.name == "ALARM":
        title = f" ({state.error.title})" if state.error is not None else ""
        refusals.insert(0, f"the controller is in alarm{title}")
    if refusals and not args.force:
        for text in refusals:
            fail(f"restore refused: {text}")
        fail("nothing was written; pass --force to restore anyway")
        return EXIT_FAILED
    for text in refusals:
        print(f"Restoring anyway (--force): {text}.", flush=True)

    todo = [d for d in differences(backup, controller) if d.restorable]
    skipped = [d for d in differences(backup, controller) if not d.restorable]
    for difference in skipped:
        print(f"Skipped {difference.describe()}", flush=True)
    if not todo:
        print(f"Nothing to write: the controller already holds what {args.file} holds.", flush=True)
        return EXIT_OK

    refused = []
    written = 0

    async def write(line):
        nonlocal written
        try:
            await _command(session, interrupts, line)
        except Refused as error:
            return str(error)
        written += 1
        print(f"Wrote {line}", flush=True)
        return None

    settings = [d for d in todo if d.kind == "setting"]
    # A setting that depends on another (soft limits need homing enabled) is refused until the
    # other is written: what was refused in listing order gets one more turn at the end.
    retry = []
    for difference in settings:
        if await write(f"{difference.name}={difference.wanted}") is not None:
            retry.append(difference)
    for difference in retry:
        problem = await write(f"{difference.name}={difference.wanted}")
        if problem is not None:
            refused.append(problem)
    for difference in (d for d in todo if d.kind == "startup"):
        value = dict(backup.startup)[difference.name[2:]]
        problem = await write(f"{difference.name}={value}")
        if problem is not None:
            refused.append(problem)
    offsets = [d for d in todo if d.kind == "offset"]
    if offsets:
        units = await _command(session, interrupts, "$G")
        for difference in offsets:
            problem = await write(offset_command(difference.name, difference.values, backup.axes()))
            if problem is not None:
                refused.append(problem)
        # The G21 of the offset lines is modal: give the controller back the units it had.
        if any("G20" in line for line in units):
            await write("G20")

    for problem in refused:
        fail(f"not written: {problem}")
    after = await read_snapshot(session, interrupts)
    left = [d for d in differences(backup, after) if d.restorable]
    for difference in left:
        fail(f"did not take: {difference.describe()}")
    print(f"Wrote {written} line{'s' if written != 1 else ''}; read back: "
          f"{'every restorable item matches' if not left else f'{len(left)} did not take'}.", flush=True)
    return EXIT_OK if not left and not refused else EXIT_FAILED


ACTIONS = {"backup": backup_action, "diff": diff_action, "restore": restore_action}
