#!/usr/bin/env bash
# Stops the MariaDB of start-mariadb.sh (only processes started from this state folder).
# The data folder is kept; "--wipe" deletes it as well.
. "$(dirname "$0")/common.sh"
M=$S/mariadb
t0=$(now_ms)
remove_env mariadb
stop_ours "$M/launcher.pid" "$M/my.cnf" 300 "$MARIADB_PORT"
rm -f "$M/mariadbd.pid"
if [ "${1:-}" = "--wipe" ]; then rm -rf "$M"; fi
echo "mariadb stopped in $(( $(now_ms) - t0 ))ms"
