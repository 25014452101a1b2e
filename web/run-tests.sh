#!/usr/bin/env bash
# Installs the dashboard's packages when missing, builds it and runs its browser tests
# against the server binary named by TALLOWMARCH_SERVER (default: build/tallowmarch-server).
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run build
exec node --test --test-concurrency=1 test/*.test.mjs
