#!/usr/bin/env bash
# Builds the page scripts written as modules (web/pages/<page>/) into OUT (default web/static/js,
# where the bundles are committed: the executable embeds that folder). With --check, builds into
# a scratch folder and fails when a committed bundle differs.
set -euo pipefail
tag=build-pages
source "$(dirname "$0")/esbuild-env.sh"
committed="$web/static/js"
if [ "${1:-}" = "--check" ]; then
  scratch_build "$web/pages/build.mjs"
  status=0
  for f in "$tmp"/*.js; do
    name=$(basename "$f")
    if ! cmp -s "$f" "$committed/$name"; then
      echo "build-pages: $committed/$name differs from a fresh build; run scripts/build-pages.sh and commit it" >&2
      status=1
    fi
  done
  [ $status -eq 0 ] && echo "build-pages: committed page bundles match the sources"
  exit $status
fi
node "$web/pages/build.mjs" "${1:-$committed}"
