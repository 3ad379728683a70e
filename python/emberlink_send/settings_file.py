"""A controller's settings as emberlink-settings keeps them: what `$I`, `$$`, `$N` and `$#` answer,
written as the controller's own lines in a text file a person can read, and the comparison of
two such records. No session here: the command feeds it the answers."""
import re
from dataclasses import dataclass, field

SETTING = re.compile(r"^\$(\d+)=(.*)$")
STARTUP = re.compile(r"^\$N(\d+)=(.*)$")
BRACKETED = re.compile(r"^\[([^:\]]+):(.*)\]$")

# Work offsets that G10 L2 P<n> sets, by the number it takes (G59.1 to G59.3 on grblHAL).
WORK_OFFSETS = {"G54": 1, "G55": 2, "G56": 3, "G57": 4, "G58": 5, "G59": 6, "G59.1": 7, "G59.2": 8, "G59.3": 9}
# Stored positions that only a move to them and G28.1 / G30.1 set: compared, never written.
STORED_POSITIONS = ("G28", "G30")
# The rest of the "$#" answer changes with every job or probe, or does not survive a reset.
VOLATILE = ("G92", "TLO", "PRB", "HOME")
OFFSET_NAMES = frozenset(WORK_OFFSETS) | frozenset(STORED_POSITIONS) | frozenset(VOLATILE)
AXIS_LETTERS = "XYZABCUVW"
MM_PER_INCH = 25.4


class BackupFormatError(ValueError):
    """A line of a backup file that is none of the lines a backup holds."""


@dataclass
class Snapshot:
    """One controller's settings at one moment, each list in the controller's order."""

    build: list = field(default_factory=list)  # "$I" lines, e.g. "[VER:1.1h.20190825:]"
    settings: list = field(default_factory=list)  # ("100", "250.000") from "$100=250.000"
    startup: list = field(default_factory=list)  # ("0", "G54") from "$N0=G54"
    offsets: list = field(default_factory=list)  # ("G54", "0.000,0.000,0.000") from "$#"

    def add_answer(self, command, lines):
        """Takes in the answer lines (without the final "ok") to one of $I, $$, $N, $#."""
        for line in lines:
            line = line.strip()
            if not line or line.startswith("[MSG:") or line == "ok":
                continue
            if command == "$I":
                self.build.append(line)
            elif command == "$$" and (match := SETTING.match(line)):
                self.settings.append(match.groups())
            elif command == "$N" and (match := STARTUP.match(line)):
                self.startup.append(match.groups())
            elif command == "$#" and (match := BRACKETED.match(line)) and match[1] in OFFSET_NAMES:
                self.offsets.append(match.groups())

    def setting(self, key, default=None):
        return dict(self.settings).get(key, default)

    def firmware(self):
        """"grblHAL" or "GRBL", from the build information."""
        for line in self.build:
            if line.upper().startswith("[FIRMWARE:") and "GRBLHAL" in line.upper():
                return "grblHAL"
        return "GRBL"

    def axis_count(self):
        """From grblHAL's "[AXS:n:...]", else the number of values of a work offset, else 3."""
        for line in self.build:
            match = BRACKETED.match(line)
            if match and match[1] == "AXS":
                count = match[2].split(":")[0]
                if count.isdigit():
                    return int(count)
        for name, values in self.offsets:
            if name in WORK_OFFSETS:
                return len(values.split(","))
        return 3

    def axes(self):
        return AXIS_LETTERS[: self.axis_count()]

    def reports_inches(self):
        """Whether "$#" values are inches: bit 0 of $13."""
        value = self.setting("13", "0")
        try:
            return int(float(value)) & 1 == 1
        except ValueError:
            return False

    def offsets_mm(self):
        """{name: [values in mm]} of the work offsets and stored positions."""
        scale = MM_PER_INCH if self.reports_inches() else 1.0
        found = {}
        for name, values in self.offsets:
            if name in WORK_OFFSETS or name in STORED_POSITIONS:
                try:
                    found[name] = [float(v) * scale for v in values.split(",")]
                except ValueError:
                    continue
        return found


