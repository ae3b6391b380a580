#!/usr/bin/env bash
# Builds the test configuration (-O1 -g1, the test binaries' own sources at -O0) into build/test
# and runs the whole suite: unit, integration (real Dovecot, SMTP and MariaDB started as
# fixtures), e2e and slow tests.
# Extra arguments go to ctest, e.g. scripts/test.sh -L unit
# QV_TEST_PORT_BASE=n picks the test servers' port block (see README): the configure reads it from
# the environment and keeps it in the build's cache, so later runs without it keep the block.
set -euo pipefail
cd "$(dirname "$0")/.."
extra=()
[ "${QV_SANITIZE:-}" = "1" ] && extra+=(-DQV_SANITIZE=ON)
builddir=build/test${QV_SANITIZE:+-asan}
mkdir -p "$builddir"

started=$SECONDS
phase_start=$SECONDS
# Busy time (jiffies) of the cores this script may run on, from /proc/stat: the tests' own
# processes and the test servers alike.
busy_ticks() {
  awk -v list="$(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status)" '
    BEGIN {
      n = split(list, parts, ",")
      for (i = 1; i <= n; i++) {
        if (split(parts[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) want["cpu" c] = 1 }
        else want["cpu" parts[i]] = 1
      }
    }
    $1 in want { busy += $2 + $3 + $4 + $7 + $8 + $9 }
    END { print busy }' /proc/stat
}
phase() { phase_start=$SECONDS; phase_busy=$(busy_ticks); printf '[test] %s: %s\n' "$(date +%T)" "$*"; }
# Its duration, and how many of the cores it kept busy on average.
phase_done() {
  local secs=$((SECONDS - phase_start)) busy=$(($(busy_ticks) - phase_busy))
  printf '[test] %s: %s (%d s, %s of %d cores busy)\n' "$(date +%T)" "$*" "$secs" \
    "$(awk -v b="$busy" -v hz="$(getconf CLK_TCK)" -v s="$secs" 'BEGIN { printf "%.2f", s ? b / hz / s : 0 }')" "$(nproc)"
}

log=$builddir/configure.log
phase "configure $builddir (log: $log)"
if ! cmake -S . -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_TESTS=ON "${extra[@]}" >"$log" 2>&1; then
  grep -A8 -E 'CMake (Error|Warning)' "$log" | head -40 >&2 || tail -20 "$log" >&2
  echo "[test] configure FAILED (log: $log)" >&2
  exit 1
fi
phase_done "configured"

phase "build $builddir (ninja's log: $builddir/.ninja_log)"
cmake --build "$builddir"
phase_done "built"

# Each core is four slots of a `cpu` resource: a busy case takes four, a case on MariaDB two, a
# case that mostly waits (qv_test WAITS) one, so waiting cases run beside busy ones instead of
# leaving cores idle. -j bounds how many run at once, and so the load on the shared test servers:
# at least 8, as many as the cores beyond that (16 at once on 8 cores made sign-ins to the test
# Dovecot outlast the tests' 5 s).
cores=$(nproc)
jobs=$((cores > 8 ? cores : 8))
slots=$PWD/$builddir/cpu-slots.json
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "cores", "slots": %d}]}]}\n' \
  $((cores * 4)) >"$slots"
phase "run the tests, ctest -j $jobs on $cores cores $* (log: $builddir/Testing/Temporary/LastTest.log)"
rc=0
(cd "$builddir" && ctest --output-on-failure -j "$jobs" --resource-spec-file "$slots" "$@") || rc=$?
phase_done "tests finished with status $rc"
printf '[test] all phases: %d s\n' $((SECONDS - started))
exit $rc
