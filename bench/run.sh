#!/usr/bin/env bash
# The end-to-end benchmark: slp against nginx (the reference proxy) and
# against talking to the registry emulator directly, on this machine.
#
#   bench/run.sh [build-dir]     (default: build)
#
# Measures small-GET throughput and latency (wrk), CPU per request, large
# download/upload throughput and CPU per GiB (curl), resident memory at
# rest, with 1,000 idle connections and during transfers, and the time from
# exec to the first proxied 200. Runs of the targets alternate (A B A B ...)
# so that a noisy machine shifts them alike; each figure is the mean of the
# rounds. Prints a markdown table and writes it to bench/results.md.
#
# Environment: ROUNDS (default 2), DURATION of a wrk run (default 5s),
# KEEP_WORK=1 keeps the work directory (logs, configs, raw figures).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
ROUNDS=${ROUNDS:-2}
DURATION=${DURATION:-5s}
DOWNLOAD_BYTES=$((1 << 30))
UPLOAD_BYTES=$((512 << 20))
IDLE_CONNECTIONS=1000
STARTUP_RUNS=${STARTUP_RUNS:-7}

for tool in openssl curl wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (make deps)" >&2; exit 1; }
done
for binary in slp registry-emulator; do
  [ -x "$build/$binary" ] || { echo "bench: $build/$binary is missing (make build)" >&2; exit 1; }
done

load_start=$(cut -d" " -f1-3 /proc/loadavg)
work=$(mktemp -d "${TMPDIR:-/tmp}/slp-bench.XXXXXX")
started=()   # every process this script started, for cleanup
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "bench: work directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 1,000 client connections plus as many towards the registry, per process.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

