#!/usr/bin/env bash
# Checks the purposes of scripts/deps: what scripts/run installs (`scripts/deps run`) holds no
# browser, no clang and no lintian, and what scripts/test installs still holds them.
set -euo pipefail
deps="$(dirname "$0")/../deps"
heavy='^(chromium|clang|libclang|lintian)'

run=$("$deps" --list run)
[ -n "$run" ] || { echo "scripts/deps --list run printed nothing" >&2; exit 1; }
if printf '%s\n' "$run" | grep -E "$heavy"; then
  echo "scripts/deps: the run list above must not hold a browser, clang or lintian" >&2
  exit 1
fi
test=$("$deps" --list test)
for p in chromium clang lintian; do
  printf '%s\n' "$test" | grep -qx "$p" || { echo "scripts/deps: the test list lacks $p" >&2; exit 1; }
done
echo "run list: $(printf '%s\n' "$run" | wc -l) packages, none of chromium, clang, lintian"
