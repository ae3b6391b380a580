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
CC=clang CXX=clang++ cmake -S . -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_TESTS=OFF -DQV_FUZZ=ON >/dev/null
cmake --build "$builddir" --target qv_fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$builddir/crashes"
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/found"
  cp tests/fuzz/"$t"/* "$work/$t/corpus/"
  # -close_fd_mask=2 silences the targets' own log lines; crash reports still come through.
  if "$builddir/bin/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$work/$t/found/" "$work/$t/corpus" \
      >"$work/$t/log" 2>&1; then
    echo "[fuzz] $t: ok, $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t/log" | grep -o '[0-9]*$') runs"
  else
    echo "[fuzz] $t: FAILED"
    grep -E 'invariant broken|ERROR|SUMMARY|^ *#[0-9]+ 0x' "$work/$t/log" | head -30 || true
    for f in "$work/$t/found"/*; do
      [ -e "$f" ] || continue
      cp "$f" "$builddir/crashes/$t-$(basename "$f")"
      echo "[fuzz] input kept: $builddir/crashes/$t-$(basename "$f")"
    done
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "[fuzz] failed: ${failed[*]}"
  exit 1
fi
echo "[fuzz] all ${#targets[@]} targets ok"
