#!/usr/bin/env bash
# Acknowledged write-back against kill -9: 20 kills (or $1) of the write-back worker while it
# carries out moves followed by stars and read marks on several accounts, then a last run to the
# end of the queue; every queued change must be on the server. Against a Dovecot test server
# this script starts (and stops) on its own ports.
#
#   bench/writeback_kills.sh [kills, default 20] [build dir, default build/bench]
# ACCOUNTS (default 4) and MESSAGES per account (default 15); PORT_BASE (default 44100) places
# the Dovecot server; BUILD_TYPE (default Release) the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kills=${1:-20}
build=${2:-$root/build/bench}
export QV_TEST_SERVERS_DIR=$build/test-servers-wbkills
export QV_TEST_PORT_BASE=${PORT_BASE:-44100}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DQV_TESTS=ON -DQV_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target writeback_kill_figures
bash "$root/scripts/test-servers/start-dovecot.sh"
trap 'bash "$root/scripts/test-servers/stop-dovecot.sh" >/dev/null' EXIT
"$build/bench/mail/writeback_kill_figures" "$kills" "${ACCOUNTS:-4}" "${MESSAGES:-15}"
