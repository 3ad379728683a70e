"""The kernel's counts of a streamer's measured window: system calls, futex calls and context
switches, taken by `perf stat` around the streamer process and switched on and off through its
control FIFO, so that interpreter start-up and connecting are not counted.

The driver sets EMBERLINK_BENCH_PERF_CTL to "<ctl fifo>,<ack fifo>" when perf can count here;
without it both calls do nothing.
"""
import os

_fifos = None


def _command(word):
    global _fifos
    spec = os.environ.get("EMBERLINK_BENCH_PERF_CTL")
    if not spec:
        return
    if _fifos is None:
        ctl, ack = spec.split(",", 1)
        _fifos = (open(ctl, "w"), open(ack))
    _fifos[0].write(word + "\n")
    _fifos[0].flush()
    _fifos[1].readline()  # perf acknowledges once the events are switched


def start():
    _command("enable")


def stop():
    _command("disable")