log() { echo "== $*" >&2; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
clk_tck=$(getconf CLK_TCK)

# utime+stime of the given processes, in clock ticks.
cpu_ticks() {
  local total=0 pid ticks
  for pid in "$@"; do
    ticks=$(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$pid/stat")
    total=$((total + ticks))
  done
  echo "$total"
}
# Sum of a /proc/<pid>/status field (VmRSS, VmHWM) over processes, in KiB.
mem_kib() {
  local field=$1 total=0 pid kib
  shift
  for pid in "$@"; do
    kib=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$pid/status")
    total=$((total + kib))
  done
  echo "$total"
}
# Resets the peak (VmHWM) to the current resident size.
reset_peak() {
  local pid
  for pid in "$@"; do echo 5 >"/proc/$pid/clear_refs"; done
}

# ---- the registry emulator and a session token of its own ---------------
log "throwaway API key, registry emulator"
openssl genrsa -traditional -out "$work/key.pem" 2048 2>/dev/null
key_id=bench-key
"$build/registry-emulator" -key-id "$key_id" -key-file "$work/key.pem" -port 0 -quiet \
  >"$work/emulator.out" 2>"$work/emulator.err" &
emulator_pid=$!
started+=("$emulator_pid")
registry=""
for _ in $(seq 200); do
  registry=$(sed -n 's/^registry-emulator listening on //p' "$work/emulator.out")
  [ -n "$registry" ] && break
  sleep 0.05
done
[ -n "$registry" ] || { echo "bench: the emulator did not start" >&2; cat "$work/emulator.err" >&2; exit 1; }
registry_port=${registry##*:}

log "session token through hand/shake"
curl -sSf -X POST -H 'Content-Type: application/json' -d "{\"id\":\"$key_id\"}" \
  "$registry/tap/v1/hand" | base64 -d >"$work/secret.enc"
secret=$(openssl pkeyutl -decrypt -inkey "$work/key.pem" -in "$work/secret.enc" \
  -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256)
token=$(curl -sSf -X POST -H 'Content-Type: application/json' \
  -d "{\"id\":\"$key_id\",\"secret\":\"$secret\"}" "$registry/tap/v1/shake" |
  python3 "$here/session_token.py")
auth="Authorization: Bearer $token"
status=$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "$registry/registry/status")
[ "$status" = 200 ] || { echo "bench: the token is refused ($status)" >&2; exit 1; }

# ---- slp -------------------------------------------------------------------
mkdir -p "$work/logs"
SLP_PID="" SLP_PORT=""
start_slp() {  # name [options...]
  local name=$1
  shift
  TMPDIR="$work/logs" "$build/slp" -registry-addr "$registry" -api-key-id "$key_id" \
    -api-key-file "$work/key.pem" -port 0 "$@" 2>"$work/$name.err" &
  SLP_PID=$!
  started+=("$SLP_PID")
  SLP_PORT=""
  for _ in $(seq 400); do
    SLP_PORT=$(sed -n 's/.*Listening on port \([0-9]*\)$/\1/p' "$work/$name.err")
    [ -n "$SLP_PORT" ] && return 0
    kill -0 "$SLP_PID" 2>/dev/null || break
    sleep 0.025
  done
  echo "bench: slp ($name) did not start" >&2
  cat "$work/$name.err" >&2
  exit 1
}

# ---- nginx -----------------------------------------------------------------
NGINX_PID="" NGINX_PORT=""
start_nginx() {  # name
  local prefix="$work/$1"
  mkdir -p "$prefix/temp"
  NGINX_PORT=$(free_port)
  cat >"$prefix/nginx.conf" <<EOF
worker_processes $(nproc);
worker_rlimit_nofile $(ulimit -n);
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $prefix/temp/body;
  proxy_temp_path $prefix/temp/proxy;
  fastcgi_temp_path $prefix/temp/fastcgi;
  uwsgi_temp_path $prefix/temp/uwsgi;
  scgi_temp_path $prefix/temp/scgi;
  upstream registry {
    server 127.0.0.1:$registry_port;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    client_max_body_size 0;
    location / {
      proxy_pass http://registry;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Authorization "Bearer $token";
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
}
EOF
  nginx -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf" -g 'daemon off;' \
    2>"$prefix/stderr" &
  NGINX_PID=$!
  started+=("$NGINX_PID")
  for _ in $(seq 200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$NGINX_PORT/registry/status")" = 200 ] &&
      [ "$(nginx_pids "$NGINX_PID" | wc -w)" -gt "$(nproc)" ] && return 0
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench: nginx did not start" >&2
  cat "$prefix/stderr" "$prefix/error.log" >&2 || true
  exit 1
}
# The master and its workers.
nginx_pids() { echo "$1" $(ps -o pid= --ppid "$1"); }

log "slp, slp -max-idle-connection-per-host 300, nginx ($(nproc) workers)"
start_slp slp
slp_pid=$SLP_PID slp_port=$SLP_PORT
start_slp slp300 -max-idle-connection-per-host 300
slp300_pid=$SLP_PID slp300_port=$SLP_PORT
start_nginx nginx
nginx_pid=$NGINX_PID nginx_port=$NGINX_PORT

# Targets: their URL bases and the processes whose CPU counts (none for direct).
declare -A base
base[direct]=$registry base[nginx]="http://127.0.0.1:$nginx_port"
base[slp]="http://127.0.0.1:$slp_port" base[slp300]="http://127.0.0.1:$slp300_port"
procs_of() {
  case $1 in
    direct) echo "" ;;
    nginx) nginx_pids "$nginx_pid" ;;
    slp) echo "$slp_pid" ;;
    slp300) echo "$slp300_pid" ;;
  esac
}
for name in nginx slp slp300; do
  status=$(curl -s -o /dev/null -w '%{http_code}' "${base[$name]}/registry/status" || true)
  [ "$status" = 200 ] || { echo "bench: $name answers $status" >&2; exit 1; }
done