def format_backup(snapshot, source, taken):
    """The text of a backup file: comment lines, then the controller's own lines."""
    units = "inches ($13=1)" if snapshot.reports_inches() else "mm"
    lines = [
        f"; emberlink-settings backup of {source}, taken {taken}",
        f"; {snapshot.firmware()}, {snapshot.axis_count()} axes. Lines starting with ';' are comments.",
        ";",
        "; Build information ($I)",
        *snapshot.build,
        ";",
        "; Settings ($$)",
        *(f"${key}={value}" for key, value in snapshot.settings),
        ";",
        "; Startup lines ($N)",
        *(f"$N{key}={value}" for key, value in snapshot.startup),
        ";",
        f"; Work offsets and stored positions ($#), in {units}. G28, G30, G92, TLO and PRB are kept",
        "; for reference only: restore writes the work offsets.",
        *(f"[{name}:{values}]" for name, values in snapshot.offsets),
    ]
    return "\n".join(lines) + "\n"


def parse_backup(text):
    """The Snapshot a backup file holds; BackupFormatError names the first line it cannot read."""
    snapshot = Snapshot()
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith(";"):
            continue
        if match := STARTUP.match(line):
            snapshot.startup.append(match.groups())
        elif match := SETTING.match(line):
            snapshot.settings.append(match.groups())
        elif match := BRACKETED.match(line):
            if match[1] in OFFSET_NAMES:
                snapshot.offsets.append(match.groups())
            else:
                snapshot.build.append(line)
        else:
            raise BackupFormatError(f"line {number} is not a line of a settings backup: {raw[:60]!r}")
    if not snapshot.settings:
        raise BackupFormatError("it holds no settings ($$ lines): not a settings backup")
    return snapshot


def same_value(a, b):
    """Setting values compare as numbers where both are numbers ("10" and "10.000"), else as text."""
    if a == b:
        return True
    try:
        return float(a) == float(b)
    except ValueError:
        return False


@dataclass(frozen=True)
class Difference:
    """One item that differs: `kind` is "setting", "startup", "offset" or "position"; `wanted`
    and `found` are the backup's and the controller's values as text (None: absent there)."""

    kind: str
    name: str  # "$100", "$N0", "G54"
    wanted: str
    found: str
    restorable: bool = True
    values: tuple = ()  # of an offset: the backup's values in mm

    def describe(self):
        found = "not on the controller" if self.found is None else f"controller {self.found}"
        wanted = "not in the backup" if self.wanted is None else f"backup {self.wanted}"
        note = ""
        if self.kind == "position":
            note = f" (not restored: GRBL stores it only from the machine's position, with {self.name}.1)"
        elif not self.restorable:
            note = " (not restored)"
        return f"{self.name}: {found}, {wanted}{note}"


def _position_text(values, axes):
    return " ".join(f"{axis}{value:.3f}" for axis, value in zip(axes, values)) + " mm"


def differences(backup, controller):
    """What `controller` (a Snapshot) has other than `backup`, in the backup's order."""
    found = []
    have = dict(controller.settings)
    for key, value in backup.settings:
        if key not in have:
            found.append(Difference("setting", f"${key}", value, None, restorable=False))
        elif not same_value(value, have[key]):
            found.append(Difference("setting", f"${key}", value, have[key]))
    have = dict(controller.startup)
    for key, value in backup.startup:
        if key not in have:
            found.append(Difference("startup", f"$N{key}", repr(value), None, restorable=False))
        elif value.strip() != have[key].strip():
            found.append(Difference("startup", f"$N{key}", repr(value), repr(have[key])))
    wanted_mm, have_mm = backup.offsets_mm(), controller.offsets_mm()
    # Half the resolution of the coarser report (3 decimals in mm, 4 in inches), so that the
    # same offset read back in other units still compares equal.
    tolerance = 0.0013 if backup.reports_inches() or controller.reports_inches() else 0.0006
    axes = backup.axes()
    for name, values in wanted_mm.items():
        kind = "offset" if name in WORK_OFFSETS else "position"
        if name not in have_mm:
            found.append(Difference(kind, name, _position_text(values, axes), None, restorable=False))
            continue
        current = have_mm[name]
        if len(current) != len(values) or any(abs(a - b) > tolerance for a, b in zip(values, current)):
            found.append(Difference(kind, name, _position_text(values, axes), _position_text(current, axes),
                                    restorable=kind == "offset", values=tuple(values)))
    return found


def offset_command(name, values, axes):
    """The G10 line that sets work offset `name` to `values` (mm), e.g. "G21 G10 L2 P1 X1 Y2 Z3"."""
    words = " ".join(f"{axis}{_number(value)}" for axis, value in zip(axes, values))
    return f"G21 G10 L2 P{WORK_OFFSETS[name]} {words}"


def _number(value):
    text = f"{value:.4f}".rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text
