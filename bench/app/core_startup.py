#!/usr/bin/python3
"""Start-up figures of the local core (`quorvane --core`): the time from exec until core.json
appears and until /core/health first answers, and at that moment the CPU time its threads have
used so far, the resident set (VmRSS) and its peak (VmHWM). The first run creates the data folder and is reported apart; the median of the
others follows. Only 127.0.0.1 is contacted; every core started here is stopped here.
    bench/app/core_startup.py [EXE] [RUNS]      (default build/release/quorvane, 10)
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from core_child import stop

exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/quorvane"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_ms(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e6


def one_start(root):
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(root, "home"), "QV_SUITE_DIR": os.path.join(root, "suite"),
           "SETUP_PATH": os.path.join(root, "no-setup.json"), "DBCONFIG_PATH": os.path.join(root, "no-dbconfig.json")}
    core_json = os.path.join(env["QV_SUITE_DIR"], "core.json")
    start = time.monotonic()
    child = subprocess.Popen([exe, "--core"], env=env, stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(root, "stderr.txt"), "w"))
    try:
        info = None
        while info is None:
            if child.poll() is not None:
                raise SystemExit("the core exited with status %d" % child.returncode)
            try:
                with open(core_json) as f:
                    info = json.load(f)
            except (OSError, ValueError):
                time.sleep(0.001)
        announced = time.monotonic() - start
        req = urllib.request.Request("http://127.0.0.1:%d/core/health" % info["port"],
                                     headers={"X-Core-Token": info["token"]})
        while True:
            try:
                with urllib.request.urlopen(req, timeout=5) as r:
                    r.read()
                    break
            except OSError:
                time.sleep(0.001)
        healthy = time.monotonic() - start
        return (announced, healthy, status_kib(child.pid, "VmRSS"), status_kib(child.pid, "VmHWM"),
                cpu_ms(child.pid))
    finally:
        stop(child)


with tempfile.TemporaryDirectory() as root:
    figures = [one_start(root) for _ in range(runs)]
first, rest = figures[0], figures[1:] or figures[:1]
row = "%-28s core.json %7.1f ms  health %7.1f ms  CPU %7.1f ms  RSS %6.1f MiB  peak RSS %6.1f MiB"


def show(label, f):
    print(row % (label, f[0] * 1e3, f[1] * 1e3, f[4], f[2] / 1024, f[3] / 1024))


show("first start (new folder)", first)
show("median of %d later starts" % len(rest), [statistics.median(f[i] for f in rest) for i in range(5)])
