# Sourced by the scripts that bundle with esbuild, with tag set to the script's name: sets web to
# the web/ folder and installs the locked npm packages when esbuild is not there yet.
web=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/web
command -v node >/dev/null 2>&1 || { echo "$tag: node is not installed (run scripts/setup.sh)" >&2; exit 1; }
if [ ! -x "$web/node_modules/.bin/esbuild" ]; then
  echo "$tag: installing npm packages from web/package-lock.json" >&2
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi

# Builds with the build script $1 into a new scratch folder, named in tmp and removed at exit.
scratch_build() {
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  node "$1" "$tmp" >/dev/null
}
