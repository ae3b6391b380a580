#!/usr/bin/env bash
# Acknowledged writes against SIGKILL with the store read from outside, 20 rounds (or $1) of
# 8 writers killed at a random moment within 12 s, against a Dovecot test server this script
# starts (and stops) on its own ports.
#
#   bench/store_sharing.sh [rounds, default 20] [build dir, default build/bench]
# PORT_BASE (default 44000) places the Dovecot server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-20}
build=${2:-$root/build/bench}
export QV_TEST_SERVERS_DIR=$build/test-servers-sharing
export QV_TEST_PORT_BASE=${PORT_BASE:-44000}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=ON -DQV_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target store_sharing_figures
bash "$root/scripts/test-servers/start-dovecot.sh"
trap 'bash "$root/scripts/test-servers/stop-dovecot.sh" >/dev/null' EXIT
"$build/bench/store/store_sharing_figures" "$rounds"
