"""Runs mypy's stubtest on emberlink and its submodules.

The import of the native module registers its submodules in sys.modules under their dotted
names; they are entered here as well (if missing), so that a module built before that still
checks.
Arguments are passed on to stubtest.
"""

import sys

import emberlink
from emberlink import grbl
from mypy import stubtest

MODULES = {
    "emberlink.grbl": grbl,
    "emberlink.grbl.types": grbl.types,
    "emberlink.grbl.parser": grbl.parser,
}


def main() -> int:
    for name, module in MODULES.items():
        sys.modules.setdefault(name, module)
    sys.argv = [sys.argv[0], *sys.argv[1:], "emberlink"]
    return stubtest.main()


if __name__ == "__main__":
    assert emberlink.grbl is grbl
    sys.exit(main())
