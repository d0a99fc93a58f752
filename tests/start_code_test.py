"""The functions a tray start runs are linked side by side.

In the executable and in the desktop module, nearly every listed function the
object defines lies in its .text.start section. Fails on a link that dropped
the order, and on a compiler whose section names no longer match the lists.
Usage: start_code_test.py SOURCE_DIR EXECUTABLE MODULE
"""
import subprocess
import sys


def check(obj, listing):
    sections = subprocess.run(["readelf", "-SW", obj], capture_output=True, text=True, check=True)
    start = None
    for line in sections.stdout.splitlines():
        fields = line.replace("[ ", "[").split()
        if len(fields) > 5 and fields[1] == ".text.start":
            start = (int(fields[3], 16), int(fields[3], 16) + int(fields[5], 16))
    if start is None:
        return f"{obj} has no .text.start section"
    with open(listing, encoding="utf-8") as f:
        listed = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    symbols = subprocess.run(["nm", "--defined-only", obj], capture_output=True, text=True,
                             check=True)
    where = {}
    for line in symbols.stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "tTwW" and fields[2] in listed:
            where.setdefault(fields[2], int(fields[0], 16))
    inside = sum(1 for a in where.values() if start[0] <= a < start[1])
    print(f"{obj}: {inside} of the {len(where)} listed functions it defines lie in .text.start")
    if not where or inside < 0.9 * len(where):
        return f"{obj}: the start's functions are not side by side"
    return None


def main():
    source, executable, module = sys.argv[1:4]
    faults = [fault for fault in (check(executable, f"{source}/src/launcher/start-code.txt"),
                                  check(module, f"{source}/src/app/start-code.txt")) if fault]
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
