#!/usr/bin/env bash
# The end-to-end benchmark: slp against two reference proxies (nginx and
# haproxy) and against talking to the registry directly, on this machine.
#
#   bench/run.sh [build-dir]     (default: build)
#
# The registry is played by nginx serving static files and fixed answers
# (bench/conf/standin-nginx.conf), so that the registry's own cost stays far
# below any proxy's: a 100-byte blob (from memory), a 1 GiB blob of random
# bytes, the status path, the hand/shake token exchange with a ciphertext made
# for this run's throwaway key, and a PUT sink that stores uploads whole.
# Every content path demands the session token, so a proxy that forgets it
# shows up as 401s. Each variant (plain HTTP, then HTTPS with a CA made here)
# measures, for direct / nginx / haproxy / slp / slp-300 in alternating order:
# small-GET throughput and latency at 1, 16 and 256 connections (wrk), CPU per
# request, 1 GiB download and 512 MiB upload throughput and CPU per GiB (curl;
# plain downloads by bench/fetch_discard.py, which costs less than any proxy),
# resident memory at rest, with 1,000 idle connections and during transfers,
# and the time from exec to the first proxied 200. Plain small GETs also go
# through bench/stack_floor (when built), the least a forwarder on slp's own
# stack costs. Figures are medians of the rounds. Before the tables it prints,
# for each measure, whether going direct is at least twice as fast as the
# fastest proxy; where it is not, the report gives no ratios for that measure.
#
# On a host of 12 cores or more every party runs on cores of its own (taskset):
# each proxy and the floor on PROXY_CPUS, with as many workers, threads or I/O
# threads as it has cores, the stand-in on STANDIN_CPUS and the load tools
# (wrk, curl and the bench's clients) on LOAD_CPUS, so that the proxies are
# compared at equal cores and none takes cycles from the registry or the load.
# On a smaller host, or with PIN=0, everything shares the cores and the report
# judges no target.
#
# Environment: ROUNDS (default 3), DURATION of a wrk run (default 5s),
# WRK_THREADS (default 2, 4 from 8 cores up), PIN (default 1: pin when there
# are 12 cores or more), PROXY_CPUS (default the first two cores),
# STANDIN_CPUS and LOAD_CPUS (default the other cores, split in two, the
# stand-in taking the larger half), TRANSFER_CONNS (downloads or uploads at
# once; default four per proxy core when pinned, else 1),
# VARIANTS (default "plain https"), QUICK=1 (1 round, 1 s runs, 64/32 MiB
# transfers: checks the script, figures mean nothing; writes nothing in the
# tree), RESULTS (where the report goes; default bench/results.md, which
# also updates the tables of bench/README.md and the summary in README.md),
# BENCH_CACHE (where the random bodies, 1.5 GiB, are kept between runs;
# default ~/.cache/slp-bench), KEEP_WORK=1 keeps the work directory. A full
# run takes about 14 minutes.
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/tls_ca.sh
. "$here/tls_ca.sh"
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
QUICK=${QUICK:-0}
if [ "$QUICK" = 1 ]; then
  ROUNDS=${ROUNDS:-1} DURATION=${DURATION:-1s}
  DOWNLOAD_BYTES=$((64 << 20)) UPLOAD_BYTES=$((32 << 20))
  IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-200} STARTUP_RUNS=${STARTUP_RUNS:-3} MEMORY_WRK=1s
else
  ROUNDS=${ROUNDS:-3} DURATION=${DURATION:-5s}
  DOWNLOAD_BYTES=$((1 << 30)) UPLOAD_BYTES=$((512 << 20))
  IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-1000} STARTUP_RUNS=${STARTUP_RUNS:-7} MEMORY_WRK=3s
fi
VARIANTS=${VARIANTS:-plain https}
# wrk's threads: two keep ahead of any proxy on a small host; a larger one
# needs more, or wrk itself sets the pace of going direct.
WRK_THREADS=${WRK_THREADS:-$(( $(nproc) >= 8 ? 4 : 2 ))}
TARGETS=(direct nginx haproxy slp slp300)

for tool in openssl curl wrk nginx haproxy python3 cmp; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (make deps)" >&2; exit 1; }
done
[ -x "$build/slp" ] || { echo "bench: $build/slp is missing (make build)" >&2; exit 1; }
for variant in $VARIANTS; do
  case $variant in plain | https) ;; *) echo "bench: unknown variant $variant" >&2; exit 1 ;; esac
done

