#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang (libFuzzer, ASan, UBSan) into build/fuzz and
# runs each for a fixed time on a copy of its seed corpus (the tree is never written). Fails
# when a target crashes, leaks, times out or breaks one of its checks; the input that did it
# is kept in build/fuzz/crashes/ (replay: build/fuzz/bin/<target> <file>).
#   scripts/fuzz.sh [target...]     all targets when none is named
#   QV_FUZZ_SECONDS=n               run time per target (default 15)
# Without clang++ it says so and does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null 2>&1; then
  echo "[fuzz] clang++ not found: fuzz targets skipped (scripts/setup.sh installs it)"
  exit 0
fi
seconds=${QV_FUZZ_SECONDS:-15}
builddir=build/fuzz
t0=$SECONDS
echo "[fuzz] $(date +%T): configure and build $builddir"
CC=clang CXX=clang++ cmake -S . -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_TESTS=OFF -DQV_FUZZ=ON >/dev/null
cmake --build "$builddir" --target qv_fuzz
echo "[fuzz] $(date +%T): built ($((SECONDS - t0)) s)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # A target is a source with a seed corpus folder of the same name.
  for dir in tests/fuzz/*/; do
    t=$(basename "$dir")
    [ -f "tests/fuzz/$t.cpp" ] && targets+=("$t")
  done
fi

t0=$SECONDS
echo "[fuzz] $(date +%T): running ${#targets[@]} targets for ${seconds} s each, $(nproc) at once"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$builddir/crashes"

# One target on a copy of its corpus; its log and exit status land in $work/<target>/.
fuzz_one() {
  local t=$1 rc=0
  mkdir -p "$work/$t/corpus" "$work/$t/found"
  cp tests/fuzz/"$t"/* "$work/$t/corpus/"
  # -close_fd_mask=2 silences the targets' own log lines; crash reports still come through.
  "$builddir/bin/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$work/$t/found/" "$work/$t/corpus" \
    >"$work/$t/log" 2>&1 || rc=$?
  echo "$rc" >"$work/$t/rc"
}

# libFuzzer runs on one core: as many targets at once as there are cores.
jobs=$(nproc)
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$t" &
done
wait
echo "[fuzz] $(date +%T): runs finished ($((SECONDS - t0)) s)"

failed=()
for t in "${targets[@]}"; do
  if [ "$(cat "$work/$t/rc" 2>/dev/null)" = 0 ]; then
    echo "[fuzz] $t: ok, $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t/log" | grep -o '[0-9]*$') runs"
    continue
  fi
  echo "[fuzz] $t: FAILED"
  grep -aE '^==[0-9]+==|SUMMARY' "$work/$t/log" | head -5 || true
  grep -aE '^ *#[0-9]+ 0x' "$work/$t/log" | grep -avE 'in fuzzer::|__sanitizer_|libc|in _start|in main ' | head -15 || true
  for f in "$work/$t/found"/*; do
    [ -e "$f" ] || continue
    kept="$builddir/crashes/$t-$(basename "$f")"
    cp "$f" "$kept"
    echo "[fuzz] input kept: $kept"
    # The run above discarded the target's own output, which names a broken invariant.
    "$builddir/bin/$t" "$kept" 2>&1 | grep -a -m3 'invariant broken' || true
  done
  failed+=("$t")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "[fuzz] failed: ${failed[*]}"
  exit 1
fi
echo "[fuzz] all ${#targets[@]} targets ok"
