#!/usr/bin/env bash
# The tool end to end on this machine: a throwaway API key, the bundled
# registry emulator, and slp in front of it. One request goes through with
# curl; then slp stays in the foreground until Ctrl-C.
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
emulator_pid=""
slp_pid=""
cleanup() {
  for pid in $slp_pid $emulator_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Background jobs of a script ignore SIGINT, so Ctrl-C reaches slp through us.
trap 'exit 130' INT TERM

echo "== a throwaway API key ($work/key.pem)"
openssl genrsa -traditional -out "$work/key.pem" 2048 2>/dev/null

echo "== the registry emulator"
"$build/registry-emulator" -key-id demo-key -key-file "$work/key.pem" -port 0 \
  >"$work/emulator.out" 2>"$work/emulator.log" &
emulator_pid=$!
for _ in $(seq 100); do
  registry=$(sed -n 's/^registry-emulator listening on //p' "$work/emulator.out")
  [ -n "$registry" ] && break
  sleep 0.05
done
[ -n "$registry" ] || { echo "the emulator did not start:"; cat "$work/emulator.log"; exit 1; }
echo "   $registry"

echo "== slp -registry-addr $registry -api-key-id demo-key -api-key-file key.pem"
mkdir -p "$work/logs"
TMPDIR="$work/logs" "$build/slp" -registry-addr "$registry" -api-key-id demo-key \
  -api-key-file "$work/key.pem" -port 0 2>"$work/slp.err" &
slp_pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's/.*Listening on port \([0-9]*\)$/\1/p' "$work/slp.err")
  [ -n "$port" ] && break
  kill -0 "$slp_pid" 2>/dev/null || { cat "$work/slp.err"; exit 1; }
  sleep 0.05
done
cat "$work/slp.err"

echo "== curl -i http://127.0.0.1:$port/registry/status"
curl -sS -i "http://127.0.0.1:$port/registry/status"
echo
echo "== curl -X PUT --data 'hello' http://127.0.0.1:$port/demo/blob, then GET it back"
curl -sS -X PUT --data 'hello from slp' "http://127.0.0.1:$port/demo/blob" -o /dev/null -w '%{http_code}\n'
curl -sS "http://127.0.0.1:$port/demo/blob"
echo
echo
echo "slp listens on 127.0.0.1:$port; point your tools there. Ctrl-C stops it."
wait "$slp_pid" || true
