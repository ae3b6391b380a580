#!/usr/bin/env bash
# Builds the spreadsheet engine bundle from web/cellweave/ into OUT (default
# web/static/vendor/cellweave, which is committed: the executable embeds that folder). With
# --check, builds into a scratch folder and fails when the committed folder differs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
web="$here/web"
command -v node >/dev/null 2>&1 || { echo "build-cellweave: node is not installed (run scripts/setup.sh)" >&2; exit 1; }
if [ ! -x "$web/node_modules/.bin/esbuild" ]; then
  echo "build-cellweave: installing npm packages from web/package-lock.json" >&2
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi
committed="$web/static/vendor/cellweave"
if [ "${1:-}" = "--check" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  node "$web/cellweave/build.mjs" "$tmp" >/dev/null
  if ! diff -r "$tmp" "$committed" >/dev/null; then
    echo "build-cellweave: $committed differs from a fresh build; run scripts/build-cellweave.sh and commit it" >&2
    diff -rq "$tmp" "$committed" >&2 || true
    exit 1
  fi
  echo "build-cellweave: committed bundle matches the sources"
  exit 0
fi
node "$web/cellweave/build.mjs" "${1:-$committed}"
