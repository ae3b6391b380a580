#!/usr/bin/env bash
# The mail measures of a large mailbox side by side, at 10,000 and 100,000 generated messages,
# against a Dovecot test server this script starts (and stops) on its own ports:
#   first sync against Dovecot's own raw fetch of the same headers, a first open on the warm
#   session against Dovecot's own body fetch (bench/mail/sync_bench.cpp); the store's reads:
#   pages, search, counts, a stored newsletter (bench/store/read_measures.cpp); sign-in to the
#   newest message shown, reads while the first sync writes and the inbox fragment's throughput
#   on the executable in core mode (bench/mail/mail_core_figures.cpp); then the write-back's
#   actions per second across QV_BENCH_ACCOUNTS accounts (default 50) against one login per
#   action and against the server's own floor (bench/mail/writeback_rate_bench.cpp); last, the
#   core's cold start to its discovery record in an empty folder (bench/app/core_cold_start.py).
# With YARDSTICK=<another build's quorvane> the cold start alternates with that executable and
# prints the ratio, and mail_core_figures runs it too after each size, so its memory and fragment
# CPU are read on the same machine in the same run.
#
#   bench/mail_measures.sh [build dir, default build/bench] [sizes, default "10000 100000"]
# PORT_BASE (default 43000) places the Dovecot server; WRK_SECONDS (default 10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
sizes=${2:-10000 100000}
export QV_TEST_SERVERS_DIR=$build/test-servers-measures
export QV_TEST_PORT_BASE=${PORT_BASE:-43000}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=ON -DQV_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target quorvane mail_sync_bench read_measures mail_core_figures mail_writeback_rate_bench
bash "$root/scripts/test-servers/start-dovecot.sh"
trap 'bash "$root/scripts/test-servers/stop-dovecot.sh" >/dev/null' EXIT

for n in $sizes; do
  echo "== $n messages"
  QV_BENCH_MESSAGES=$n "$build/bench/mail/mail_sync_bench" 2>&1 | grep -E '^BM_'
  "$build/bench/store/read_measures" --messages "$n" --seconds 2
  "$build/bench/mail/mail_core_figures" "$n" "${WRK_SECONDS:-10}"
  if [ -n "${YARDSTICK:-}" ]; then
    echo "-- the same figures on the yardstick $YARDSTICK"
    QV_FIGURES_EXE=$YARDSTICK "$build/bench/mail/mail_core_figures" "$n" "${WRK_SECONDS:-10}"
  fi
done

echo "== write-back, ${QV_BENCH_ACCOUNTS:-50} accounts"
"$build/bench/mail/mail_writeback_rate_bench" 2>&1 | grep -E '^BM_'

echo "== cold start to the discovery record"
python3 "$root/bench/app/core_cold_start.py" "${YARDSTICK:-$build/quorvane}" "$build/quorvane" "${START_RUNS:-15}"
