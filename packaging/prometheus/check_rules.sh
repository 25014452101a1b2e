#!/bin/sh
# Checks the Prometheus rules file with promtool: its syntax (check rules) and what it fires
# (test rules). Exits 77, which CTest reports as skipped, when promtool is not installed
# (scripts/deps puts it in .tools/bin).
set -eu
dir=$(cd "$(dirname "$0")" && pwd)
if ! command -v promtool >/dev/null 2>&1; then
  echo "promtool not installed: skipped"
  exit 77
fi
promtool check rules "$dir/tallowmarch-rules.yml"
cd "$dir"
promtool test rules tallowmarch-rules.test.yml
