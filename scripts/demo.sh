#!/usr/bin/env bash
# The tool end to end on this machine: a throwaway API key, the bundled
# registry emulator, and slp in front of it. A few requests go through with
# curl; then slp stays in the foreground until Ctrl-C, which ends the demo
# with status 0.
set -euo pipefail
# Ctrl-C reaches the terminal's foreground process group, and make, which
# runs this script, ends as interrupted whatever the script does once make
# has the signal too. So on a terminal the demo runs as a job of its own:
# job control gives it a process group and the terminal, Ctrl-C reaches the
# demo alone, and make sees this script end normally.
if [ -z "${SLP_DEMO_JOB:-}" ] && [ -t 0 ] && [ -t 2 ]; then
  set -m
  trap : INT
  status=0
  SLP_DEMO_JOB=1 "${BASH_SOURCE[0]}" "$@" || status=$?
  [ "$status" -eq 130 ] && exit 0
  exit "$status"
fi

build=${1:-build}
work=$(mktemp -d)
emulator_pid=""
slp_pid=""
cleanup() {
  local status=$?
  # jobs -p also knows a job whose pid was not yet assigned when Ctrl-C came.
  for pid in $slp_pid $emulator_pid $(jobs -p); do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
  # 130: stopped by Ctrl-C, which is how the demo is meant to end.
  if [ "$status" -eq 130 ]; then exit 0; fi
  exit "$status"
}
trap cleanup EXIT
# Background jobs of a script ignore SIGINT: Ctrl-C stops slp through us.
trap 'exit 130' INT TERM

# Prints a command as it is run, then runs it.
show() {
  local word line="=="
  for word in "$@"; do
    if [[ $word =~ ^[-A-Za-z0-9_./:=@%+,]+$ ]]; then line+=" $word"; else line+=" '$word'"; fi
  done
  echo "$line"
  "$@"
}

echo "== a throwaway API key ($work/key.pem)"
openssl genrsa -traditional -out "$work/key.pem" 2048 2>/dev/null

echo "== the registry emulator"
"$build/registry-emulator" -key-id demo-key -key-file "$work/key.pem" -port 0 \
  >"$work/emulator.out" 2>"$work/emulator.log" &
emulator_pid=$!
registry=""
for _ in $(seq 100); do
  registry=$(sed -n 's/^registry-emulator listening on //p' "$work/emulator.out")
  [ -n "$registry" ] && break
  sleep 0.05
done
[ -n "$registry" ] || { echo "the emulator did not start:"; cat "$work/emulator.log"; exit 1; }
echo "   $registry"

# slp takes 5000, the port of the README's examples, unless something else
# has it (Debian's docker-registry service does): then one the system picks.
mkdir -p "$work/logs"
start_slp() {
  echo "== TMPDIR=$work/logs $build/slp -registry-addr $registry -api-key-id demo-key -api-key-file $work/key.pem -port $1"
  TMPDIR="$work/logs" "$build/slp" -registry-addr "$registry" -api-key-id demo-key \
    -api-key-file "$work/key.pem" -port "$1" 2>"$work/slp.err" &
  slp_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/.*Listening on port \([0-9]*\)$/\1/p' "$work/slp.err")
    [ -n "$port" ] && return 0
    kill -0 "$slp_pid" 2>/dev/null || { wait "$slp_pid" || true; slp_pid=""; return 1; }
    sleep 0.05
  done
  return 1
}
if ! start_slp 5000; then
  if [ -z "$slp_pid" ] && grep -q "failed starting proxy listener" "$work/slp.err"; then
    echo "   port 5000 is taken; letting the system pick one"
    start_slp 0 || { echo "slp did not start:"; cat "$work/slp.err"; exit 1; }
  else
    echo "slp did not start:"; cat "$work/slp.err"; exit 1
  fi
fi
cat "$work/slp.err"

show curl -sS -i "http://127.0.0.1:$port/registry/status"
echo
show curl -sS -X PUT --data 'hello from slp' -o /dev/null -w '%{http_code}\n' \
  "http://127.0.0.1:$port/demo/blob"
show curl -sS "http://127.0.0.1:$port/demo/blob"
echo
echo
cat <<EOF
slp listens on 127.0.0.1:$port, in front of the emulator at $registry.
Try, from another terminal:
  curl -i http://127.0.0.1:$port/registry/status
  curl -X PUT --data 'hello' http://127.0.0.1:$port/demo/blob
  curl http://127.0.0.1:$port/demo/blob
  curl -sS -o /dev/null -w '%{size_download}\n' http://127.0.0.1:$port/generate/1000000
Its log files are in $work/logs (removed at the end). Ctrl-C stops the demo.
EOF
wait "$slp_pid" || true
