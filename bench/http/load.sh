#!/usr/bin/env bash
# Load figures of the HTTP server on loopback, with the real outer handler chain:
#   1. requests/s with keep-alive (wrk) against a trivial route, run on the worker pool
#      (/hello) and on the I/O threads (/hello-inline);
#   2. with STREAMS open event streams held by one client process (qv_http_streamhold, a
#      frame per stream per second), wrk --latency against /hello: p99 latency, and the
#      server's thread count before and while the streams are open.
# Everything is bounded in time and stops by itself; only 127.0.0.1 is contacted.
# The stream frames are spread over each second like per-stream heartbeats; BURST=1 sends
# them all at once.
#   BUILD=build/bench STREAMS=10000 DURATION=10 IO_THREADS=4 bench/http/load.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$here/build/bench}
streams=${STREAMS:-10000}
duration=${DURATION:-10}
conns=${CONNS:-64}

# Each process holds one descriptor per stream: raise the limit as far as allowed.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ -z "${NO_BUILD:-}" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON >/dev/null
  cmake --build "$build" -j3 --target qv_http_loadserver qv_http_streamhold >/dev/null
fi

out=$(mktemp -d)
server_pid=""; hold_pid=""
cleanup() {
  [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT

"$build/bench/http/qv_http_loadserver" --io "${IO_THREADS:-4}" --workers 16 --burst "${BURST:-0}" > "$out/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q '^port ' "$out/server.log" && break; sleep 0.05; done
port=$(awk '/^port /{print $2}' "$out/server.log")
[ -n "$port" ] || { echo "server did not start"; cat "$out/server.log"; exit 1; }
threads() { awk '/^Threads:/{print $2}' "/proc/$server_pid/status"; }
rss_mib() { awk '/^VmRSS:/{printf "%d", $2/1024}' "/proc/$server_pid/status"; }

echo "== server on 127.0.0.1:$port, $(threads) threads, $(rss_mib) MiB"
wrk -t2 -c"$conns" -d2s "http://127.0.0.1:$port/hello" >/dev/null  # warm-up
for path in /hello /hello-inline; do
  echo "== wrk -t4 -c$conns -d${duration}s $path (keep-alive)"
  wrk -t4 -c"$conns" -d"${duration}s" --latency "http://127.0.0.1:$port$path" | grep -E 'Requests/sec|Latency|99%'
done

before=$(threads)
echo "== opening $streams event streams"
"$build/bench/http/qv_http_streamhold" "$port" "$streams" $((duration * 2 + 30)) > "$out/hold.log" 2>&1 &
hold_pid=$!
for _ in $(seq 600); do grep -q '^open ' "$out/hold.log" && break; sleep 0.1; done
grep '^open ' "$out/hold.log" || { echo "streams did not open"; cat "$out/hold.log"; exit 1; }
sleep 2
during=$(threads)
echo "== threads: $before before the streams, $during with them; server RSS $(rss_mib) MiB"
echo "== wrk -t4 -c$conns -d${duration}s /hello with $streams streams open"
wrk -t4 -c"$conns" -d"${duration}s" --latency "http://127.0.0.1:$port/hello" | grep -E 'Requests/sec|Latency|50%|90%|99%'
echo "== stream client: $(tail -1 "$out/hold.log")"
echo "== threads after: $(threads)"
