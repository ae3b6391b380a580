#!/usr/bin/env bash
# Starts the test SMTP server (smtp-server.py) on its three loopback ports; needs start-dovecot.sh
# first (its passwd-files, LMTP). The spool is emptied on every start.
# Env: QV_TEST_SERVERS_DIR (required), QV_TEST_PORT_BASE.
. "$(dirname "$0")/common.sh"
M=$S/smtp
t0=$(now_ms)

bash "$HERE/stop-smtp.sh" >/dev/null
require_free_ports "$SMTP_STARTTLS_PORT" "$SMTPS_PORT" "$SMTP_PLAIN_PORT"
if [ ! -d "$S/dovecot/users.d" ] || ! port_open "$LMTP_PORT"; then
  echo "smtp: Dovecot is not running from $S (start-dovecot.sh first)" >&2; exit 1
fi
ensure_tls
rm -rf "$M/spool"
mkdir -p "$M/spool"

setsid /usr/bin/python3 "$HERE/smtp-server.py" --host "$HOST" \
  --submission-port "$SMTP_STARTTLS_PORT" --smtps-port "$SMTPS_PORT" --plain-port "$SMTP_PLAIN_PORT" \
  --lmtp-port "$LMTP_PORT" --users "$S/dovecot/users.d" --spool "$M/spool" \
  --cert "$TLS_DIR/server.pem" --key "$TLS_DIR/server.key" \
  </dev/null >"$M/smtp.log" 2>&1 &
pid=$!
echo "$pid" > "$M/smtp.pid"
t1=$(now_ms)
wait_ports 10 "$pid" "$M/smtp.log" smtp "$SMTP_STARTTLS_PORT" "$SMTPS_PORT" "$SMTP_PLAIN_PORT"
t2=$(now_ms)

write_env smtp <<ENV
SMTP_HOST=$HOST
SMTP_STARTTLS_PORT=$SMTP_STARTTLS_PORT
SMTPS_PORT=$SMTPS_PORT
SMTP_PLAIN_PORT=$SMTP_PLAIN_PORT
SMTP_SPOOL_DIR=$M/spool
SMTP_CA_FILE=$TLS_DIR/ca.pem
SMTP_REJECT_PATTERN=reject-*@*
SMTP_TEMPFAIL_PATTERN=tempfail-*@*
SMTP_LOG=$M/smtp.log
ENV
echo "smtp up: submission=$HOST:$SMTP_STARTTLS_PORT smtps=$HOST:$SMTPS_PORT plain=$HOST:$SMTP_PLAIN_PORT" \
     "pid=$pid prepare=$((t1 - t0))ms start=$((t2 - t1))ms"
