#!/usr/bin/env bash
# Stops the SMTP server of start-smtp.sh (only processes started from this state folder).
. "$(dirname "$0")/common.sh"
t0=$(now_ms)
remove_env smtp
stop_ours "$S/smtp/smtp.pid" "$S/smtp/spool" 50 "$SMTP_STARTTLS_PORT" "$SMTPS_PORT" "$SMTP_PLAIN_PORT"
echo "smtp stopped in $(( $(now_ms) - t0 ))ms"
