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

missing=()
for p in "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}" "${FUZZ_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || missing+=("${NODE_PKGS[@]}")

if [ ${#missing[@]} -gt 0 ]; then
  note "installing ${#missing[@]} Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get update -q >/dev/null; then note "FAILED: apt-get update"; fail=1; fi
  if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/tmp/qv-apt.log 2>&1; then
    note "FAILED: apt-get install (see /tmp/qv-apt.log):"; tail -20 /tmp/qv-apt.log; fail=1
  fi
else
  note "Debian packages present"
fi

# Distribution services must not hold the test ports or run as system daemons.
for svc in dovecot mariadb; do
  if command -v service >/dev/null 2>&1 && service "$svc" status >/dev/null 2>&1; then
    $SUDO service "$svc" stop >/dev/null 2>&1 || true
  fi
done

if [ -f "$here/web/package.json" ]; then
  note "installing npm packages"
  if ! (cd "$here/web" && npm ci --no-audit --no-fund --loglevel=error >/tmp/qv-npm.log 2>&1); then
    note "FAILED: npm ci in web/ (see /tmp/qv-npm.log):"; tail -20 /tmp/qv-npm.log; fail=1
  fi
fi

if [ $fail -ne 0 ]; then note "setup incomplete"; exit 1; fi
note "done"
