#!/usr/bin/env bash
# Each test registration's CPU-seconds over its wall time, the figure that says whether its cases
# mostly wait (qv_test WAITS: under a third of a core; tests/README.md).
#   bench/test_cpu_share.sh [ctest arguments]      e.g. bench/test_cpu_share.sh -L integration -j 4
# Runs ctest in build/test (configured and built before) with every case of the shared test
# executables started through this script, which logs the case's wall time and the CPU time of
# its processes; then puts the build folder back as it was. The test servers' own CPU (Dovecot,
# MariaDB) is not a case's: a registration on MariaDB keeps a core unless the server idles too.
set -euo pipefail
if [[ "${1:-}" == QV_TEST_GROUP=* ]]; then
  # One case: run it as env(1) would and log "<registration> <engine> <wall> <cpu>".
  start=$EPOCHREALTIME
  rc=0
  /usr/bin/env "$@" || rc=$?
  end=$EPOCHREALTIME
  times_file=$(mktemp)
  times >"$times_file" # children's user and sys on its second line; `times` must run in this shell
  cpu=$(awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$times_file")
  rm -f "$times_file"
  listing=0
  for arg in "$@"; do [ "$arg" = --gtest_list_tests ] && listing=1; done
  if [ "$listing" = 0 ]; then
    printf '%s\t%s\t%s\t%s\n' "${1#QV_TEST_GROUP=}" "${QV_TEST_ENGINE:-sqlite}" \
      "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')" "$cpu" >>"$QV_CPU_SHARE_LOG"
  fi
  exit $rc
fi

cd "$(dirname "$0")/.."
build=build/test
[ -f "$build/CMakeCache.txt" ] || { echo "configure and build $build first (scripts/test.sh)" >&2; exit 1; }
export QV_CPU_SHARE_LOG=$PWD/$build/cpu-share.log
: >"$QV_CPU_SHARE_LOG"
restore() { cmake -S . -B "$build" -UQV_ENV >/dev/null; }
trap restore EXIT
cmake -S . -B "$build" -DQV_ENV="$PWD/bench/test_cpu_share.sh" >/dev/null
(cd "$build" && ctest "$@") || echo "(some tests failed; their times are counted too)" >&2
awk -F'\t' '
  { key = $1 ($2 == "mariadb" ? "@mariadb" : ""); n[key]++; wall[key] += $3; cpu[key] += $4 }
  END {
    printf "%-48s %6s %9s %9s %6s\n", "registration", "cases", "wall s", "cpu s", "share"
    for (k in n) printf "%-48s %6d %9.1f %9.1f %6.2f\n", k, n[k], wall[k], cpu[k], wall[k] ? cpu[k] / wall[k] : 0
  }' "$QV_CPU_SHARE_LOG" | sort -k5 -n
