#!/usr/bin/env bash
# The test configuration's build costs side by side, on a configured and built test tree:
#   the compile of its heaviest translation units with full debug information (-g) against line
#   tables only (-g1), and the link of a test executable with the system's default linker
#   against lld. The variants alternate over the rounds so that the machine's load falls on
#   both; prints each median and the ratio. Nothing is cached (the compiler is called directly).
#
#   bench/build_measures.sh [build dir, default build/test] [rounds, default 3] [units, default 2]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/test}
rounds=${2:-3}
units=${3:-2}
link_target=${LINK_TARGET:-tests/integration/integration_tests}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

python3 - "$build" "$rounds" "$units" "$link_target" "$out" <<'EOF'
import json, os, re, shlex, statistics, subprocess, sys, time

build, rounds, units, link_target, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]

def timed(cmd, cwd):
    t0 = time.monotonic()
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - t0

def strip(args, drop):
    return [a for a in args if not drop(a)]

def no_launcher(args):
    # The compile command may start with the ccache launcher (cmake -E env … ccache).
    if "ccache" in " ".join(args[:6]):
        i = max(i for i, a in enumerate(args[:8]) if a.endswith("ccache"))
        return args[i + 1:]
    return args

# The heaviest units by their object size in this tree.
entries = json.load(open(os.path.join(build, "compile_commands.json")))
def obj(e):
    args = shlex.split(e["command"])
    return os.path.join(e["directory"], args[args.index("-o") + 1])
entries = [e for e in entries if os.path.exists(obj(e))]
entries.sort(key=lambda e: os.path.getsize(obj(e)), reverse=True)
chosen = entries[:units]

def compile_cmd(e, level):
    args = no_launcher(shlex.split(e["command"]))
    args = strip(args, lambda a: re.fullmatch(r"-g[0-3]?", a) is not None)
    i = args.index("-o")
    args[i + 1] = os.path.join(out, "unit.o")
    return args[:1] + [level] + args[1:]

times = {"-g": [], "-g1": []}
for r in range(rounds):
    for level in (("-g", "-g1") if r % 2 == 0 else ("-g1", "-g")):
        times[level].append(sum(timed(compile_cmd(e, level), e["directory"]) for e in chosen))
g, g1 = statistics.median(times["-g"]), statistics.median(times["-g1"])
names = ", ".join(os.path.relpath(e["file"], build) for e in chosen)
print(f"compile ({names}): -g {g:.1f} s, -g1 {g1:.1f} s, ratio {g1 / g:.2f}")

# The link command of the target, as ninja runs it.
cmds = subprocess.run(["ninja", "-C", build, "-t", "commands", link_target], check=True,
                      capture_output=True, text=True).stdout.strip().splitlines()
link = shlex.split(next(part for part in cmds[-1].split("&&") if " -o " in part))
link = strip(link, lambda a: a.startswith("-fuse-ld="))
i = link.index("-o")
link[i + 1] = os.path.join(out, "linked")
times = {"default": [], "lld": []}
for r in range(rounds):
    for ld in (("default", "lld") if r % 2 == 0 else ("lld", "default")):
        cmd = link[:1] + (["-fuse-ld=lld"] if ld == "lld" else ["-fuse-ld=bfd"]) + link[1:]
        times[ld].append(timed(cmd, build))
d, l = statistics.median(times["default"]), statistics.median(times["lld"])
print(f"link ({link_target}): bfd {d:.2f} s, lld {l:.2f} s, ratio {l / d:.2f}")
EOF
