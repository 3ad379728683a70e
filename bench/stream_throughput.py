"""Job streaming throughput: emberlink against a lean C++ and a plain-asyncio streamer.

The same 100,000-line job (10 to 30 bytes a line, G0/G1 words and comments, generated
deterministically) is streamed to a fast acknowledging device (bench/stream_throughput_device:
"ok" per line, a status report per "?", a 128-byte receive buffer whose overflows it counts)
over loopback TCP and over a pty, by three streamers, each in a process of its own:

  c++        bench/stream_throughput_baseline: character counting, blocking reads
  asyncio    bench/stream_throughput_lib/asyncio_client.py: a plain-asyncio Protocol
  emberlink  bench/stream_throughput_lib/emberlink_client.py: `GrblSession.run`

For each: lines/s, the streaming process's CPU seconds per 100,000 lines (all its threads,
from getrusage), the device process's CPU, and overflows; then emberlink's ratios against
both. Also: 100,000 progress callbacks (order, and how many loop drains carried them), and
the resident memory that holding a 1,000,000-line job costs, against the job's text size.

Figures, never pass/fail. Run: .venv/bin/python bench/stream_throughput.py [repeats]
with the bench build's folder (the device and the C++ streamer) on PYTHONPATH or in
EMBERLINK_BENCH_DIR; `make bench` does both.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
LIB = os.path.join(HERE, "stream_throughput_lib")
sys.path.insert(0, LIB)

import job  # noqa: E402

JOB_LINES = 100_000
MEMORY_JOB_REPEATS = 10  # the memory job is the throughput job ten times over
RUN_TIMEOUT = 60.0  # a streamer that hangs costs this once: it is not run again
STREAMERS = ("c++", "asyncio", "emberlink")
# Other builds of the module to compare in the same run, e.g. while trying a change to the
# engine: EMBERLINK_STREAM_VARIANTS="batched=build/try-batch;other=build/try-2" adds a row
# "emberlink[batched]" streamed with that folder first on the module path.
VARIANTS = dict(item.split("=", 1) for item in os.environ.get("EMBERLINK_STREAM_VARIANTS", "").split(";")
                if "=" in item)
TRANSPORTS = ("tcp", "pty")
# What the kernel counts of each streamer's measured window (perf stat, switched on and off by
# the streamer through perf's control FIFO); left out where perf cannot count here.
PERF_EVENTS = {"raw_syscalls:sys_enter": "syscalls", "syscalls:sys_enter_futex": "futex",
               "context-switches": "switches"}


def perf_can_count():
    try:
        done = subprocess.run(["perf", "stat", "-x", ",", "-e", ",".join(PERF_EVENTS), "true"],
                              capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0 and "not supported" not in done.stderr and "<not" not in done.stderr


PERF = perf_can_count()


def perf_wrapped(argv, env, folder):
    """argv run under perf stat with its events off until the streamer switches them on."""
    ctl, ack, out = (os.path.join(folder, name) for name in ("ctl", "ack", "counts.csv"))
    for fifo in (ctl, ack):
        os.mkfifo(fifo)
    env["EMBERLINK_BENCH_PERF_CTL"] = f"{ctl},{ack}"
    return ["perf", "stat", "-x", ",", "-D", "-1", "--control", f"fifo:{ctl},{ack}",
            "-e", ",".join(PERF_EVENTS), "-o", out, "--"] + argv, out


def perf_counts(path):
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) >= 3 and fields[2] in PERF_EVENTS and fields[0].isdigit():
                counts[PERF_EVENTS[fields[2]]] = int(fields[0])
    return counts


def find_tool(name):
    places = [os.environ.get("EMBERLINK_BENCH_DIR", "")]
    places += os.environ.get("PYTHONPATH", "").split(os.pathsep)
    places.append(os.path.join(HERE, "..", "build", "bench"))
    for place in places:
        path = os.path.join(place, name)
        if place and os.access(path, os.X_OK):
            return path
    sys.exit(f"stream_throughput: {name} not found; build with -DEMBERLINK_BENCH=ON and put "
             "the build folder on PYTHONPATH or in EMBERLINK_BENCH_DIR")


class Device:
    """One device process for one streamer's run."""

    def __init__(self, tool, kind):
        self.proc = subprocess.Popen([tool, kind], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        words = self.proc.stdout.readline().split()
        if not words:
            raise RuntimeError("the device did not start")
        self.where = words[2] if kind == "tcp" else words[1]

    def finish(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:  # a pty device ends by itself when its client hangs up
            pass
        line = self.proc.stdout.readline()
        self.proc.wait(timeout=10)
        if not line:
            return {"error": f"the device ended with {self.proc.returncode} and no counters"}
        counters = json.loads(line)
        counters["cpu"] = counters["cpu_user"] + counters["cpu_sys"]
        return counters


def run_streamer(tools, kind, streamer, job_path, mode="plain"):
    device = Device(tools["device"], kind)
    try:
        if streamer == "c++":
            argv = [tools["baseline"], kind, device.where, job_path]
        elif streamer == "asyncio":
            argv = [sys.executable, os.path.join(LIB, "asyncio_client.py"), kind, device.where, job_path]
        else:
            argv = [sys.executable, os.path.join(LIB, "emberlink_client.py"), kind, device.where,
                    job_path, mode]
        env = dict(os.environ)
        variant = VARIANTS.get(streamer[len("emberlink["):-1]) if streamer.startswith("emberlink[") else None
        if variant:
            env["PYTHONPATH"] = os.pathsep.join(p for p in (variant, env.get("PYTHONPATH")) if p)
        with tempfile.TemporaryDirectory() as folder:
            counts_path = None
            if PERF and mode == "plain":
                argv, counts_path = perf_wrapped(argv, env, folder)
            done = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_TIMEOUT, env=env)
            lines = done.stdout.strip().splitlines()
            if done.returncode != 0 or not lines:
                result = {"error": f"exit {done.returncode}: {done.stderr.strip()[-400:]}"}
            else:
                result = json.loads(lines[-1])
                if counts_path and os.path.exists(counts_path):
                    result.update(perf_counts(counts_path))
    except subprocess.TimeoutExpired:
        result = {"error": f"no end within {RUN_TIMEOUT:.0f} s"}
    finally:
        counters = device.finish()
    if "error" in counters and "error" not in result:
        result["error"] = counters["error"]
    result["device"] = counters
    return result


def median_of(runs, key):
    values = [r[key] for r in runs if key in r]
    return statistics.median(values) if values else None


def summarise(runs, expected_bytes):
    good = [r for r in runs if "error" not in r]
    if not good:
        return {"error": runs[0].get("error", "no run")}
    per_100k = JOB_LINES / 100_000
    summary = {
        "lines_per_s": statistics.median(r["lines"] / r["seconds"] for r in good),
        "cpu_per_100k": median_of(good, "cpu") / per_100k,
        "device_cpu": statistics.median(r["device"]["cpu"] for r in good),
        # Busy share of the device over the run: far below 1, so the device is not what waits.
        "device_busy": statistics.median(r["device"]["cpu"] / r["seconds"] for r in good),
        "overflows": sum(r["device"]["overflows"] for r in good),
        "max_held": max(r["device"]["max_held"] for r in good),
        "runs": len(good),
        **{name: median_of(good, name) / JOB_LINES for name in PERF_EVENTS.values() if median_of(good, name) is not None},
        "failed": len(runs) - len(good),
    }
    # The handshake's "$I" line is the only extra traffic a session sends during a run.
    extra = {3}
    summary["bytes_ok"] = all(r["device"]["bytes"] - expected_bytes in extra | {0} for r in good)
    summary["finished"] = all(r.get("job_finished", True) for r in good)
    return summary


def print_table(kind, summaries):
    w = max(len(name) for name in summaries)
    print(f"-- over {kind}")
    print(f"  {'streamer':<{w}} {'lines/s':>10} {'cpu s/100k':>11} {'device cpu s':>13} "
          f"{'busy':>5} {'overflows':>9} {'max held':>8} {'sys/line':>9} {'futex/line':>10} {'cs/line':>8}")
    for name in summaries:
        s = summaries[name]
        if "error" in s:
            print(f"  {name:<{w}} {s['error']}")
            continue
        notes = [] if s["bytes_ok"] else ["device got other bytes than the job's"]
        notes += [] if s["finished"] else ["no job_finished"]
        notes += [f"{s['failed']} run(s) failed"] if s["failed"] else []
        kernel = "".join(f" {s[key]:>{width}.3f}" if key in s else f" {'-':>{width}}"
                         for key, width in (("syscalls", 9), ("futex", 10), ("switches", 8)))
        print(f"  {name:<{w}} {s['lines_per_s']:>10.0f} {s['cpu_per_100k']:>11.3f} "
              f"{s['device_cpu']:>13.3f} {s['device_busy']:>5.0%} {s['overflows']:>9} {s['max_held']:>8}"
              + kernel + (f"   ({'; '.join(notes)})" if notes else ""))


def print_goals(name, summaries, kind):
    ours, cpp, aio = summaries[name], summaries["c++"], summaries["asyncio"]
    if "error" in ours or "error" in cpp or "error" in aio:
        print("  goals: not measurable in this run")
        return

    def row(text, value, goal, met):
        print(f"  {text:<44} {value:>8} {goal:>10}   {'met' if met else 'MISSED'}")

    speed_cpp = ours["lines_per_s"] / cpp["lines_per_s"]
    cpu_aio = ours["cpu_per_100k"] / aio["cpu_per_100k"]
    print(f"  {name:<44} {'value':>8} {'goal':>10}")
    if kind == "tcp":
        row("lines/s vs c++", f"{speed_cpp:.2f}x", ">= 0.8x", speed_cpp >= 0.8)
        row("cpu per line vs asyncio", f"{cpu_aio:.2f}x", "<= 0.7x", cpu_aio <= 0.7)
        for key, goal in (("syscalls", 0.5), ("futex", 0.02), ("switches", 0.2)):
            if key in ours:
                row(f"{key} per line", f"{ours[key]:.3f}", f"<= {goal}", ours[key] <= goal)
    else:
        row("lines/s vs c++", f"{speed_cpp:.2f}x", ">= 0.9x", speed_cpp >= 0.9)
        row("cpu per line vs asyncio", f"{cpu_aio:.2f}x", "(figure)", True)
    row("overflows", f"{ours['overflows']}", "0", ours["overflows"] == 0)


def print_progress(result, plain):
    print("-- progress: 100,000 ops, one per line, over tcp")
    if "error" in result:
        print(f"  {result['error']}")
        return
    calls, drains = result["callbacks"], result["drains"]
    print(f"  callbacks {calls} of {result['lines']}, in order: {'yes' if result['in_order'] else 'NO'}, "
          f"loop drains {drains} ({calls / max(drains, 1):.1f} callbacks per drain)")
    cpu = result["cpu"] / (JOB_LINES / 100_000)
    print(f"  with progress: {result['lines'] / result['seconds']:.0f} lines/s, "
          f"{cpu:.3f} cpu s/100k, device overflows {result['device']['overflows']}")
    if plain and "error" not in plain:
        ratio = cpu / plain["cpu_per_100k"]
        print(f"  cpu per line with a progress op per line vs none: {ratio:.2f}x (goal <= 1.3x: "
              f"{'met' if ratio <= 1.3 else 'MISSED'})")


def print_memory(result):
    print(f"-- memory: a {JOB_LINES * MEMORY_JOB_REPEATS:,}-line job held while it streams (tcp)")
    if "error" in result:
        print(f"  {result['error']}")
        return
    extra = result["rss_peak"] - result["rss_before"]
    ratio = extra / result["text_bytes"]
    how = "peak by the kernel's high-water mark" if result["high_water"] else "peak of 5 ms samples"
    print(f"  text {result['text_bytes'] / 1e6:.1f} MB, extra resident memory {extra / 1e6:.1f} MB "
          f"= {ratio:.2f}x the text (goal <= 1.5x: {'met' if ratio <= 1.5 else 'MISSED'}; {how})")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    tools = {"device": find_tool("stream_throughput_device"),
             "baseline": find_tool("stream_throughput_baseline")}
    with tempfile.TemporaryDirectory(prefix="stream_throughput.") as tmp:
        text = job.make_job(JOB_LINES)
        job_path = os.path.join(tmp, "job.nc")
        with open(job_path, "w") as f:
            f.write(text)
        expected = job.sent_bytes(text)
        print(f"stream_throughput: {JOB_LINES:,}-line job, {len(text):,} bytes "
              f"({expected:,} sent without comments), median of {repeats} run(s) each")

        plain_tcp = None
        for kind in TRANSPORTS:
            streamers = STREAMERS + tuple(f"emberlink[{v}]" for v in VARIANTS)
            runs = {name: [] for name in streamers}
            for _ in range(repeats):  # interleaved, so that drift hits every streamer alike
                for name in streamers:
                    if any("no end within" in r.get("error", "") for r in runs[name]):
                        continue
                    runs[name].append(run_streamer(tools, kind, name, job_path))
            summaries = {name: summarise(runs[name], expected) for name in streamers}
            print_table(kind, summaries)
            cpp, aio = summaries["c++"], summaries["asyncio"]
            if "error" not in cpp and "error" not in aio:
                print(f"  (c++ vs asyncio: lines/s {cpp['lines_per_s'] / aio['lines_per_s']:.2f}x, "
                      f"cpu per line {cpp['cpu_per_100k'] / aio['cpu_per_100k']:.2f}x)")
            for name in streamers[2:]:
                print_goals(name, summaries, kind)
            if kind == "tcp":
                plain_tcp = summaries["emberlink"]

        print_progress(run_streamer(tools, "tcp", "emberlink", job_path, "progress"), plain_tcp)

        memory_path = os.path.join(tmp, "job-large.nc")
        with open(memory_path, "w") as f:
            f.write(text * MEMORY_JOB_REPEATS)
        print_memory(run_streamer(tools, "tcp", "emberlink", memory_path, "memory"))


if __name__ == "__main__":
    main()
