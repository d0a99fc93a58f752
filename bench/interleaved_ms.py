#!/usr/bin/env python3
"""Median wall times (ms) of whole commands, run in turn N times each.

Usage: interleaved_ms.py [--cpu] N COMMAND...   (each COMMAND is one shell command line)
Prints one median per line, in the order of the commands, or FAILED for a
command that exited non-zero in any run (its time would measure the failure).
With --cpu each line also has the median CPU time (user + system, ms) of the
command's processes.
Running them in turn spreads the load of a shared machine evenly over all of them.
"""
import resource, statistics, subprocess, sys, time

args = sys.argv[1:]
cpu = args[:1] == ["--cpu"]
if cpu:
    args = args[1:]
n, cmds = int(args[0]), args[1:]
times = [[] for _ in cmds]
cpus = [[] for _ in cmds]
failed = [False for _ in cmds]


def children_cpu_ms():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (r.ru_utime + r.ru_stime) * 1000


for _ in range(n):
    for i, c in enumerate(cmds):
        c0 = children_cpu_ms()
        t0 = time.perf_counter()
        r = subprocess.run(["/bin/sh", "-c", c], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[i].append((time.perf_counter() - t0) * 1000)
        cpus[i].append(children_cpu_ms() - c0)
        if r.returncode != 0:
            if not failed[i]:
                print("bench: %r exited with %d" % (c, r.returncode), file=sys.stderr)
            failed[i] = True
# The shell that runs each command is the same for all of them: take it off.
c0 = children_cpu_ms()
t0 = time.perf_counter()
for _ in range(n):
    subprocess.run(["/bin/sh", "-c", ":"])
shell = (time.perf_counter() - t0) * 1000 / n
shell_cpu = (children_cpu_ms() - c0) / n
for t, u, bad in zip(times, cpus, failed):
    if bad:
        print("FAILED FAILED" if cpu else "FAILED")
    elif cpu:
        print("%.1f %.1f" % (max(statistics.median(t) - shell, 0.01),
                             max(statistics.median(u) - shell_cpu, 0.01)))
    else:
        print("%.1f" % max(statistics.median(t) - shell, 0.01))