# ---- small GETs --------------------------------------------------------------
# Raw rows: target conns round req/s p50 p90 p99 (ms) cpu-us-per-request requests errors
gets="$work/gets.tsv"
: >"$gets"
to_ms() {  # wrk's "1.23ms" / "456.00us" / "1.01s"
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.4f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.4f", v }
    else if (v ~ /m$/) { sub(/m$/, "", v); printf "%.4f", v * 60000 }
    else { sub(/s$/, "", v); printf "%.4f", v * 1000 } }'
}
wrk_run() {  # target conns round
  local name=$1 conns=$2 round=$3 threads=2 out="$work/wrk-$1-$2-$3.txt"
  local pids before after requests rps p50 p90 p99 errors cpu
  # wrk needs at least one connection per thread.
  [ "$conns" -lt 2 ] && threads=1
  pids=$(procs_of "$name")
  before=$(cpu_ticks $pids)
  if [ "$name" = direct ]; then
    wrk -t"$threads" -c"$conns" -d"$DURATION" --latency -H "$auth" "${base[$name]}/registry/status" >"$out"
  else
    wrk -t"$threads" -c"$conns" -d"$DURATION" --latency "${base[$name]}/registry/status" >"$out"
  fi
  after=$(cpu_ticks $pids)
  requests=$(awk '/requests in/ {print $1}' "$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' "$out")")
  p90=$(to_ms "$(awk '$1 == "90%" {print $2}' "$out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' "$out")")
  errors=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$out")
  cpu=$(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="$requests" -v has="$pids" \
    'BEGIN { if (has == "") print "-"; else printf "%.2f", t / hz / n * 1e6 }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
    "$name" "$conns" "$round" "$rps" "$p50" "$p90" "$p99" "$cpu" "$requests" "$errors" >>"$gets"
  printf '   %-7s c=%-4s round %s: %10s req/s  p50 %8s ms  p99 %8s ms  cpu %s us/req  errors %s\n' \
    "$name" "$conns" "$round" "$rps" "$p50" "$p99" "$cpu" "$errors" >&2
}

log "warm-up"
for name in direct nginx slp slp300; do
  if [ "$name" = direct ]; then
    wrk -t2 -c16 -d1s -H "$auth" "${base[$name]}/registry/status" >/dev/null
  else
    wrk -t2 -c16 -d1s "${base[$name]}/registry/status" >/dev/null
  fi
done

log "small GETs: $ROUNDS rounds of wrk -d$DURATION at 1, 16 and 256 connections"
for conns in 1 16 256; do
  for round in $(seq "$ROUNDS"); do
    for name in direct nginx slp slp300; do wrk_run "$name" "$conns" "$round"; done
  done
done

# ---- large transfers -----------------------------------------------------------
# Raw rows: target kind round MB/s cpu-s-per-GiB bytes
transfers="$work/transfers.tsv"
: >"$transfers"
zero_sha=$(head -c "$UPLOAD_BYTES" /dev/zero | sha256sum | cut -d' ' -f1)
transfer_run() {  # target download|upload round
  local name=$1 kind=$2 round=$3 pids before after result code bytes seconds headers=()
  pids=$(procs_of "$name")
  [ "$name" = direct ] && headers=(-H "$auth")
  before=$(cpu_ticks $pids)
  if [ "$kind" = download ]; then
    result=$(curl -sS -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "${headers[@]}" \
      "${base[$name]}/generate/$DOWNLOAD_BYTES")
    read -r code bytes seconds <<<"$result"
    [ "$code" = 200 ] && [ "$bytes" = "$DOWNLOAD_BYTES" ] ||
      { echo "bench: $name download: status $code, $bytes of $DOWNLOAD_BYTES bytes" >&2; exit 1; }
  else
    # Chunked upload of unknown length; no "Expect: 100-continue" pause.
    result=$(head -c "$UPLOAD_BYTES" /dev/zero |
      curl -sS -T - -X POST -H 'Expect:' -H 'Content-Type: application/octet-stream' "${headers[@]}" \
        -o "$work/discard.json" -w '%{http_code} %{size_upload} %{time_total}' "${base[$name]}/discard")
    # curl's size_upload counts the chunk framing too.
    local sent counted
    read -r code sent seconds <<<"$result"
    counted=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["bytes"], d["sha256"])' \
      "$work/discard.json")
    [ "$code" = 200 ] && [ "$counted" = "$UPLOAD_BYTES $zero_sha" ] ||
      { echo "bench: $name upload: status $code, sent $sent, emulator counted $counted" >&2; exit 1; }
    bytes=$UPLOAD_BYTES
  fi
  after=$(cpu_ticks $pids)
  awk -v name="$name" -v kind="$kind" -v round="$round" -v b="$bytes" -v s="$seconds" \
    -v t=$((after - before)) -v hz="$clk_tck" -v has="$pids" 'BEGIN {
      cpu = (has == "") ? "-" : sprintf("%.3f", t / hz / (b / 1073741824))
      printf "%s\t%s\t%s\t%.1f\t%s\t%s\n", name, kind, round, b / s / 1e6, cpu, b }' >>"$transfers"
  tail -n 1 "$transfers" | awk -F'\t' '{printf "   %-7s %-8s round %s: %8s MB/s  cpu %s s/GiB\n", $1, $2, $3, $4, $5}' >&2
}

log "1 GiB downloads and 512 MiB uploads: $ROUNDS rounds"
for kind in download upload; do
  for round in $(seq "$ROUNDS"); do
    for name in direct nginx slp; do transfer_run "$name" "$kind" "$round"; done
  done
done

# RSS of the long-running instances after all of the above.
after_load_slp=$(mem_kib VmRSS "$slp_pid")
after_load_nginx=$(mem_kib VmRSS $(nginx_pids "$nginx_pid"))

