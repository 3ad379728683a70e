#!/usr/bin/env bash
# Runs the C++ benchmarks of a build folder, then the Python benchmark scripts (with the build
# folder on the path, for the bench-only probe module).
set -euo pipefail
dir=$1; py=$2
for b in "$dir"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
for s in bench/*.py; do
  [ -f "$s" ] || continue
  echo "== $s"
  PYTHONPATH="$dir${PYTHONPATH:+:$PYTHONPATH}" "$py" "$s"
done
