# Shared helpers for the test-server scripts; sourced, not run.
# Inputs (environment):
#   QV_TEST_SERVERS_DIR  state folder (required; CMake sets it to <build>/test-servers)
#   QV_TEST_PORT_BASE    first port of the block (default 24000); ports are base + the last
#                        three digits of the well-known port, so they stay apart and readable.

set -euo pipefail

: "${QV_TEST_SERVERS_DIR:?set QV_TEST_SERVERS_DIR to the test-server state folder}"
S=$(mkdir -p "$QV_TEST_SERVERS_DIR" && cd "$QV_TEST_SERVERS_DIR" && pwd)
BASE=${QV_TEST_PORT_BASE:-24000}
if ! [[ $BASE =~ ^[0-9]+$ ]] || (( BASE < 1024 || BASE + 999 > 65535 )); then
  echo "QV_TEST_PORT_BASE=$BASE: need 1024 <= base <= 64536" >&2; exit 1
fi
HOST=127.0.0.1
LMTP_PORT=$((BASE + 24))
SMTP_PLAIN_PORT=$((BASE + 25))
IMAP_PORT=$((BASE + 143))
MARIADB_PORT=$((BASE + 306))
SMTPS_PORT=$((BASE + 465))
SMTP_STARTTLS_PORT=$((BASE + 587))
IMAPS_PORT=$((BASE + 993))
TLS_DIR=$S/tls
# Dovecot titles its processes "dovecot-<instance>/<service>": unique per state folder, so a
# stop finds its own orphaned children and never another checkout's.
DOVECOT_INSTANCE=qv-$(printf '%s' "$S" | cksum | cut -d' ' -f1)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

port_open() { (exec 3<>"/dev/tcp/$HOST/$1") 2>/dev/null; }

