#!/usr/bin/env bash
# Formats the C++ sources of src/ and tests/ with .clang-format (clang-format 14).
#   scripts/format.sh             rewrites the files in place
#   scripts/format.sh --check     changes nothing; lists the files that would change, fails if any
#   scripts/format.sh [--check] <file>...   only these files
# Fuzz seed corpora and generated files are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then
  echo "[format] clang-format not found (apt-get install clang-format)" >&2
  exit 1
fi
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' | grep -v '^tests/fuzz/.*/')
fi
[ ${#files[@]} -gt 0 ] || exit 0

if [ $check -eq 0 ]; then
  printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 50 "$fmt" -i --style=file
  exit 0
fi
bad=$(printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 50 "$fmt" --dry-run --style=file 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "$bad"
  echo "[format] $(echo "$bad" | wc -l) file(s) would change: run scripts/format.sh"
  exit 1
fi
echo "[format] clean"
