#!/usr/bin/env bash
# The core's resident memory before, at its peak and after opening one very large mail (41 MB of
# text) ten times: bench/app/big_mail_rss.cpp against a Dovecot of its own, started here on a port
# block of its own and stopped on the way out. Builds a release tree of its own. Smaller mails run
# first in the same run as yardsticks: one line each, a fresh core each.
#
#   bench/big_mail_rss.sh [build dir, default build/bench] [megabytes, comma-separated, default 1,8,41]
#                         [opens, default 10]
#   QV_TEST_PORT_BASE   the Dovecot's port block (default 45000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
sizes=${2:-1,8,41}
opens=${3:-10}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=ON -DQV_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target app_big_mail_rss
QV_TEST_SERVERS_DIR=$(mktemp -d /tmp/qv-bigmail-XXXXXX)
export QV_TEST_SERVERS_DIR QV_TEST_PORT_BASE=${QV_TEST_PORT_BASE:-45000}
trap 'bash "$root/scripts/test-servers/stop-dovecot.sh" >/dev/null 2>&1 || true; rm -rf "$QV_TEST_SERVERS_DIR"' EXIT
bash "$root/scripts/test-servers/start-dovecot.sh" >/dev/null
IFS=, read -ra megabytes <<<"$sizes"
for mb in "${megabytes[@]}"; do
    "$build/bench/app/app_big_mail_rss" --megabytes "$mb" --opens "$opens"
done
