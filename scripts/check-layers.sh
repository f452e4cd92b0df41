#!/usr/bin/env bash
# Fails when a lower layer includes a higher one: core, net, platform, account and updater may
# not include anything from engine/ or shell/, and the engine may not include the shell.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
check() {
  local forbidden=$1
  shift
  local hits
  hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($forbidden)/" "$@" || true)
  if [[ -n $hits ]]; then
    echo "layer check: these includes point upwards:" >&2
    echo "$hits" >&2
    status=1
  fi
}
check 'engine|shell' src/core src/net src/platform src/account src/updater
check 'shell' src/engine
exit $status
