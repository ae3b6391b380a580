#!/usr/bin/env bash
# The store's read measures at 10,000 and 100,000 messages, one table each (see
# bench/store/read_measures.cpp for what each row times). Builds a release tree of its own.
#
#   bench/read_measures.sh [build dir, default build/bench] [seconds per measure, default 2]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
seconds=${2:-2}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=ON -DQV_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target read_measures
for n in 10000 100000; do
  "$build/bench/store/read_measures" --messages "$n" --seconds "$seconds"
done
