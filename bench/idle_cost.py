#!/usr/bin/env python3
"""What open topics cost while nobody publishes or subscribes.

    PYTHONPATH=python /usr/bin/python3 bench/idle_cost.py [--seconds S] [--rounds R] [--topics 1,100]

For each number of topics, with the log on and off, one bus in this process
opens that many publishers (one publish each, so that a logged topic has an
active segment), lets them settle, then sleeps for S seconds and reads
getrusage(RUSAGE_SELF) (every thread of the process) before and after. The
figures are per topic: processor time as a percentage of one core (and the
system share of it), context switches per second (voluntary and not), log
syncs per second (flushes_total) and the threads a topic adds. The cases take
turns round by round, so that a change in the machine's load falls on all of
them alike; each figure is the median of the rounds.
"""

import argparse
import gc
import os
import resource
import shutil
import statistics
import tempfile
import time

from qorva._qorva import _RustBus

SETTLE_SECONDS = 0.3


def thread_count():
    return len(os.listdir("/proc/self/task"))


def measure(topics, wal, seconds):
    """One idle run; returns the per-topic figures."""
    base = tempfile.mkdtemp(prefix="qorva-idle-")
    try:
        threads_before = thread_count()
        bus = _RustBus("idle", base_dir=base, capacity=16, slot_size=64, wal_enabled=wal)
        names = ["t%d" % i for i in range(topics)]
        for name in names:
            bus.publish(name, b"x")
        threads = thread_count() - threads_before
        time.sleep(SETTLE_SECONDS)
        flushes_before = sum(bus.stats(n).wal.flushes_total for n in names) if wal else 0
        usage_before, began = resource.getrusage(resource.RUSAGE_SELF), time.monotonic()
        time.sleep(seconds)
        usage_after, ended = resource.getrusage(resource.RUSAGE_SELF), time.monotonic()
        flushes_after = sum(bus.stats(n).wal.flushes_total for n in names) if wal else 0
        del bus
        gc.collect()
    finally:
        shutil.rmtree(base, ignore_errors=True)
    wall = ended - began
    user = usage_after.ru_utime - usage_before.ru_utime
    system = usage_after.ru_stime - usage_before.ru_stime
    switches = (usage_after.ru_nvcsw - usage_before.ru_nvcsw) + (usage_after.ru_nivcsw - usage_before.ru_nivcsw)
    return {
        "cpu_pct": 100 * (user + system) / wall / topics,
        "sys_pct": 100 * system / wall / topics,
        "switches": switches / wall / topics,
        "syncs": (flushes_after - flushes_before) / wall / topics,
        "threads": threads / topics,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="idle time measured per run")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--topics", default="1,100", help="comma-separated topic counts")
    args = parser.parse_args()
    cases = [(int(n), wal) for n in args.topics.split(",") for wal in (True, False)]
    runs = {case: [] for case in cases}
    for _ in range(args.rounds):
        for case in cases:
            runs[case].append(measure(case[0], case[1], args.seconds))

    print("| topics | log | CPU per topic (% of a core) | of it system | context switches/s per topic "
          "| syncs/s per topic | threads per topic |")
    print("|---|---|---|---|---|---|---|")
    for (topics, wal), results in runs.items():
        m = {key: statistics.median(r[key] for r in results) for key in results[0]}
        print("| %d | %s | %.3f | %.3f | %.0f | %.0f | %.1f |" % (
            topics, "on" if wal else "off", m["cpu_pct"], m["sys_pct"], m["switches"], m["syncs"], m["threads"]))


if __name__ == "__main__":
    main()
