#!/usr/bin/env bash
# The core's resident memory under fuzzed requests: bench/app/fuzz_rss.cpp against a Dovecot of
# its own, started here on a port block of its own and stopped on the way out. Ten minutes of
# load by default, memory sampled every 10 s, then the core watched idle; one line per sample
# and a summary. Builds a release tree of its own unless BUILD names one that has the target.
#
#   bench/fuzz_rss.sh [build dir, default build/bench] [seconds, default 600] [threads, default 4]
#   QV_TEST_PORT_BASE   the Dovecot's port block (default 45100)
#   FUZZ_RSS_EXE        the executable to load (default the build's quorvane; a wrapper that
#                       runs it under heaptrack works too)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
seconds=${2:-600}
threads=${3:-4}
if [ -z "${NO_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=ON -DQV_BENCH=ON >/dev/null
  cmake --build "$build" -j "${JOBS:-4}" --target app_fuzz_rss
fi
QV_TEST_SERVERS_DIR=$(mktemp -d /tmp/qv-fuzzrss-XXXXXX)
export QV_TEST_SERVERS_DIR QV_TEST_PORT_BASE=${QV_TEST_PORT_BASE:-45100}
trap 'bash "$root/scripts/test-servers/stop-dovecot.sh" >/dev/null 2>&1 || true; rm -rf "$QV_TEST_SERVERS_DIR"' EXIT
bash "$root/scripts/test-servers/start-dovecot.sh" >/dev/null
exe_args=()
[ -n "${FUZZ_RSS_EXE:-}" ] && exe_args=(--exe "$FUZZ_RSS_EXE")
"$build/bench/app/app_fuzz_rss" --seconds "$seconds" --threads "$threads" "${exe_args[@]}"
