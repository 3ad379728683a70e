#!/usr/bin/env bash
# make demo: starts the GRBL emulator on a pseudo-terminal with a 20x clock, streams a job to it
# with emberlink-send, then prints what the emulator saw. The emulator is stopped on every way
# out of this script.
#   scripts/demo.sh JOB.nc
set -euo pipefail
cd "$(dirname "$0")/.."

job=${1:?usage: scripts/demo.sh JOB.nc}
bin=$PWD/.venv/bin
speed=${DEMO_SPEED:-20}
workdir=build/demo
mkdir -p "$workdir"
emulator_out=$workdir/emulator.out
emulator_err=$workdir/emulator.err

# A session of its own: a Ctrl-C at the terminal reaches emberlink-send, which cancels the job
# on a controller that is still there to take the soft reset.
setsid "$bin/emberlink-grbl-emulator" --speed "$speed" >"$emulator_out" 2>"$emulator_err" &
emulator=$!
stop_emulator() {
  if kill -0 "$emulator" 2>/dev/null; then
    kill -TERM "$emulator" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$emulator" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$emulator" 2>/dev/null || true
  fi
  wait "$emulator" 2>/dev/null || true
}
trap stop_emulator EXIT
# Ctrl-C is emberlink-send's to handle (it cancels the job and exits 130); both summaries
# still follow.
trap ':' INT
trap 'exit 143' TERM

# The first line the emulator prints is the path of its pseudo-terminal.
pty=""
for _ in $(seq 100); do
  pty=$(head -n 1 "$emulator_out" 2>/dev/null || true)
  [ -n "$pty" ] && break
  kill -0 "$emulator" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$pty" ]; then
  echo "demo: the emulator did not start:" >&2
  cat "$emulator_err" >&2
  exit 1
fi

echo "demo: emulator on $pty at ${speed}x, streaming $job ($(wc -l <"$job") lines)"
status=0
"$bin/emberlink-send" --port "$pty" "$job" || status=$?

stop_emulator
trap - EXIT
summary=0
"$bin/python" scripts/demo_summary.py "$emulator_out" "$job" || summary=$?
[ "$status" -ne 0 ] || status=$summary
exit "$status"
