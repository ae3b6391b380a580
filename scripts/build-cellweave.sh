#!/usr/bin/env bash
# Builds the spreadsheet engine bundle from web/cellweave/ into OUT (default
# web/static/vendor/cellweave, which is committed: the executable embeds that folder). With
# --check, builds into a scratch folder and fails when the committed folder differs.
set -euo pipefail
tag=build-cellweave
source "$(dirname "$0")/esbuild-env.sh"
committed="$web/static/vendor/cellweave"
if [ "${1:-}" = "--check" ]; then
  scratch_build "$web/cellweave/build.mjs"
  if ! diff -r "$tmp" "$committed" >/dev/null; then
    echo "build-cellweave: $committed differs from a fresh build; run scripts/build-cellweave.sh and commit it" >&2
    diff -rq "$tmp" "$committed" >&2 || true
    exit 1
  fi
  echo "build-cellweave: committed bundle matches the sources"
  exit 0
fi
node "$web/cellweave/build.mjs" "${1:-$committed}"
