#!/usr/bin/env bash
# Runs the page tests: installs the test packages when they are missing or the lock changed,
# then runs every *.test.js file with Node's test runner.
set -euo pipefail
cd "$(dirname "$0")"

stamp=node_modules/.qx-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -d node_modules/playwright-core || ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
  # Parallel test runs (two build trees) must not install into the same folder at once.
  exec 9>.npm-install.lock
  flock 9
  if [[ ! -d node_modules/playwright-core || ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
    npm ci --no-audit --no-fund --loglevel=error
    echo "$want" >"$stamp"
  fi
  flock -u 9
fi

exec node --test --test-concurrency=4 ./*.test.js
