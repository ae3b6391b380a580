#!/usr/bin/env bash
# Window starts under Xvfb: the executable started N times (default 300) in local suite mode,
# half as the mail window and half with `--app calendar`, three at a time, each in a home of its
# own (its own suite folder, local core and session bus, so no start finds another's window).
# A start counts when its window reaches the screen ("shell: window shown" in its start trace)
# within 30 s; one that does not is killed and its log kept. Prints the count of windows shown
# per kind and the time from spawn to window (median, 95th percentile, max).
#
#   bench/window_starts.sh [starts, default 300] [executable, default build/test/quorvane]
# PARALLEL (default 3) starts run at once; KEEP=1 keeps the work folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
starts=${1:-300}
exe=$(realpath "${2:-$root/build/test/quorvane}")
parallel=${PARALLEL:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-window-starts.XXXXXX")
[ -x "$exe" ] || { echo "no executable at $exe" >&2; exit 2; }

# A display number well above the ones other X servers on the machine pick first (-displayfd
# starts at 0): a server that ends removes its socket, and a start then finds no display.
display=
for _ in $(seq 1 20); do
    n=$((600 + RANDOM % 400))
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp 2>"$work/xvfb.log" &
    xvfb=$!
    for _ in $(seq 1 50); do [ -S "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    if kill -0 "$xvfb" 2>/dev/null && [ -S "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
    xvfb=
done
[ -n "$display" ] || { echo "Xvfb did not start" >&2; exit 2; }
cleanup() {
    [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
    [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY=":$display" NO_AT_BRIDGE=1

# One start: its kind (mail or calendar) and number. Prints "<kind> ok <ms>" or "<kind> stuck".
one() {
    local kind=$1 n=$2 home="$work/start-$2"
    mkdir -p "$home/.config/QuorvaneSuite"
    printf '{"connection":{"mode":"local","instance_url":""}}\n' >"$home/.config/QuorvaneSuite/suite.json"
    local args=()
    [ "$kind" = calendar ] && args=(--app calendar)
    local t0 t1 pid
    t0=$(date +%s%3N)
    HOME=$home XDG_CONFIG_HOME=$home/.config QV_SUITE_DIR=$home/.config/QuorvaneSuite QV_START_TRACE=1 \
        setsid dbus-run-session -- "$exe" "${args[@]}" >"$home/log" 2>&1 &
    pid=$!
    local shown=
    for _ in $(seq 1 300); do
        if grep -q 'shell: window shown' "$home/log" 2>/dev/null; then shown=1; break; fi
        sleep 0.1
    done
    t1=$(date +%s%3N)
    # The whole session: the window, its core and the bus.
    kill -TERM -- -"$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- -"$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # The local core this start made lives on its own until idle: it goes with its window.
    local core
    core=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$home/.config/QuorvaneSuite/core.json" 2>/dev/null | head -n 1)
    if [ -n "$core" ]; then
        kill -TERM "$core" 2>/dev/null || true
        for _ in $(seq 1 50); do kill -0 "$core" 2>/dev/null || break; sleep 0.1; done
    fi
    if [ -n "$shown" ]; then
        echo "$kind ok $((t1 - t0))"
        [ "${KEEP:-0}" = 1 ] || rm -rf "$home" 2>/dev/null || true
    elif grep -q 'cannot open display' "$home/log"; then
        echo "$kind no-display"
    else
        echo "$kind stuck"
    fi
}
export -f one
export exe work

seq 1 "$starts" | awk '{ print ($1 % 2 ? "mail" : "calendar"), $1 }' |
    xargs -P "$parallel" -n 2 bash -c 'one "$@"' _ >"$work/results" || true

for kind in mail calendar; do
    total=$(grep -c "^$kind " "$work/results" || true)
    ok=$(grep -c "^$kind ok" "$work/results" || true)
    grep "^$kind ok" "$work/results" | awk '{ print $3 }' | sort -n >"$work/$kind.ms"
    if [ -s "$work/$kind.ms" ]; then
        stats=$(awk '{ v[NR] = $1 } END { i50 = int((NR + 1) / 2); i95 = int(NR * 0.95); if (i95 < 1) i95 = 1;
                    printf "median %d ms, p95 %d ms, max %d ms", v[i50], v[i95], v[NR] }' "$work/$kind.ms")
    else
        stats="no window shown"
    fi
    echo "$kind: $ok of $total starts showed their window ($stats)"
done
stuck=$(grep -c ' stuck$' "$work/results" || true)
refused=$(grep -c ' no-display$' "$work/results" || true)
[ "$refused" = 0 ] || echo "$refused start(s) could not open the display (the X server refused the connection)" >&2
if [ "$stuck" != 0 ] || [ "$refused" != 0 ]; then
    KEEP=1
    echo "$stuck start(s) never showed a window; the logs of every failed start: $work/start-*/log" >&2
    exit 1
fi
