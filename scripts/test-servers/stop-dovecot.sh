#!/usr/bin/env bash
# Stops the Dovecot of start-dovecot.sh (only processes started from this state folder).
. "$(dirname "$0")/common.sh"
D=$S/dovecot
CONF=$D/dovecot.conf
t0=$(now_ms)
remove_env dovecot

# After its workers are gone Dovecot's master still sleeps a fixed second or two for its log
# process; nothing is left to write by then, so end it instead of waiting.
pid=$(cat "$D/run/master.pid" 2>/dev/null || true)
if [ -n "$pid" ] && has_arg "$pid" "$CONF"; then
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    alive "$pid" || break
    [ -z "$(ps -o comm= --ppid "$pid" | grep -vx log || true)" ] && break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
fi
stop_ours "$D/run/master.pid" "$CONF" 50 "$IMAP_PORT" "$IMAPS_PORT" "$LMTP_PORT"
# The master may exit before all its children (login processes with open connections).
mapfile -t orphans < <(pids_with_arg "dovecot-$DOVECOT_INSTANCE/")
kill_pids 30 "${orphans[@]}"
echo "dovecot stopped in $(( $(now_ms) - t0 ))ms"
