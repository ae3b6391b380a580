#!/usr/bin/env bash
# Builds the shipped executable (-O2, without the test hooks) into build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_TEST_HOOKS=OFF >/dev/null
cmake --build build/release --target quorvane
