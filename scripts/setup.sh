#!/usr/bin/env bash
# Installs everything the build, the tests and the running system need on Debian 12.
# Idempotent: packages already present are skipped by apt, npm installs from the lock file.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

BUILD_PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-gnutls-dev libetpan-dev libgmime-3.0-dev
  libgumbo-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libre2-dev nlohmann-json3-dev
  libzip-dev zipcmp zipmerge ziptool libpugixml-dev libxlsxwriter-dev libc-ares-dev libnghttp2-dev zlib1g-dev
  libhowardhinnant-date-dev tzdata libspdlog-dev libfmt-dev libsqlite3-dev libmariadb-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libsoup-3.0-dev
)
TEST_PKGS=(
  dovecot-imapd dovecot-lmtpd python3-aiosmtpd python3-icalendar mariadb-server mariadb-client
  chromium fonts-noto-color-emoji xvfb xauth wrk openssl curl ca-certificates unzip sqlite3 procps
  dbus python3-dbusmock python3-dbus
  # office files from independent writers, for the importers' and the spreadsheet engine's tests
  python3-docx python3-openpyxl python3-xlsxwriter libreoffice-writer-nogui libreoffice-calc-nogui
)
# scripts/fuzz.sh: clang with its libFuzzer runtime (only recommended by clang, so named here)
# and the symbolizer that puts file and line into crash reports.
FUZZ_PKGS=(clang libclang-rt-14-dev llvm)
NODE_PKGS=(nodejs npm)

fail=0
note() { printf '[setup] %s\n' "$*"; }
# Logs go under the checkout, so two checkouts never write the same file.
logs=$here/build/setup
mkdir -p "$logs"

missing=()
for p in "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}" "${FUZZ_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || missing+=("${NODE_PKGS[@]}")

if [ ${#missing[@]} -gt 0 ]; then
  note "installing ${#missing[@]} Debian packages and what they need: ${missing[*]}"
  note "apt's log: $logs/apt.log"
  export DEBIAN_FRONTEND=noninteractive
  note "apt-get update"
  if ! $SUDO apt-get update -q >"$logs/apt.log" 2>&1; then note "FAILED: apt-get update (see $logs/apt.log)"; fail=1; fi
  # One line per package as apt unpacks it, so a long install shows where it is.
  note "apt-get install"
  if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" 2>&1 | tee -a "$logs/apt.log" |
      sed -un 's/^Unpacking \([^ ]*\) .*/[setup]   unpacking \1/p'; then
    note "FAILED: apt-get install (see $logs/apt.log):"; tail -20 "$logs/apt.log"; fail=1
  fi
else
  note "Debian packages present"
fi

# The tests start their own Dovecot and MariaDB on the loopback block QV_TEST_PORT_BASE+24 ..
# +993 (default 24000, see cmake/TestServers.cmake) with their own folders and sockets, so a
# distribution service is stopped only when it listens on one of those ports.
base=${QV_TEST_PORT_BASE:-24000}
service_pid() {
  case $1 in
    dovecot) cat /run/dovecot/master.pid 2>/dev/null ;;
    mariadb) cat /run/mysqld/mysqld.pid 2>/dev/null ;;
  esac
}
if [[ $base =~ ^[0-9]+$ ]]; then
  for svc in dovecot mariadb; do
    command -v service >/dev/null 2>&1 && service "$svc" status >/dev/null 2>&1 || continue
    pid=$(service_pid "$svc")
    held=()
    for off in 24 25 143 306 465 587 993; do
      port=$((base + off))
      # The processes holding the listening socket (as root, ss names another user's too).
      if [ -n "$pid" ] && $SUDO ss -Hltnp "sport = :$port" 2>/dev/null | grep -q "pid=$pid,"; then
        held+=("$port")
      fi
    done
    if [ ${#held[@]} -gt 0 ]; then
      note "stopping the system service $svc: it listens on port ${held[*]}, which the test servers need (QV_TEST_PORT_BASE=$base)"
      $SUDO service "$svc" stop >/dev/null 2>&1 || note "FAILED: service $svc stop"
    else
      note "leaving the system service $svc running: it holds none of the test ports ($((base + 24))..$((base + 993)))"
    fi
  done
fi

if [ -f "$here/web/package.json" ]; then
  note "installing npm packages in web/ (log: $logs/npm.log)"
  if ! (cd "$here/web" && npm ci --no-audit --no-fund --loglevel=error >"$logs/npm.log" 2>&1); then
    note "FAILED: npm ci in web/ (see $logs/npm.log):"; tail -20 "$logs/npm.log"; fail=1
  fi
fi

if [ $fail -ne 0 ]; then note "setup incomplete"; exit 1; fi
note "done"
