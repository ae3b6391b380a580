#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) on C++ sources, with the compile commands of a
# configured build (default build/test; QV_TIDY_BUILD=dir for another). Fails on any finding.
#   scripts/tidy.sh                 files changed against the merge base with origin/main (or main),
#                                   committed or not
#   scripts/tidy.sh <base>          files changed against <base>
#   scripts/tidy.sh <from>..<to>    files changed in that commit range (CI)
#   scripts/tidy.sh --all           every source under src/
# A changed header brings its own .cpp along. QV_TIDY_JOBS sets the parallel runs (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "[tidy] clang-tidy not found (apt-get install clang-tidy)" >&2
  exit 1
fi
builddir=${QV_TIDY_BUILD:-build/test}
jobs=${QV_TIDY_JOBS:-4}
if [ ! -f "$builddir/compile_commands.json" ]; then
  echo "[tidy] $builddir/compile_commands.json missing: configure that build first (scripts/test.sh does)" >&2
  exit 1
fi

arg=${1:-}
if [ "$arg" = "--all" ]; then
  mapfile -t changed < <(git ls-files 'src/*.cpp' 'src/*.hpp')
else
  if [ -z "$arg" ]; then
    upstream=$(git rev-parse -q --verify origin/main || git rev-parse -q --verify main || true)
    [ -n "$upstream" ] || { echo "[tidy] no origin/main or main to compare with; name a base" >&2; exit 1; }
    arg=$(git merge-base HEAD "$upstream")
  fi
  # "<base>": against the working tree; "<from>..<to>": between the commits.
  mapfile -t changed < <(git diff --name-only --diff-filter=ACMR "$arg" -- '*.cpp' '*.hpp')
fi

# Sources only (a header through its .cpp); the desktop shell, the fuzz targets and the
# benchmarks have no entry in the test build's commands.
files=()
for f in "${changed[@]}"; do
  case "$f" in *.hpp) f=${f%.hpp}.cpp ;; esac
  [ -f "$f" ] || continue
  case "$f" in src/desktop/shell/*|tests/fuzz/*|tests/e2e/*|bench/*) continue ;; esac
  files+=("$f")
done
mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | sed '/^$/d')
if [ ${#files[@]} -eq 0 ]; then
  echo "[tidy] no C++ sources changed"
  exit 0
fi

# The build compiles sources in unity batches; give clang-tidy one entry per real source.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
python3 - "$builddir/compile_commands.json" "$db/compile_commands.json" <<'PY'
import json, re, sys
entries = json.load(open(sys.argv[1]))
out = []
for e in entries:
    f = e["file"]
    if "/Unity/unity_" not in f:
        out.append(e)
        continue
    try:
        text = open(f).read()
    except OSError:
        continue
    for src in re.findall(r'#include "([^"]+)"', text):
        n = dict(e)
        n["file"] = src
        if "command" in n:
            n["command"] = n["command"].replace(f, src)
        else:
            n["arguments"] = [src if a == f else a for a in n["arguments"]]
        out.append(n)
json.dump(out, open(sys.argv[2], "w"))
PY

echo "[tidy] ${#files[@]} file(s), $jobs at a time"
log="$db/log"
status=0
printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -n 1 "$tidy" -p "$db" --quiet >"$log" 2>/dev/null || status=$?
cat "$log"
if [ $status -ne 0 ]; then
  echo "[tidy] findings above (configure the check set in .clang-tidy rather than silencing a line)"
  exit 1
fi
echo "[tidy] clean"
