#!/usr/bin/env bash
# CPU per proxied small GET with metrics off and on: two slp instances, one
# with SLP_METRICS_PORT set, both pinned to the same two cores, measured in
# alternating rounds against the registry emulator (pinned elsewhere), wrk
# on other cores. Prints one line per round and the medians.
#
# Usage: bench/metrics_cost.sh [build-dir]; ROUNDS (5), DURATION (5s),
# CONNS (16), SLP_CPUS (2,3), EMU_CPUS (4-7), WRK_CPUS (8-11).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-$(dirname "$here")/build}" && pwd)
ROUNDS=${ROUNDS:-5} DURATION=${DURATION:-5s} CONNS=${CONNS:-16}
SLP_CPUS=${SLP_CPUS:-2,3} EMU_CPUS=${EMU_CPUS:-4-7} WRK_CPUS=${WRK_CPUS:-8-11}
work=$(mktemp -d "${TMPDIR:-/tmp}/slp-metrics-cost.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }
wait_for() { for _ in $(seq 100); do grep -qE "$2" "$1" 2>/dev/null && return; sleep 0.1; done; echo "timed out: $1" >&2; exit 1; }

openssl genrsa -traditional -out "$work/key.pem" 2048 2>/dev/null
taskset -c "$EMU_CPUS" "$build/registry-emulator" -key-id bench -key-file "$work/key.pem" -port 0 \
  >"$work/emu.out" 2>&1 &
pids+=($!)
wait_for "$work/emu.out" "listening on"
registry=$(grep -o 'http://[0-9.:]*' "$work/emu.out")

start_slp() {  # name [metrics port]
  local env=()
  [ -n "${2:-}" ] && env=(SLP_METRICS_PORT="$2")
  env "${env[@]}" taskset -c "$SLP_CPUS" "$build/slp" -registry-addr "$registry" -api-key-id bench \
    -api-key-file "$work/key.pem" -port 0 >/dev/null 2>"$work/$1.err" &
  pids+=($!)
  eval "${1}_pid=$!"
  wait_for "$work/$1.err" "Listening on port"
  eval "${1}_port=$(grep -o 'Listening on port [0-9]*' "$work/$1.err" | grep -o '[0-9]*$')"
}
start_slp off
start_slp on "$(free_port)"

curl -sS --fail -X PUT --data-binary "$(head -c 100 /dev/zero | tr '\0' x)" "http://127.0.0.1:$off_port/blobs/small" >/dev/null
for name in off on; do
  port_var=${name}_port
  taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d1s "http://127.0.0.1:${!port_var}/blobs/small" >/dev/null
done

clk=$(getconf CLK_TCK)
: >"$work/rounds.tsv"
for round in $(seq "$ROUNDS"); do
  for name in off on; do
    pid_var=${name}_pid port_var=${name}_port
    before=$(ticks "${!pid_var}")
    out=$(taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d"$DURATION" "http://127.0.0.1:${!port_var}/blobs/small")
    after=$(ticks "${!pid_var}")
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    us=$(awk -v t=$((after - before)) -v c="$clk" -v n="$requests" 'BEGIN {printf "%.2f", t / c / n * 1e6}')
    printf '%s\t%s\t%s\t%s\n' "$name" "$round" "$requests" "$us" | tee -a "$work/rounds.tsv"
  done
done
for name in off on; do
  awk -F'\t' -v n="$name" '$1 == n {print $4}' "$work/rounds.tsv" | sort -n |
    awk -v n="$name" '{v[NR] = $1; s += $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%s: median %.2f, mean %.2f us CPU per request over %d rounds\n", n, m, s / NR, NR}'
done
