#!/usr/bin/env bash
# Shows slp's start-up: its option listing, then a start without a registry
# address, which it refuses with exit status 1.
set -uo pipefail
build=${1:-build}
logs=$(mktemp -d)
echo "== slp -h"
"$build/slp" -h 2>&1 | sed -n '1,40p'
echo "== slp (no registry address); logs in $logs"
TMPDIR=$logs "$build/slp"
echo "exit status: $?"
ls -l "$logs"
