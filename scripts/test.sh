#!/usr/bin/env bash
# Builds the test configuration (-O1 -g1) into build/test and runs the whole suite:
# unit, integration (real Dovecot, SMTP and MariaDB started as fixtures), e2e and slow tests.
# Extra arguments go to ctest, e.g. scripts/test.sh -L unit
set -euo pipefail
cd "$(dirname "$0")/.."
extra=()
[ "${QV_SANITIZE:-}" = "1" ] && extra+=(-DQV_SANITIZE=ON)
builddir=build/test${QV_SANITIZE:+-asan}
cmake -S . -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_TESTS=ON "${extra[@]}" >/dev/null
cmake --build "$builddir"
cd "$builddir"
ctest --output-on-failure -j "$(nproc)" "$@"