# ---- memory -----------------------------------------------------------------
# Fresh instances, so that what the load above left in the allocators does
# not count. Raw rows: proxy what KiB
memory="$work/memory.tsv"
: >"$memory"
printf 'slp\tafter load\t%s\nnginx\tafter load\t%s\n' "$after_load_slp" "$after_load_nginx" >>"$memory"

memory_run() {  # name port pids...
  local name=$1 port=$2
  shift 2
  local pids="$*" idle_pid
  sleep 0.3
  printf '%s\tafter start-up\t%s\n' "$name" "$(mem_kib VmRSS $pids)" >>"$memory"

  reset_peak $pids
  wrk -t1 -c1 -d3s "http://127.0.0.1:$port/generate/1024" >"$work/wrk-$name-1k.txt"
  printf '%s\tpeak 1 KiB requests\t%s\n' "$name" "$(mem_kib VmHWM $pids)" >>"$memory"

  reset_peak $pids
  curl -sS -o /dev/null "http://127.0.0.1:$port/generate/$DOWNLOAD_BYTES"
  printf '%s\tpeak 1 GiB download\t%s\n' "$name" "$(mem_kib VmHWM $pids)" >>"$memory"

  reset_peak $pids
  head -c "$UPLOAD_BYTES" /dev/zero |
    curl -sS -T - -X POST -H 'Expect:' -o /dev/null "http://127.0.0.1:$port/discard"
  printf '%s\tpeak 512 MiB upload\t%s\n' "$name" "$(mem_kib VmHWM $pids)" >>"$memory"

  python3 "$here/idle_conns.py" "$port" "$IDLE_CONNECTIONS" >"$work/idle-$name.out" &
  idle_pid=$!
  started+=("$idle_pid")
  for _ in $(seq 1200); do
    grep -q '^ready' "$work/idle-$name.out" && break
    kill -0 "$idle_pid" 2>/dev/null || break
    sleep 0.05
  done
  read -r _ ok total <"$work/idle-$name.out" || true
  [ "${ok:-0}" = "$IDLE_CONNECTIONS" ] ||
    { echo "bench: $name: ${ok:-0} of $IDLE_CONNECTIONS idle connections answered 200" >&2; exit 1; }
  sleep 0.5
  printf '%s\t%s idle connections\t%s\n' "$name" "$IDLE_CONNECTIONS" "$(mem_kib VmRSS $pids)" >>"$memory"
  kill -TERM "$idle_pid"
  wait "$idle_pid" 2>/dev/null || true
}

log "memory: fresh slp and nginx"
start_slp slp-memory
memory_run slp "$SLP_PORT" "$SLP_PID"
start_nginx nginx-memory
memory_run nginx "$NGINX_PORT" $(nginx_pids "$NGINX_PID")
awk -F'\t' '{printf "   %-6s %-26s %8d KiB\n", $1, $2, $3}' "$memory" >&2

# ---- start-up -----------------------------------------------------------------
log "start-up to the first proxied 200: $STARTUP_RUNS runs"
python3 "$here/startup.py" "$STARTUP_RUNS" "$work/logs" "$build/slp" -registry-addr "$registry" \
  -api-key-id "$key_id" -api-key-file "$work/key.pem" >"$work/startup.txt"
tr '\n' ' ' <"$work/startup.txt" >&2
echo >&2

# ---- the micro-benchmark, when built ---------------------------------------------
micro="$work/micro.json"
if [ -x "$build/bench/client_bench" ]; then
  log "client_bench"
  "$build/bench/client_bench" --benchmark_format=json --benchmark_out="$micro" \
    --benchmark_out_format=json >/dev/null
else
  log "client_bench not built; skipped"
fi

# ---- the report ------------------------------------------------------------------
cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
versions="slp $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$root" diff --quiet HEAD -- src 2>/dev/null || echo '+changes'), \
$(nginx -v 2>&1 | sed 's/^nginx version: //'), $(wrk -v 2>&1 | head -n 1 | awk '{print $1, $2}'), \
curl $(curl --version | awk 'NR == 1 {print $2}'), $(uname -sr)"
python3 "$here/report.py" --gets "$gets" --transfers "$transfers" --memory "$memory" \
  --startup "$work/startup.txt" --micro "$micro" --rounds "$ROUNDS" --duration "$DURATION" \
  --machine "$(nproc) cores, $cpu_model; load average $load_start at the start, $(cut -d" " -f1-3 /proc/loadavg) at the end" --versions "$versions" --date "$(date -u '+%Y-%m-%d %H:%M UTC')" \
  >"$here/results.md"
cat "$here/results.md"
