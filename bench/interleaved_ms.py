#!/usr/bin/env python3
"""Median wall times (ms) of whole commands, run in turn N times each.

Usage: interleaved_ms.py N COMMAND...   (each COMMAND is one shell command line)
Prints one median per line, in the order of the commands, or FAILED for a
command that exited non-zero in any run (its time would measure the failure).
Running them in turn spreads the load of a shared machine evenly over all of them.
"""
import statistics, subprocess, sys, time

n, cmds = int(sys.argv[1]), sys.argv[2:]
times = [[] for _ in cmds]
failed = [False for _ in cmds]
for _ in range(n):
    for i, c in enumerate(cmds):
        t0 = time.perf_counter()
        r = subprocess.run(["/bin/sh", "-c", c], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[i].append((time.perf_counter() - t0) * 1000)
        if r.returncode != 0:
            if not failed[i]:
                print("bench: %r exited with %d" % (c, r.returncode), file=sys.stderr)
            failed[i] = True
# The shell that runs each command is the same for all of them: take it off.
t0 = time.perf_counter()
for _ in range(n):
    subprocess.run(["/bin/sh", "-c", ":"])
shell = (time.perf_counter() - t0) * 1000 / n
for t, bad in zip(times, failed):
    print("FAILED" if bad else "%.1f" % max(statistics.median(t) - shell, 0.01))
