#!/usr/bin/env bash
# Builds the generated browser assets into OUT (default build/assets):
#   OUT/css/tailwind.css   the utility style sheet (Tailwind CLI over web/templates and web/static/js)
#   OUT/js/htmx.min.js     htmx, as pinned in web/package.json
#   OUT/js/marked.min.js   marked, as pinned in web/package.json
#   OUT/js/purify.min.js   DOMPurify, as pinned in web/package.json (its Apache-2.0 licence option)
# The build embeds these next to web/static. Needs node and the packages of web/package-lock.json
# (scripts/setup.sh installs them; installed here from the lock file when missing).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
web="$here/web"
out="${1:-$here/build/assets}"

command -v node >/dev/null 2>&1 || { echo "build-assets: node is not installed (run scripts/setup.sh)" >&2; exit 1; }

if [ ! -x "$web/node_modules/.bin/tailwindcss" ] || [ ! -f "$web/node_modules/dompurify/dist/purify.min.js" ]; then
  # Several build folders may get here at once: one installs, the others wait.
  exec 9>"${TMPDIR:-/tmp}/qv-npm-ci-$(printf %s "$web" | cksum | cut -d' ' -f1).lock"
  flock 9
  if [ ! -x "$web/node_modules/.bin/tailwindcss" ] || [ ! -f "$web/node_modules/dompurify/dist/purify.min.js" ]; then
    echo "build-assets: installing npm packages from web/package-lock.json" >&2
    (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  flock -u 9
fi

mkdir -p "$out/css" "$out/js"
tmp=$(mktemp -d "$out/.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

(cd "$web" && node_modules/.bin/tailwindcss -c tailwind.config.js -i static/css/tailwind-source.css \
   -o "$tmp/tailwind.css" --minify 2> "$tmp/tailwind.log") || { cat "$tmp/tailwind.log" >&2; exit 1; }
cp "$web/node_modules/htmx.org/dist/htmx.min.js" "$tmp/htmx.min.js"
cp "$web/node_modules/marked/marked.min.js" "$tmp/marked.min.js"
cp "$web/node_modules/dompurify/dist/purify.min.js" "$tmp/purify.min.js"

# Replace only what changed, so that an unchanged asset does not relink the executable.
install_if_changed() {
  if ! cmp -s "$1" "$2"; then mv -f "$1" "$2"; else touch "$2"; fi
}
install_if_changed "$tmp/tailwind.css" "$out/css/tailwind.css"
install_if_changed "$tmp/htmx.min.js" "$out/js/htmx.min.js"
install_if_changed "$tmp/marked.min.js" "$out/js/marked.min.js"
install_if_changed "$tmp/purify.min.js" "$out/js/purify.min.js"
