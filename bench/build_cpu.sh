#!/usr/bin/env bash
# The CI build's cost per phase in CPU-seconds (user+sys of every compiler and linker run),
# the figure to compare two commits by on a busy machine where wall-clock time is noise.
# Builds from scratch with the compiler cache off, into its own folders, the same configurations
# .ci/run builds: the test build, the benchmarks added to it, the fuzz build. Ends with the
# heaviest objects of the test build (ninja's log: wall seconds, so only their order counts).
#
#   bench/build_cpu.sh [source tree, default this checkout] [out dir, default <tree>/build/cpu]
#   QV_BUILD_JOBS=n    parallel jobs (default 4)
#   QV_CPU_PHASES="test bench fuzz"   the phases to build
set -euo pipefail
src=$(cd "${1:-$(dirname "$0")/..}" && pwd)
out=${2:-$src/build/cpu}
jobs=${QV_BUILD_JOBS:-4}
phases=${QV_CPU_PHASES:-test bench fuzz}
export CCACHE_DISABLE=1
mkdir -p "$out"
out=$(cd "$out" && pwd)
port_base=${QV_TEST_PORT_BASE:-24000}

# Runs "$@" and prints the CPU-seconds (user+sys) of it and all it waited for, and its wall time.
measure() {
  local name=$1; shift
  local t0 u0 s0 u1 s1 t1
  child_cpu; u0=$cpu_user s0=$cpu_sys
  t0=$(date +%s.%N)
  "$@" >"$out/$name.log" 2>&1 || { echo "[cpu] $name FAILED (see $out/$name.log)"; exit 1; }
  t1=$(date +%s.%N)
  child_cpu; u1=$cpu_user s1=$cpu_sys
  awk -v n="$name" -v u="$(echo "$u1 - $u0" | bc)" -v s="$(echo "$s1 - $s0" | bc)" -v w="$(echo "$t1 - $t0" | bc)" \
    'BEGIN { printf "[cpu] %-16s %8.0f CPU-s (user %.0f, sys %.0f), wall %.0f s\n", n, u + s, u, s, w }'
}
# cpu_user, cpu_sys: the seconds of this shell's finished children (bash's `times`, second
# line), written by this shell: in a subshell `times` would report the subshell's own.
child_cpu() {
  times >"$out/.times"
  read -r cpu_user cpu_sys < <(sed -n 2p "$out/.times" | awk '{ split($1, a, "m"); split($2, b, "m");
    printf "%.2f %.2f\n", a[1] * 60 + a[2], b[1] * 60 + b[2] }')
}

cd "$src"
echo "[cpu] $(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo '?') in $out, -j$jobs, load $(cut -d' ' -f1-3 /proc/loadavg)"
for phase in $phases; do
  case $phase in
    test)
      rm -rf "$out/test"
      measure test-configure cmake -S "$src" -B "$out/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_TESTS=ON \
        -DQV_TEST_PORT_BASE="$port_base"
      measure test-build cmake --build "$out/test" -j "$jobs"
      ;;
    bench)
      measure bench-configure cmake -S "$src" -B "$out/test" -DQV_BENCH=ON
      measure bench-build cmake --build "$out/test" -j "$jobs"
      ;;
    fuzz)
      rm -rf "$out/fuzz"
      measure fuzz-configure env CC=clang CXX=clang++ cmake -S "$src" -B "$out/fuzz" -G Ninja \
        -DCMAKE_BUILD_TYPE=Debug -DQV_TESTS=OFF -DQV_FUZZ=ON
      measure fuzz-build cmake --build "$out/fuzz" -j "$jobs" --target qv_fuzz
      echo "[cpu] fuzz steps: $(grep -vc '^#' "$out/fuzz/.ninja_log")"
      ;;
  esac
done
child_cpu
awk -v u="$cpu_user" -v s="$cpu_sys" 'BEGIN { printf "[cpu] total %.0f CPU-s\n", u + s }'
if [ -f "$out/test/.ninja_log" ]; then
  echo "[cpu] heaviest objects of the test build (wall s, from .ninja_log):"
  awk -F'\t' '!/^#/ { printf "%7.1f %s\n", ($2 - $1) / 1000, $4 }' "$out/test/.ninja_log" | sort -rn | head -15
fi
