#!/usr/bin/env bash
# Checks the type stubs in stubs/emberlink-stubs against the emberlink module that the Python
# interpreter imports (the installed wheel, or a build folder named by PYTHONPATH), and the
# example application in examples/ and the usage cases in tests/typing/ against the stubs with
# mypy --strict (which also fails on a refusal marked there that the stubs no longer make).
#   scripts/check_types.sh
#   PYTHONPATH=build/x scripts/check_types.sh
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-.venv/bin/python}

# The stubs under the module's own name, so that they are found whether or not the wheel that
# carries them as emberlink-stubs is installed.
stub_root=$(mktemp -d "${TMPDIR:-/tmp}/emberlink-stubs.XXXXXX")
trap 'rm -rf "$stub_root"' EXIT
cp -r stubs/emberlink-stubs "$stub_root/emberlink"
export MYPYPATH=$stub_root
cache=${MYPY_CACHE_DIR:-$stub_root/cache}

"$python" scripts/run_stubtest.py
"$python" -m mypy --strict --cache-dir "$cache" --no-error-summary examples/ tests/typing/
echo "check_types: stubs match the module; examples/ and tests/typing/ pass mypy --strict"