# PIDs whose command line contains $1 (a path inside our state folder, so never a stranger's process).
pids_with_arg() {
  local f pid
  for f in $(grep -lzF -- "$1" /proc/[0-9]*/cmdline 2>/dev/null); do
    pid=${f#/proc/}; pid=${pid%/cmdline}
    if [ "$pid" != "$$" ] && [ "$pid" != "$BASHPID" ]; then echo "$pid"; fi
  done
  return 0
}

has_arg() { grep -qzF -- "$2" "/proc/$1/cmdline" 2>/dev/null; }

# PID of the process listening on loopback port $1, if any (no ss/fuser needed on a bare system).
port_holder() {
  local hex inode
  hex=$(printf '%04X' "$1")
  inode=$(awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { print $10; exit }' \
          /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  [ -n "$inode" ] || return 0
  { find /proc/[0-9]*/fd -maxdepth 1 -lname "socket:\[$inode\]" 2>/dev/null || true; } | head -1 | cut -d/ -f3
}

# A zombie counts as gone: its parent (often init here) may reap it late.
alive() {
  local st
  { read -r st < "/proc/$1/stat"; } 2>/dev/null || return 1
  st=${st##*) }
  [[ $st != Z* ]]
}

# TERM, then KILL what is still there after $1 tenths of a second.
kill_pids() {
  local tenths=$1; shift
  [ $# -gt 0 ] || return 0
  kill "$@" 2>/dev/null || true
  local i p left
  for ((i = 0; i < tenths; i++)); do
    left=0
    for p in "$@"; do if alive "$p"; then left=1; fi; done
    [ $left = 0 ] && return 0
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
}

# Stops a previous instance: the PID in the pid file if it is ours, any process started with our
# marker path, and whatever of our state folder still holds one of the ports.
stop_ours() {
  local pidfile=$1 marker=$2 tenths=$3; shift 3
  local pids=() p
  if [ -s "$pidfile" ]; then
    p=$(cat "$pidfile")
    if has_arg "$p" "$marker"; then pids+=("$p"); fi
  fi
  for p in $(pids_with_arg "$marker"); do pids+=("$p"); done
  for port in "$@"; do
    port_open "$port" || continue
    p=$(port_holder "$port")
    if [ -n "$p" ] && has_arg "$p" "$S/"; then pids+=("$p"); fi
  done
  if [ ${#pids[@]} -gt 0 ]; then
    mapfile -t pids < <(printf '%s\n' "${pids[@]}" | sort -u)
    kill_pids "$tenths" "${pids[@]}"
  fi
  rm -f "$pidfile"
}

# Fails when another program holds one of our ports.
require_free_ports() {
  local port p
  for port in "$@"; do
    if port_open "$port"; then
      p=$(port_holder "$port")
      echo "port $port is held by another program (pid ${p:-?}: $(tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null))." >&2
      echo "Stop it or use another block: QV_TEST_PORT_BASE=<n> scripts/test.sh (now $BASE)." >&2
      exit 1
    fi
  done
}

# Waits until every port answers: $1 seconds, $2 server PID (watched for an early exit), $3 its
# log (tail printed on failure), $4 server name, then the ports.
wait_ports() {
  local secs=$1 pid=$2 log=$3 name=$4; shift 4
  local deadline=$(( $(now_ms) + secs * 1000 )) port ok
  while :; do
    ok=1
    for port in "$@"; do port_open "$port" || { ok=0; break; }; done
    [ $ok = 1 ] && return 0
    if ! alive "$pid" || (( $(now_ms) > deadline )); then
      if alive "$pid"; then
        echo "$name: ports $* not answering after ${secs}s; log $log:" >&2
      else
        echo "$name: exited before its ports $* answered; log $log:" >&2
      fi
      tail -n 30 "$log" >&2 2>/dev/null || true
      return 1
    fi
    sleep 0.05
  done
}

# A test CA and a localhost server certificate signed by it, made once and reused.
ensure_tls() {
  mkdir -p "$TLS_DIR"
  (
    flock 9
    if [ -s "$TLS_DIR/server.pem" ] && [ -s "$TLS_DIR/server.key" ] &&
       openssl verify -CAfile "$TLS_DIR/ca.pem" "$TLS_DIR/server.pem" >/dev/null 2>&1 &&
       openssl x509 -checkend 86400 -noout -in "$TLS_DIR/server.pem" >/dev/null; then
      exit 0
    fi
    rm -rf "$TLS_DIR"/gen.*
    local t; t=$(mktemp -d "$TLS_DIR/gen.XXXXXX")
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Quorvane Test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout "$t/ca.key" -out "$t/ca.pem" 2>"$t/err" || { cat "$t/err" >&2; exit 1; }
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$t/server.key" -out "$t/server.csr" 2>"$t/err" ||
      { cat "$t/err" >&2; exit 1; }
    cat > "$t/ext.cnf" <<EOF
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
    openssl x509 -req -in "$t/server.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" -CAcreateserial -days 3650 \
      -extfile "$t/ext.cnf" -out "$t/server.pem" 2>"$t/err" || { cat "$t/err" >&2; exit 1; }
    chmod 600 "$t/ca.key" "$t/server.key"
    mv -f "$t/ca.key" "$t/ca.pem" "$t/server.key" "$t/server.pem" "$TLS_DIR/"
    rm -rf "$t"
  ) 9>"$TLS_DIR/.lock"
}

# Each server owns env.d/<name>.env; servers.env is their union, rebuilt under a lock so
# fixtures started in parallel do not lose each other's lines.
rebuild_env() {
  mkdir -p "$S/env.d"
  (
    flock 9
    cat "$S"/env.d/*.env > "$S/servers.env.tmp" 2>/dev/null || : > "$S/servers.env.tmp"
    mv -f "$S/servers.env.tmp" "$S/servers.env"
  ) 9>"$S/env.d/.lock"
}

write_env() {  # $1 name; lines on stdin
  mkdir -p "$S/env.d"
  cat > "$S/env.d/$1.env.tmp"
  mv -f "$S/env.d/$1.env.tmp" "$S/env.d/$1.env"
  rebuild_env
}

remove_env() {
  rm -f "$S/env.d/$1.env"
  rebuild_env
}
