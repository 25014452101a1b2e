#!/usr/bin/env bash
# Installs the dashboard's packages when missing, builds it and runs its browser tests
# against the server binary named by TALLOWMARCH_SERVER (default: build/tallowmarch-server).
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run build
# Two files at a time: each has its own servers and browser, and most of their time is spent
# waiting (the offline sweep a minute after a server starts, agents' report intervals), so a
# second file runs in that time; more would only crowd a two-core machine.
exec node --test --test-concurrency=2 test/*.test.mjs
