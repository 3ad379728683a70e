#!/usr/bin/env bash
# Runs every libFuzzer harness in a build folder for a bounded time each. The inputs that once
# crashed a harness (tests/fuzz/regressions/<harness>/, committed) are replayed first, together
# with the working corpus; new inputs go to the working corpus only.
set -euo pipefail
dir=$1; seconds=${2:-60}
status=0
for f in "$dir"/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=tests/fuzz/corpus/$name
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "tests/fuzz/regressions/$name" ] && dirs+=("tests/fuzz/regressions/$name")
  echo "== $name (${seconds}s)"
  "$f" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/$name-" "${dirs[@]}" \
    2>&1 | tail -n 12 || status=1
done
exit $status
