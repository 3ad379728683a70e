"""Runs mypy's stubtest on emberlink and its submodules.

The submodules of the native module are reachable only as attributes (they are not entered in
sys.modules at import), so stubtest could not import them by name; they are entered here first.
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