# ---- cores: who runs where ----------------------------------------------------
# "0-2,5" -> "0 1 2 5"
expand_cpus() {
  local part a b i out=() parts
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      a=${part%-*} b=${part#*-}
      for ((i = a; i <= b; i++)); do out+=("$i"); done
    elif [ -n "$part" ]; then
      out+=("$part")
    fi
  done
  echo "${out[*]}"
}
# "0 1 2 5" -> "0-2,5"
compact_cpus() {
  local out="" first="" last="" c
  for c in $1 ""; do
    if [ -n "$c" ] && [ -n "$last" ] && [ "$c" = $((last + 1)) ]; then
      last=$c
      continue
    fi
    if [ -n "$first" ]; then
      [ "$first" = "$last" ] && out+=",$first" || out+=",$first-$last"
    fi
    first=$c last=$c
  done
  echo "${out#,}"
}
count_words() { wc -w <<<"$1" | tr -d ' '; }
allowed=$(expand_cpus "$(awk '$1 == "Cpus_allowed_list:" {print $2}' "/proc/$$/status")")
PIN=${PIN:-1}
pinned=0 pin_note=""
if [ "$PIN" != 1 ]; then
  pin_note="not pinned (PIN=$PIN)"
elif [ "$(count_words "$allowed")" -lt 12 ]; then
  pin_note="could not pin: $(count_words "$allowed") cores, 12 needed"
else
  pinned=1
  read -ra _cores <<<"$allowed"
  PROXY_CPUS=${PROXY_CPUS:-${_cores[0]},${_cores[1]}}
  proxy_set=$(expand_cpus "$PROXY_CPUS")
  rest=()
  for c in $allowed; do [[ " $proxy_set " == *" $c "* ]] || rest+=("$c"); done
  half=$(((${#rest[@]} + 1) / 2))
  STANDIN_CPUS=${STANDIN_CPUS:-$(compact_cpus "${rest[*]:0:half}")}
  LOAD_CPUS=${LOAD_CPUS:-$(compact_cpus "${rest[*]:half}")}
  for set in PROXY_CPUS STANDIN_CPUS LOAD_CPUS; do
    [ -n "$(expand_cpus "${!set}")" ] || { echo "bench: $set is empty" >&2; exit 1; }
    for c in $(expand_cpus "${!set}"); do
      [[ " $allowed " == *" $c "* ]] || { echo "bench: $set names core $c, not one of $(compact_cpus "$allowed")" >&2; exit 1; }
    done
  done
  PROXY_CPUS=$(compact_cpus "$proxy_set")
  STANDIN_CPUS=$(compact_cpus "$(expand_cpus "$STANDIN_CPUS")")
  LOAD_CPUS=$(compact_cpus "$(expand_cpus "$LOAD_CPUS")")
fi
if [ "$pinned" = 1 ]; then
  proxy_cores=$(count_words "$(expand_cpus "$PROXY_CPUS")")
  standin_cores=$(count_words "$(expand_cpus "$STANDIN_CPUS")")
  # Every proxy gets one worker, thread or I/O thread per core it has.
  proxy_workers=$proxy_cores standin_workers=$standin_cores
  on_proxy=(taskset -c "$PROXY_CPUS") on_standin=(taskset -c "$STANDIN_CPUS") on_load=(taskset -c "$LOAD_CPUS")
  slp_env=(SLP_IO_THREADS="$proxy_cores")
  pin_note="pinned: proxies on cores $PROXY_CPUS ($proxy_cores workers or threads each), the stand-in on $STANDIN_CPUS ($standin_cores workers), the load tools on $LOAD_CPUS"
else
  PROXY_CPUS="" STANDIN_CPUS="" LOAD_CPUS=""
  proxy_workers=auto standin_workers=auto
  on_proxy=() on_standin=() on_load=()
  slp_env=()
fi
# Pinned, transfers run four per proxy core at once, so that the proxy's
# cores, and not one connection's stand-in worker and client, set the pace.
if [ "$pinned" = 1 ]; then TRANSFER_CONNS=${TRANSFER_CONNS:-$((4 * proxy_cores))}; else TRANSFER_CONNS=${TRANSFER_CONNS:-1}; fi
echo "bench: $pin_note" >&2
[ "$pinned" = 1 ] || echo "bench: every process shares the cores; the report gives its figures and judges no target" >&2

# check_pinned WHAT CPUS PID...: every thread of every PID may run on CPUS
# and nowhere else; says so once per WHAT.
declare -A pin_checked
check_pinned() {
  local what=$1 want pid task list got=() threads=0
  want=$(expand_cpus "$2")
  shift 2
  [ "$pinned" = 1 ] || return 0
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      list=$(awk '$1 == "Cpus_allowed_list:" {print $2}' "$task/status" 2>/dev/null) || continue
      [ -n "$list" ] || continue
      [ "$(expand_cpus "$list")" = "$want" ] ||
        die "$what (pid $pid, thread ${task##*/}) may run on cores $list, not $(compact_cpus "$want")"
      threads=$((threads + 1))
    done
    got+=("$pid")
  done
  if [ -z "${pin_checked[$what]:-}" ]; then
    pin_checked[$what]=1
    echo "   pinned: $what (pid ${got[*]}; $threads thread(s)) on cores $(taskset -pc "$1" | sed 's/.*: //')" >&2
  fi
}

load_start=$(cut -d" " -f1-3 /proc/loadavg)
work=$(mktemp -d "${TMPDIR:-/tmp}/slp-bench.XXXXXX")
# Uploads are stored in memory when there is a tmpfs, so the sink's disk is
# never the limit.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  store=$(mktemp -d /dev/shm/slp-bench.XXXXXX)
else
  store="$work/store"
fi
mkdir -p "$store/uploads" "$store/.incoming"
started=()   # every process this script started, for cleanup
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$store"
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "bench: work directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# 1,000 client connections plus as many towards the registry, per process.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
nofile=$(ulimit -n)

log() { echo "== +${SECONDS}s $*" >&2; }
die() { echo "bench: $*" >&2; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
clk_tck=$(getconf CLK_TCK)
# nginx, started as root, would run its workers as nobody, who cannot read
# the work directory.
nginx_user=""
[ "$(id -u)" = 0 ] && nginx_user="user root;"

# Copies a template with each @KEY@ replaced: fill TEMPLATE OUT KEY=VALUE...
fill() {
  local text kv
  text=$(<"$1")
  local out=$2
  shift 2
  for kv in "$@"; do text=${text//"@${kv%%=*}@"/"${kv#*=}"}; done
  [[ $text != *@[A-Z_]*@* ]] || die "unfilled field in $out: $(grep -o '@[A-Z_]*@' <<<"$text" | head -n 1)"
  printf '%s\n' "$text" >"$out"
}

# Clock ticks of the given processes (all threads): utime+stime, or with -u
# utime alone (what they spent in their own code and libraries).
cpu_ticks() {
  local fields='$12 + $13' total=0 pid ticks
  if [ "${1:-}" = -u ]; then
    fields='$12'
    shift
  fi
  for pid in "$@"; do
    ticks=$(awk "{sub(/^.*\\) /, \"\"); print $fields}" "/proc/$pid/stat")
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
# The master and its workers.
nginx_pids() { echo "$1" $(ps -o pid= --ppid "$1"); }

# ---- bodies of random bytes, kept between runs --------------------------------
cache=${BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/slp-bench}
mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] || cache="$work"
random_body() {  # bytes -> path; its SHA-256 is in path.sha256
  local bytes=$1 path="$cache/random-$1.bin"
  if [ ! -f "$path.sha256" ] || [ "$(stat -c %s "$path" 2>/dev/null || echo 0)" != "$bytes" ]; then
    log "making $bytes random bytes in $cache (kept for later runs)"
    head -c "$bytes" /dev/urandom >"$work/random.tmp"
    openssl dgst -sha256 -r "$work/random.tmp" | cut -d' ' -f1 >"$work/random.sha256"
    mv "$work/random.tmp" "$path"
    mv "$work/random.sha256" "$path.sha256"
  fi
  echo "$path"
}
large=$(random_body "$DOWNLOAD_BYTES")
large_sha=$(<"$large.sha256")
upload=$(random_body "$UPLOAD_BYTES")
# Read once, so that the first target does not pay for the disk.
cat "$large" "$upload" >/dev/null

# ---- a throwaway key, its hand answer and the session ---------------------------
log "throwaway API key, TLS CA and the registry's fixed answers"
key_id=bench-key
openssl genrsa -traditional -out "$work/key.pem" 2048 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -out "$work/key.pub" 2>/dev/null
secret="bench-secret-$(openssl rand -hex 16)"
oaep=(-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256)
hand=$(printf '%s' "$secret" | openssl pkeyutl -encrypt -pubin -inkey "$work/key.pub" "${oaep[@]}" | base64 -w0)
[ "$(base64 -d <<<"$hand" | openssl pkeyutl -decrypt -inkey "$work/key.pem" "${oaep[@]}")" = "$secret" ] ||
  die "the hand ciphertext does not decrypt to the secret"
shake="{\"id\":\"$key_id\",\"data\":{\"userName\":\"bench\",\"token\":\"$(openssl rand -hex 24)\",\"sessionId\":\"$(openssl rand -hex 12)\"}}"
token=$(python3 "$here/session_token.py" <<<"$shake")
auth="Authorization: Bearer $token"

# A CA and a server certificate for 127.0.0.1 and localhost.
make_test_ca "$work" "slp bench CA" localhost "DNS:localhost,IP:127.0.0.1"

mkdir -p "$work/logs"

# ---- one variant: plain HTTP or HTTPS towards the registry ------------------------
run_variant() {
  local variant=$1 dir="$work/$1" scheme=http curl_tls=() standin_pid standin_port registry
  mkdir -p "$dir"
  [ "$variant" = https ] && scheme=https curl_tls=(--cacert "$work/ca.pem")
  local variant_pids=()
  track() { started+=("$1"); variant_pids+=("$1"); }

  # -- the stand-in
  local prefix="$dir/standin" www="$dir/www"
  mkdir -p "$prefix/temp" "$www/blobs"
  # Text (75 random bytes in Base64), so that the stand-in can answer it
  # from memory: a static file cost it a lookup and a sendfile per GET.
  head -c 75 "$upload" | base64 -w0 >"$www/blobs/small"
  ln -s "$large" "$www/blobs/large"
  standin_port=$(free_port)
  local ssl="" tls=""
  if [ "$variant" = https ]; then
    ssl=" ssl"
    tls="    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;"
  fi
  fill "$here/conf/standin-nginx.conf" "$prefix/nginx.conf" NOFILE="$nofile" USER="$nginx_user" \
    WORKERS="$standin_workers" PREFIX="$prefix" STORE="$store" PORT="$standin_port" SSL="$ssl" TLS="$tls" WWW="$www" \
    HAND="$hand" SHAKE="$shake" TOKEN="$token" SMALL="$(<"$www/blobs/small")"
  "${on_standin[@]}" nginx -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf" -g 'daemon off;' \
    2>"$prefix/stderr" &
  standin_pid=$!
  track "$standin_pid"
  registry="$scheme://127.0.0.1:$standin_port"
  wait_for 200 "$standin_pid" "the stand-in" "$registry/registry/status" -H "$auth" ||
    { cat "$prefix/stderr" "$prefix/error.log" >&2; exit 1; }
  local code
  code=$(curl -s "${curl_tls[@]}" -o /dev/null -w '%{http_code}' "$registry/blobs/small")
  [ "$code" = 401 ] || die "the stand-in answers $code without the token, not 401"
  check_pinned "stand-in nginx" "$STANDIN_CPUS" $(nginx_pids "$standin_pid")

  # -- the proxies
  declare -A base pids
  base[direct]=$registry pids[direct]=""
  local port
  # nginx
  prefix="$dir/nginx"
  mkdir -p "$prefix/temp"
  port=$(free_port)
  local proxy_tls=""
  [ "$variant" = https ] && proxy_tls="      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $work/ca.pem;
      proxy_ssl_name localhost;
      proxy_ssl_session_reuse on;"
  fill "$here/conf/proxy-nginx.conf" "$prefix/nginx.conf" NOFILE="$nofile" USER="$nginx_user" \
    WORKERS="$proxy_workers" PREFIX="$prefix" UPSTREAM_PORT="$standin_port" PORT="$port" SCHEME="$scheme" TOKEN="$token" \
    PROXY_TLS="$proxy_tls"
  start_nginx_proxy() {  # prefix port -> NGINX_PID
    "${on_proxy[@]}" nginx -p "$1" -e "$1/error.log" -c "$1/nginx.conf" -g 'daemon off;' 2>"$1/stderr" &
    NGINX_PID=$!
    track "$NGINX_PID"
    wait_for 200 "$NGINX_PID" nginx "http://127.0.0.1:$2/registry/status" ||
      { cat "$1/stderr" "$1/error.log" >&2; exit 1; }
    # The workers count too; wait until they are all there.
    local workers=$proxy_workers
    [ "$workers" = auto ] && workers=$(nproc)
    for _ in $(seq 100); do
      [ "$(nginx_pids "$NGINX_PID" | wc -w)" -gt "$workers" ] && break
      sleep 0.05
    done
    check_pinned "nginx (proxy)" "$PROXY_CPUS" $(nginx_pids "$NGINX_PID")
  }
  start_nginx_proxy "$prefix" "$port"
  base[nginx]="http://127.0.0.1:$port" pids[nginx]=$NGINX_PID
  # haproxy
  prefix="$dir/haproxy"
  mkdir -p "$prefix"
  port=$(free_port)
  local server_tls="" haproxy_threads=$proxy_workers
  [ "$haproxy_threads" = auto ] && haproxy_threads=$(nproc)
  [ "$variant" = https ] && server_tls=" ssl verify required ca-file $work/ca.pem verifyhost localhost"
  fill "$here/conf/proxy-haproxy.cfg" "$prefix/haproxy.cfg" THREADS="$haproxy_threads" \
    MAXCONN=$(((nofile - 200) / 2 < 20000 ? (nofile - 200) / 2 : 20000)) PORT="$port" \
    UPSTREAM_PORT="$standin_port" TOKEN="$token" SERVER_TLS="$server_tls"
  start_haproxy() {  # prefix port -> HAPROXY_PID
    "${on_proxy[@]}" haproxy -db -f "$1/haproxy.cfg" >"$1/stdout" 2>"$1/stderr" &
    HAPROXY_PID=$!
    track "$HAPROXY_PID"
    wait_for 200 "$HAPROXY_PID" haproxy "http://127.0.0.1:$2/registry/status" ||
      { cat "$1/stdout" "$1/stderr" >&2; exit 1; }
    check_pinned haproxy "$PROXY_CPUS" "$HAPROXY_PID"
  }
  start_haproxy "$prefix" "$port"
  base[haproxy]="http://127.0.0.1:$port" pids[haproxy]=$HAPROXY_PID
  # slp
  local slp_args=(-registry-addr "$registry" -api-key-id "$key_id" -api-key-file "$work/key.pem")
  [ "$variant" = https ] && slp_args+=(-cacert "$work/ca.pem")
  start_slp() {  # name [options...] -> SLP_PID SLP_PORT
    local name=$1
    shift
    env "${slp_env[@]}" TMPDIR="$work/logs" "${on_proxy[@]}" "$build/slp" "${slp_args[@]}" -port 0 "$@" \
      2>"$dir/$name.err" &
    SLP_PID=$!
    track "$SLP_PID"
    SLP_PORT=""
    for _ in $(seq 400); do
      SLP_PORT=$(sed -n 's/.*Listening on port \([0-9]*\)$/\1/p' "$dir/$name.err")
      if [ -n "$SLP_PORT" ]; then
        check_pinned "slp${name#slp}" "$PROXY_CPUS" "$SLP_PID"
        return 0
      fi
      kill -0 "$SLP_PID" 2>/dev/null || break
      sleep 0.025
    done
    cat "$dir/$name.err" >&2
    die "slp ($name) did not start"
  }
  start_slp slp
  base[slp]="http://127.0.0.1:$SLP_PORT" pids[slp]=$SLP_PID
  start_slp slp300 -max-idle-connection-per-host 300
  base[slp300]="http://127.0.0.1:$SLP_PORT" pids[slp300]=$SLP_PID
  # The stack's floor (bench/stack_floor.cpp): small plain GETs only.
  local get_targets=("${TARGETS[@]}")
  if [ "$variant" = plain ] && [ -x "$build/bench/stack_floor" ]; then
    port=$(free_port)
    "${on_proxy[@]}" "$build/bench/stack_floor" "$port" "$standin_port" "$token" 2>"$dir/floor.err" &
    pids[floor]=$!
    track "${pids[floor]}"
    wait_for 200 "${pids[floor]}" stack_floor "http://127.0.0.1:$port/blobs/small" ||
      { cat "$dir/floor.err" >&2; exit 1; }
    check_pinned "stack_floor" "$PROXY_CPUS" "${pids[floor]}"
    base[floor]="http://127.0.0.1:$port"
    get_targets+=(floor)
  fi
  procs_of() {
    case $1 in
      direct) echo "" ;;
      nginx) nginx_pids "${pids[nginx]}" ;;
      *) echo "${pids[$1]}" ;;
    esac
  }
  # curl towards a target: the CA and the token only when going direct.
  target_curl() {  # target curl-args...
    local name=$1
    shift
    if [ "$name" = direct ]; then
      "${on_load[@]}" curl "${curl_tls[@]}" -H "$auth" "$@"
    else
      "${on_load[@]}" curl "$@"
    fi
  }

  # -- every target answers whole bodies before anything is timed
  log "[$variant] checks: every target serves the blobs whole and stores an upload whole"
  local name sha
  for name in "${TARGETS[@]}"; do
    sha=$(target_curl "$name" -sS --fail "${base[$name]}/blobs/large" | openssl dgst -sha256 -r | cut -d' ' -f1) || true
    [ "$sha" = "$large_sha" ] || die "$name: the large blob arrived with SHA-256 $sha, not $large_sha"
    [ "$(target_curl "$name" -sS --fail "${base[$name]}/blobs/small" | wc -c)" = 100 ] ||
      die "$name: the small blob is not 100 bytes"
    upload_run "$name" check - >/dev/null
  done

  # -- small GETs
  log "[$variant] warm-up"
  for name in "${get_targets[@]}"; do
    if [ "$name" = direct ]; then
      "${on_load[@]}" wrk -t2 -c16 -d1s -H "$auth" "${base[$name]}/blobs/small" >/dev/null
    else
      "${on_load[@]}" wrk -t2 -c16 -d1s "${base[$name]}/blobs/small" >/dev/null
    fi
  done
  log "[$variant] small GETs: $ROUNDS rounds of wrk -d$DURATION at 1, 16 and 256 connections"
  : >"$dir/gets.tsv"
  local conns round
  for conns in 1 16 256; do
    for round in $(seq "$ROUNDS"); do
      for name in "${get_targets[@]}"; do wrk_run "$name" "$conns" "$round"; done
    done
  done

  # -- large transfers
  log "[$variant] $DOWNLOAD_BYTES-byte downloads and $UPLOAD_BYTES-byte uploads: $ROUNDS rounds"
  : >"$dir/transfers.tsv"
  for round in $(seq "$ROUNDS"); do
    for name in "${TARGETS[@]}"; do download_run "$name" "$round" >>"$dir/transfers.tsv"; done
  done
  for round in $(seq "$ROUNDS"); do
    for name in "${TARGETS[@]}"; do upload_run "$name" "$round" "$(procs_of "$name")" >>"$dir/transfers.tsv"; done
  done
  awk -F'\t' '{printf "   %-8s %-8s round %s: %8s MB/s  cpu %s s/GiB\n", $1, $2, $3, $4, $5}' \
    "$dir/transfers.tsv" >&2

  # RSS of the long-running instances after all of the above.
  : >"$dir/memory.tsv"
  for name in nginx haproxy slp; do
    printf '%s\tafter load\t%s\n' "$name" "$(mem_kib VmRSS $(procs_of "$name"))" >>"$dir/memory.tsv"
  done
  stop_pids "${pids[nginx]}" "${pids[haproxy]}" "${pids[slp]}" "${pids[slp300]}" ${pids[floor]:-}
  variant_pids=("$standin_pid")

  # -- memory of fresh instances, so that what the load left in the
  # allocators does not count
  log "[$variant] memory: fresh slp, nginx and haproxy"
  start_slp slp-memory
  memory_run slp "$SLP_PORT" "$SLP_PID"
  prefix="$dir/nginx"
  port=$(free_port)
  fill "$here/conf/proxy-nginx.conf" "$prefix/nginx.conf" NOFILE="$nofile" USER="$nginx_user" \
    WORKERS="$proxy_workers" PREFIX="$prefix" UPSTREAM_PORT="$standin_port" PORT="$port" SCHEME="$scheme" TOKEN="$token" \
    PROXY_TLS="$proxy_tls"
  start_nginx_proxy "$prefix" "$port"
  memory_run nginx "$port" $(nginx_pids "$NGINX_PID")
  prefix="$dir/haproxy"
  port=$(free_port)
  sed -i "s/^  bind 127.0.0.1:.*/  bind 127.0.0.1:$port/" "$prefix/haproxy.cfg"
  start_haproxy "$prefix" "$port"
  memory_run haproxy "$port" "$HAPROXY_PID"
  awk -F'\t' '{printf "   %-8s %-26s %8d KiB\n", $1, $2, $3}' "$dir/memory.tsv" >&2

  # -- start-up
  log "[$variant] start-up to the first proxied 200: $STARTUP_RUNS runs"
  # The client on the load's cores; slp, through taskset, on the proxies'.
  env "${slp_env[@]}" "${on_load[@]}" python3 "$here/startup.py" "$STARTUP_RUNS" "$work/logs" \
    "${on_proxy[@]}" "$build/slp" "${slp_args[@]}" >"$dir/startup.txt"
  tr '\n' ' ' <"$dir/startup.txt" >&2
  echo >&2

  stop_pids "${variant_pids[@]}"
}

# wait_for STATUS PID WHAT URL [curl-args...]: polls URL until it answers STATUS.
wait_for() {
  local want=$1 pid=$2 what=$3 url=$4 code
  shift 4
  for _ in $(seq 200); do
    code=$(curl -s --cacert "$work/ca.pem" -o /dev/null -w '%{http_code}' "$@" "$url" || true)
    [ "$code" = "$want" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench: $what did not answer $want at $url (last: $code)" >&2
  return 1
}

stop_pids() {
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

to_ms() {  # wrk's "1.23ms" / "456.00us" / "1.01s"
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.4f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.4f", v }
    else if (v ~ /m$/) { sub(/m$/, "", v); printf "%.4f", v * 60000 }
    else { sub(/s$/, "", v); printf "%.4f", v * 1000 } }'
}

# One wrk run; appends: target conns round req/s p50 p90 p99 (ms) cpu-us-per-request requests
# user-us-per-request
# Any answer that is not 2xx/3xx and any socket error ends the bench.
wrk_run() {  # target conns round  (uses dir, base, procs_of from run_variant)
  local name=$1 conns=$2 round=$3 threads=$WRK_THREADS out="$dir/wrk-$1-$2-$3.txt"
  local procs before after user_before user_after requests rps p50 p90 p99 errors cpu user headers=()
  # wrk needs at least one connection per thread.
  [ "$conns" -lt 2 ] && threads=1
  [ "$name" = direct ] && headers=(-H "$auth")
  procs=$(procs_of "$name")
  before=$(cpu_ticks $procs)
  user_before=$(cpu_ticks -u $procs)
  "${on_load[@]}" wrk -t"$threads" -c"$conns" -d"$DURATION" --timeout 10s --latency "${headers[@]}" \
    "${base[$name]}/blobs/small" >"$out" &
  local wrk_pid=$!
  if [ "$pinned" = 1 ] && [ -z "${pin_checked[wrk]:-}" ]; then
    sleep 0.2
    check_pinned wrk "$LOAD_CPUS" "$wrk_pid"
  fi
  wait "$wrk_pid" || die "wrk towards $name failed"
  after=$(cpu_ticks $procs)
  user_after=$(cpu_ticks -u $procs)
  requests=$(awk '/requests in/ {print $1}' "$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' "$out")")
  p90=$(to_ms "$(awk '$1 == "90%" {print $2}' "$out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' "$out")")
  errors=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$out")
  cpu=$(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="$requests" -v has="$procs" \
    'BEGIN { if (has == "") print "-"; else printf "%.2f", t / hz / n * 1e6 }')
  user=$(awk -v t=$((user_after - user_before)) -v hz="$clk_tck" -v n="$requests" -v has="$procs" \
    'BEGIN { if (has == "") print "-"; else printf "%.2f", t / hz / n * 1e6 }')
  printf '   %-8s c=%-4s round %s: %10s req/s  p50 %8s ms  p99 %8s ms  cpu %s us/req  errors %s\n' \
    "$name" "$conns" "$round" "$rps" "$p50" "$p99" "$cpu" "$errors" >&2
  if [ "$errors" != 0 ]; then
    local pid
    for pid in $procs; do kill -0 "$pid" 2>/dev/null || die "$name (pid $pid) is no longer running"; done
    echo "bench: FAILED: $name at $conns connections: $errors answers that are not 2xx/3xx or socket errors" >&2
    cat "$out" >&2
    echo "bench: one request through $name:" >&2
    target_curl "$name" -sS -i "${base[$name]}/blobs/small" >&2 || true
    exit 1
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
    "$name" "$conns" "$round" "$rps" "$p50" "$p90" "$p99" "$cpu" "$requests" "$user" >>"$dir/gets.tsv"
}

# One transfer row: target kind round MB/s cpu-s-per-GiB bytes
transfer_row() {  # target kind round bytes seconds ticks has-procs
  awk -v name="$1" -v kind="$2" -v round="$3" -v b="$4" -v s="$5" -v t="$6" -v hz="$clk_tck" \
    -v has="$7" 'BEGIN {
      cpu = (has == "") ? "-" : sprintf("%.3f", t / hz / (b / 1073741824))
      printf "%s\t%s\t%s\t%.1f\t%s\t%s\n", name, kind, round, b / s / 1e6, cpu, b }'
}

# Runs one transfer tool per TRANSFER_CONNS, all at once, each writing
# "status bytes seconds" to $dir/transfer-<i>; sets TRANSFER_SECONDS: from the
# first start to the last end when several run (their start-up included, the
# same for every target), else the tool's own span from connect to last byte.
transfers_at_once() {  # command... (receives the transfer's index as $TRANSFER_INDEX)
  local i t0 t1 tools=()
  t0=$(date +%s%N)
  for ((i = 0; i < TRANSFER_CONNS; i++)); do
    TRANSFER_INDEX=$i "$@" >"$dir/transfer-$i" &
    tools+=("$!")
  done
  for i in "${tools[@]}"; do wait "$i" || true; done
  t1=$(date +%s%N)
  if [ "$TRANSFER_CONNS" = 1 ]; then
    TRANSFER_SECONDS=$(awk '{print $3}' "$dir/transfer-0")
  else
    TRANSFER_SECONDS=$(awk -v ns=$((t1 - t0)) 'BEGIN {printf "%.6f", ns / 1e9}')
  fi
}

download_one() {  # target
  local name=$1
  # Over plain http the body goes to /dev/null inside the kernel: curl's
  # own copying would otherwise set the pace of the fastest proxies.
  if [ "$variant" = plain ] && [ "$name" = direct ]; then
    "${on_load[@]}" python3 "$here/fetch_discard.py" "${base[$name]}/blobs/large" "$auth"
  elif [ "$variant" = plain ]; then
    "${on_load[@]}" python3 "$here/fetch_discard.py" "${base[$name]}/blobs/large"
  else
    target_curl "$name" -sS -o /dev/null -w '%{http_code} %{size_download} %{time_total}' \
      "${base[$name]}/blobs/large"
  fi
}

download_run() {  # target round
  local name=$1 round=$2 procs before after code bytes i total=0
  procs=$(procs_of "$name")
  before=$(cpu_ticks $procs)
  transfers_at_once download_one "$name"
  after=$(cpu_ticks $procs)
  for ((i = 0; i < TRANSFER_CONNS; i++)); do
    read -r code bytes _ <"$dir/transfer-$i" || true
    [ "${code:-}" = 200 ] && [ "${bytes:-}" = "$DOWNLOAD_BYTES" ] ||
      die "$name download $i: status ${code:-none}, ${bytes:-no} of $DOWNLOAD_BYTES bytes"
    total=$((total + bytes))
  done
  transfer_row "$name" download "$round" "$total" "$TRANSFER_SECONDS" $((after - before)) "$procs"
}

# A PUT of the upload body (with its length, no "Expect: 100-continue"
# pause); the stand-in stores it, and it must be there whole.
upload_one() {  # target path
  target_curl "$1" -sS -T "$upload" -H 'Expect:' -H 'Content-Type: application/octet-stream' \
    -o /dev/null -w '%{http_code} %{size_upload} %{time_total}' "${base[$1]}/uploads/$2-$TRANSFER_INDEX"
}

upload_run() {  # target round procs ("-": none)
  local name=$1 round=$2 procs=${3:--} before after code sent i got stored total=0
  [ "$procs" = - ] && procs=""
  before=$(cpu_ticks $procs)
  transfers_at_once upload_one "$name" "$name-$round"
  after=$(cpu_ticks $procs)
  for ((i = 0; i < TRANSFER_CONNS; i++)); do
    read -r code sent _ <"$dir/transfer-$i" || true
    case ${code:-} in 201 | 204) ;; *) die "$name upload $i: status ${code:-none} after sending ${sent:-no} bytes" ;; esac
    stored="$store/uploads/$name-$round-$i"
    got=$(stat -c %s "$stored" 2>/dev/null || echo none)
    [ "$got" = "$UPLOAD_BYTES" ] || die "$name upload $i: the registry stored $got of $UPLOAD_BYTES bytes"
    cmp -s "$stored" "$upload" || die "$name upload $i: the stored bytes differ from those sent"
    rm -f "$stored"
    total=$((total + UPLOAD_BYTES))
  done
  transfer_row "$name" upload "$round" "$total" "$TRANSFER_SECONDS" $((after - before)) "$procs"
}

memory_run() {  # name port pids...  (appends to dir/memory.tsv)
  local name=$1 port=$2
  shift 2
  local procs="$*" idle_pid ok
  sleep 0.3
  printf '%s\tafter start-up\t%s\n' "$name" "$(mem_kib VmRSS $procs)" >>"$dir/memory.tsv"

  reset_peak $procs
  "${on_load[@]}" wrk -t1 -c1 -d"$MEMORY_WRK" "http://127.0.0.1:$port/blobs/small" >"$dir/wrk-$name-memory.txt"
  printf '%s\tpeak small GETs\t%s\n' "$name" "$(mem_kib VmHWM $procs)" >>"$dir/memory.tsv"

  reset_peak $procs
  "${on_load[@]}" curl -sSf -o /dev/null "http://127.0.0.1:$port/blobs/large"
  printf '%s\tpeak download\t%s\n' "$name" "$(mem_kib VmHWM $procs)" >>"$dir/memory.tsv"

  reset_peak $procs
  "${on_load[@]}" curl -sSf -T "$upload" -H 'Expect:' -o /dev/null "http://127.0.0.1:$port/uploads/memory-$name"
  printf '%s\tpeak upload\t%s\n' "$name" "$(mem_kib VmHWM $procs)" >>"$dir/memory.tsv"
  rm -f "$store/uploads/memory-$name"

  "${on_load[@]}" python3 "$here/idle_conns.py" "$port" "$IDLE_CONNECTIONS" >"$dir/idle-$name.out" &
  idle_pid=$!
  started+=("$idle_pid")
  for _ in $(seq 1200); do
    grep -q '^ready' "$dir/idle-$name.out" && break
    kill -0 "$idle_pid" 2>/dev/null || break
    sleep 0.05
  done
  read -r _ ok _ <"$dir/idle-$name.out" || true
  check_pinned "idle_conns.py" "$LOAD_CPUS" "$idle_pid"
  [ "${ok:-0}" = "$IDLE_CONNECTIONS" ] ||
    die "$name: ${ok:-0} of $IDLE_CONNECTIONS idle connections answered 200"
  sleep 0.5
  printf '%s\tidle connections\t%s\n' "$name" "$(mem_kib VmRSS $procs)" >>"$dir/memory.tsv"
  stop_pids "$idle_pid"
}

for variant in $VARIANTS; do run_variant "$variant"; done

# ---- the micro-benchmark, when built ---------------------------------------------
micro="$work/micro.json"
if [ -x "$build/bench/client_bench" ] && [ "$QUICK" != 1 ]; then
  log "client_bench"
  "$build/bench/client_bench" --benchmark_format=json --benchmark_out="$micro" \
    --benchmark_out_format=json >/dev/null
else
  log "client_bench not built or QUICK; skipped"
fi

# ---- the report ------------------------------------------------------------------
cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
versions="slp $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$root" diff --quiet HEAD -- src 2>/dev/null || echo '+changes'), \
$(nginx -v 2>&1 | sed 's/^nginx version: //'), haproxy $(haproxy -v | awk 'NR == 1 {print $3}'), \
$(wrk -v 2>&1 | head -n 1 | awk '{print $1, $2}'), curl $(curl --version | awk 'NR == 1 {print $2}'), \
$(openssl version | awk '{print $1, $2}'), $(uname -sr)"
results=${RESULTS:-$here/results.md} publish=1
if [ "$QUICK" = 1 ]; then results=${RESULTS:-$work/results.md}; fi
# The READMEs show only a full run written to bench/results.md.
[ "$QUICK" = 1 ] || [ "$results" != "$here/results.md" ] && publish=""
report=(python3 "$here/report.py" --work "$work" --variants "$VARIANTS" --rounds "$ROUNDS"
  --duration "$DURATION" --wrk-threads "$WRK_THREADS" --download-bytes "$DOWNLOAD_BYTES" --upload-bytes "$UPLOAD_BYTES"
  --idle "$IDLE_CONNECTIONS" --memory-wrk "$MEMORY_WRK" --micro "$micro"
  --pinned "$pinned" --pinning "$pin_note" --transfer-conns "$TRANSFER_CONNS" --proxy-threads "${proxy_cores:-auto}"
  --machine "$(nproc) cores, $cpu_model; load average $load_start at the start, $(cut -d" " -f1-3 /proc/loadavg) at the end"
  --versions "$versions" --date "$(date -u '+%Y-%m-%d %H:%M UTC')" --out "$results")
[ -n "$publish" ] && report+=(--page "$here/README.md" --summary "$root/README.md")
"${report[@]}"
cat "$results"
[ -z "$publish" ] && echo "bench: report in $results; bench/results.md and the READMEs left as they were" >&2
echo "bench: total time $((SECONDS / 60)) min $((SECONDS % 60)) s" >&2
