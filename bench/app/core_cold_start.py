#!/usr/bin/python3
"""Cold start of the local core: `quorvane --core` in an empty home folder, from the spawn until
its log says "core listening ... (discovery written)". Two executables (a yardstick and the one
measured) are started alternately, so both see the same machine; each start gets a fresh home.
With QV_START_TRACE=1 the core prints "[start] <ms> <mark>" lines: the median time from the spawn
to each mark is shown per executable, then the medians of the totals and their ratio.
    bench/app/core_cold_start.py YARDSTICK EXE [RUNS]      (RUNS default 15)
Only 127.0.0.1 is used; every core started here is stopped here.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from core_child import stop

MARK = re.compile(r"\[start\] ([\d.]+) (.+)$")
READY = "(discovery written)"


def one_start(exe):
    root = tempfile.mkdtemp(prefix="qv-cold-")
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(root, "home"), "QV_START_TRACE": "1",
           "SETUP_PATH": os.path.join(root, "no-setup.json"), "DBCONFIG_PATH": os.path.join(root, "no-dbconfig.json")}
    os.mkdir(env["HOME"])
    marks = []
    spawned = time.time()
    child = subprocess.Popen([exe, "--core"], env=env, cwd=root, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    try:
        for line in child.stdout:
            m = MARK.search(line)
            if m:
                marks.append((m.group(2).strip(), float(m.group(1)) / 1e3 - spawned))
            if READY in line:
                return time.time() - spawned, marks
        raise SystemExit("%s ended before its discovery record (status %s)" % (exe, child.wait()))
    finally:
        stop(child)
        child.stdout.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    exes = [os.path.abspath(e) for e in sys.argv[1:3]]  # each core runs in its own folder
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    results = {exe: [] for exe in exes}
    for _ in range(runs):
        for exe in exes:
            results[exe].append(one_start(exe))
    medians = {}
    for exe in exes:
        print("%s  (median of %d starts, ms from the spawn)" % (exe, runs))
        names = []
        for _, marks in results[exe]:
            for name, _ in marks:
                if name not in names:
                    names.append(name)
        for name in names:
            at = [t for _, marks in results[exe] for n, t in marks if n == name]
            print("  %-32s %7.1f" % (name, statistics.median(at) * 1e3))
        medians[exe] = statistics.median(total for total, _ in results[exe])
        print("  %-32s %7.1f" % ("discovery written", medians[exe] * 1e3))
    base, mine = exes
    print("ratio %s / %s: %.2f" % (mine, base, medians[mine] / medians[base]))


main()
