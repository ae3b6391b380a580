#!/usr/bin/env bash
# Idle cost of the executable watching 500, 2,000 and 5,000 idle accounts (or the counts given)
# on a loopback Dovecot started with room for them: one line per count from idle_accounts_load
# (idle CPU over a window longer than one safety-poll period, threads, resident memory,
# descriptors), then a table of the idle CPU per 1,000 accounts beside the smallest count's as
# the yardstick: a ratio near 1 means the idle cost grows linearly with the accounts.
#
#   bench/app/idle_figures.sh BUILD_DIR [COUNT...]
#
# BUILD_DIR is a build configured with -DQV_BENCH=ON and -DQV_TESTS=ON (it holds
# bench/app/app_idle_accounts_load). Env: QV_TEST_PORT_BASE (the Dovecot's ports; never one a
# running test suite uses), QV_IDLE_WINDOW (seconds measured, 150), QV_IDLE_SETTLE (10).
set -euo pipefail
BUILD=$(cd "${1:?usage: idle_figures.sh BUILD_DIR [COUNT...]}" && pwd); shift
COUNTS=("$@"); (( ${#COUNTS[@]} )) || COUNTS=(500 2000 5000)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
LOAD=$BUILD/bench/app/app_idle_accounts_load
[ -x "$LOAD" ] || { echo "no $LOAD: build the target app_idle_accounts_load" >&2; exit 1; }
export QV_TEST_SERVERS_DIR=${QV_TEST_SERVERS_DIR:-$BUILD/idle-servers}
export QV_TEST_PORT_BASE=${QV_TEST_PORT_BASE:-24000}

max=0; for n in "${COUNTS[@]}"; do (( n > max )) && max=$n; done
# One imap process per 20 connections, and room for the logins of a start-up wave. Login
# processes that each carry up to 1,000 clients' TLS: one process per connection would need
# as many processes as IDLE connections, thousands more than the process limit.
export DOVECOT_IMAP_CLIENT_LIMIT=20
export DOVECOT_PROCESS_LIMIT=$(( max / 2 > 500 ? max / 2 : 500 ))
export DOVECOT_LOGIN_CLIENT_LIMIT=1000
ulimit -n "$(( max * 4 + 4096 ))" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
trap 'bash "$ROOT/scripts/test-servers/stop-dovecot.sh" >/dev/null 2>&1 || true' EXIT

lines=()
for n in "${COUNTS[@]}"; do
  # A fresh Dovecot per count: the accounts of the previous run are gone.
  bash "$ROOT/scripts/test-servers/start-dovecot.sh" >/dev/null
  echo "== $n idle accounts" >&2
  # Progress to stderr as it comes (tee /dev/stderr would truncate a log file stderr points at).
  out=$("$LOAD" --accounts "$n" --window "${QV_IDLE_WINDOW:-150}" --settle "${QV_IDLE_SETTLE:-10}" |
        while IFS= read -r l; do printf '%s\n' "$l" >&2; [[ $l == accounts=* ]] && printf '%s\n' "$l"; done || true)
  [ -n "$out" ] || { echo "run at $n accounts failed" >&2; exit 1; }
  lines+=("$out")
done

printf '\n%9s %10s %13s %8s %9s %10s\n' accounts cpu_%core cpu_per_1000 ratio threads rss_MiB
base=""
for l in "${lines[@]}"; do
  get() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$l"; }
  n=$(get accounts); cpu=$(get idle_cpu_percent); thr=$(get threads); rss=$(get rss_kib)
  per=$(awk -v c="$cpu" -v n="$n" 'BEGIN { printf "%.4f", c * 1000 / n }')
  [ -n "$base" ] || base=$per
  ratio=$(awk -v p="$per" -v b="$base" 'BEGIN { printf "%.2f", (b > 0 ? p / b : 0) }')
  printf '%9s %10s %13s %8s %9s %10s\n' "$n" "$cpu" "$per" "$ratio" "$thr" "$(( rss / 1024 ))"
done
