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
phase() { phase_start=$SECONDS; printf '[test] %s: %s\n' "$(date +%T)" "$*"; }
phase_done() { printf '[test] %s: %s (%d s)\n' "$(date +%T)" "$*" $((SECONDS - phase_start)); }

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

phase "run the tests, ctest -j $(nproc) $* (log: $builddir/Testing/Temporary/LastTest.log)"
rc=0
(cd "$builddir" && ctest --output-on-failure -j "$(nproc)" "$@") || rc=$?
phase_done "tests finished with status $rc"
printf '[test] all phases: %d s\n' $((SECONDS - started))
exit $rc
