#!/usr/bin/env bash
# The far-registry benchmark: slp, nginx and going direct, with the registry
# 25 and 50 ms away, as it is from the build hosts that use slp.
#
#   bench/wan.sh [build-dir]     (default: build; needs root)
#
# Two network namespaces, "registry" and "clients", each with a tap device
# of a vde_switch --hub of its own; one wirefilter joins the two switches and
# delays every frame by half the round trip in each direction (this kernel
# has no netem). The registry emulator serves HTTPS in the registry
# namespace; slp, nginx (4 workers, 50 idle TLS connections each, sessions
# resumed) and the clients run in the other. The addresses are 198.18.0.1
# (registry) and 198.18.0.2 (clients), from the range set aside for
# benchmarks; nothing leaves the two namespaces but for loopback. The link
# is lossless (bench/wan_sockbuf.c and longer tap queues see to it; the
# report shows the frames lost and TCP's retransmissions), so what differs
# between rounds is the proxies' choice of connection, not the link.
# Registry connections are counted by an nftables counter of SYNs arriving
# on the registry's link.
#
# For each round trip (ping checks it first), each measure, per target
# (direct: straight to the registry with the token; nginx; slp), is the
# median of the rounds:
#   1. a pull of 8 blobs (1 KiB to 64 MiB), 3 at a time, seconds;
#   2. 200 GETs, each on a new local connection: registry connections opened;
#   3. a 32 MiB PUT right after a burst of 64 concurrent small GETs, ms;
#   4. a 64 MiB GET right after such a burst, ms;
#   5. three bursts of 64 concurrent GETs: new registry connections in each
#      (not a median), slp with its default of 50 idle connections and with
#      -max-idle-connection-per-host 100;
#   6. curl -T of 32 MiB with and without "Expect: 100-continue", ms;
# and slp's start-up: exec to its first proxied 200 across the link.
#
# Environment: ROUNDS (default 3), RTTS (default "25 50", ms), STARTUP_RUNS
# (default 3), QUICK=1 (1 round, 25 ms only; writes nothing in the tree),
# RESULTS (default bench/wan-results.md), KEEP_WORK=1 keeps the work
# directory (logs, ss snapshots). A full run takes about 5 minutes, QUICK=1 one.
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/tls_ca.sh
. "$here/tls_ca.sh"
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
QUICK=${QUICK:-0}
if [ "$QUICK" = 1 ]; then
  ROUNDS=${ROUNDS:-1} RTTS=${RTTS:-25} STARTUP_RUNS=${STARTUP_RUNS:-1}
else
  ROUNDS=${ROUNDS:-3} RTTS=${RTTS:-25 50} STARTUP_RUNS=${STARTUP_RUNS:-3}
fi
TARGETS=(direct nginx slp)

[ "$(id -u)" = 0 ] || { echo "wan: needs root (network namespaces)" >&2; exit 1; }
for tool in ip nft vde_switch wirefilter ping ss nginx curl openssl python3 cc; do
  command -v "$tool" >/dev/null || { echo "wan: $tool is missing (make deps)" >&2; exit 1; }
done
for binary in slp registry-emulator; do
  [ -x "$build/$binary" ] || { echo "wan: $build/$binary is missing (make build)" >&2; exit 1; }
done

load_start=$(cut -d" " -f1-3 /proc/loadavg)
ns_reg=slpwan-reg-$$ ns_cli=slpwan-cli-$$
reg_ip=198.18.0.1 cli_ip=198.18.0.2
work=$(mktemp -d "${TMPDIR:-/tmp}/slp-wan.XXXXXX")
started=()     # every process this script started, for cleanup
namespaces=()  # the namespaces it made
stop_pids() {
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  # A process that ignores TERM (slp still draining) gets KILL after 5 s.
  for pid in "$@"; do
    for _ in $(seq 50); do
      grep -qs '^State:[[:space:]]*[^Z]' "/proc/$pid/status" || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
cleanup() {
  local status=$? ns i
  trap - INT TERM
  # The latest first: proxies before the emulator, the link before the switches.
  local reversed=()
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do reversed+=("${started[i]}"); done
  stop_pids "${reversed[@]}"
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "wan: work directory kept: $work" >&2; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log() { echo "== +${SECONDS}s $*" >&2; }
die() { echo "wan: $*" >&2; exit 1; }
in_reg() { ip netns exec "$ns_reg" "$@"; }
in_cli() { ip netns exec "$ns_cli" "$@"; }
# Starts a command in the background and remembers its pid; `ip netns exec`
# and `env` exec what they run, so the pid is the program's own.
spawn() {  # log-file command...
  local out=$1
  shift
  "$@" 0<>"$work/hold" >"$out" 2>&1 &
  SPAWNED=$!
  started+=("$SPAWNED")
}
wait_until() {  # what pid command...: polls the command until it succeeds
  local what=$1 pid=$2
  shift 2
  for _ in $(seq 200); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || die "$what exited"
    sleep 0.05
  done
  die "$what is not ready"
}
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else print v[int((NR + 1) / 2)]}'; }

# The switches' and the link's console reads commands from standard input
# and ends at its end: a FIFO opened for reading and writing never ends.
mkfifo "$work/hold"
mkdir -p "$work/logs" "$work/ss"
results="$work/results.tsv"
: >"$results"

# ---- the two namespaces and their switches --------------------------------------
log "namespaces $ns_reg and $ns_cli, a vde hub with a tap in each"
cc -O2 -shared -fPIC -o "$work/sockbuf.so" "$here/wan_sockbuf.c" -ldl
# vde's processes with 8 MiB socket buffers, as many frames queued per
# socket as those hold (the sockets take the limit of the namespace they
# are made in, so the link's wirefilter runs in one of ours too).
vde=(env LD_PRELOAD="$work/sockbuf.so" WAN_SOCKBUF=$((8 << 20)))
for ns in "$ns_reg" "$ns_cli"; do
  ip netns add "$ns"
  namespaces+=("$ns")
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" sysctl -qw net.unix.max_dgram_qlen=4096
done
setup_side() {  # namespace name address
  local ns=$1 name=$2 address=$3
  spawn "$work/logs/switch-$name.log" ip netns exec "$ns" "${vde[@]}" vde_switch --hub \
    --sock "$work/switch-$name" --tap wan0
  wait_until "vde_switch ($name)" "$SPAWNED" test -S "$work/switch-$name/ctl"
  wait_until "wan0 in $ns" "$SPAWNED" ip netns exec "$ns" ip link show wan0
  ip netns exec "$ns" ip addr add "$address/24" dev wan0
  # 1,000 frames, the default, overflow while the switch reads them.
  ip netns exec "$ns" ip link set wan0 txqueuelen 10000 up
}
setup_side "$ns_reg" registry "$reg_ip"
setup_side "$ns_cli" clients "$cli_ip"

# ---- keys, certificates, the emulator ---------------------------------------------
log "throwaway API key and TLS CA; the registry emulator in $ns_reg"
key_id=wan-key
openssl genrsa -traditional -out "$work/key.pem" 2048 2>/dev/null
make_test_ca "$work" "slp wan bench CA" registry "DNS:registry,IP:$reg_ip,IP:127.0.0.1"

spawn "$work/logs/emulator.out" ip netns exec "$ns_reg" "$build/registry-emulator" -key-id "$key_id" \
  -key-file "$work/key.pem" -port 0 -tls-cert "$work/server.pem" -tls-key "$work/server.key" \
  -max-memory 1GiB -quiet
emulator_pid=$SPAWNED
wait_until "the emulator" "$emulator_pid" grep -q '^registry-emulator listening on' "$work/logs/emulator.out"
emu_port=$(sed -n 's|^registry-emulator listening on https://127.0.0.1:||p' "$work/logs/emulator.out")
# The emulator listens on the namespace's loopback only: the link's port 443
# is sent there, and SYNs that arrive on the link are counted.
in_reg sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.wan0.route_localnet=1
in_reg nft -f - <<EOF
table ip slpwan {
  counter syns {}
  chain prerouting {
    type nat hook prerouting priority dstnat;
    iifname "wan0" tcp dport 443 dnat to 127.0.0.1:$emu_port
  }
  chain input {
    type filter hook input priority filter;
    iifname "wan0" tcp dport $emu_port tcp flags & (syn | ack) == syn counter name syns
  }
}
EOF
opened() { in_reg nft list counter ip slpwan syns | awk '$1 == "packets" {print $2}'; }
registry="https://$reg_ip"
local_registry="https://127.0.0.1:$emu_port"   # from inside $ns_reg only, for setting up

# The session token for going direct and for nginx, by the hand/shake
# exchange slp makes itself.
oaep=(-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256)
hand=$(in_reg curl -sS --fail --cacert "$work/ca.pem" -X POST -d "{\"id\":\"$key_id\"}" "$local_registry/tap/v1/hand")
secret=$(base64 -d <<<"$hand" | openssl pkeyutl -decrypt -inkey "$work/key.pem" "${oaep[@]}")
shake_request=$(python3 -c 'import json, sys; print(json.dumps({"id": sys.argv[1], "secret": sys.argv[2]}))' \
  "$key_id" "$secret")
shake=$(in_reg curl -sS --fail --cacert "$work/ca.pem" -X POST -d "$shake_request" "$local_registry/tap/v1/shake")
token=$(python3 "$here/session_token.py" <<<"$shake")
auth="Authorization: Bearer $token"

# ---- the blobs, stored over the registry's loopback ----------------------------------
log "blobs: 8 to pull (1 KiB to 64 MiB), a small one, a 32 MiB upload"
pull_sizes=(64M 16M 8M 4M 1M 256K 16K 1K)   # base layer first, as in a manifest
pull_paths=()
store_blob() {  # file path
  local code
  code=$(in_reg curl -sS --cacert "$work/ca.pem" -H "$auth" -H 'Expect:' -T "$1" -o /dev/null \
    -w '%{http_code}' "$local_registry$2")
  [ "$code" = 201 ] || die "storing $2: status $code"
}
for size in "${pull_sizes[@]}"; do
  head -c "$(numfmt --from=iec "$size")" /dev/urandom >"$work/blob-$size"
  store_blob "$work/blob-$size" "/wan/pull-$size"
  pull_paths+=("/wan/pull-$size")
done
head -c 1024 /dev/urandom >"$work/small"
store_blob "$work/small" /wan/small
large=/wan/pull-64M
large_sha=$(sha256sum "$work/blob-64M" | cut -d' ' -f1)
head -c $((32 << 20)) /dev/urandom >"$work/upload"
upload_sha=$(sha256sum "$work/upload" | cut -d' ' -f1)
remove_blob() { in_reg curl -sS --cacert "$work/ca.pem" -H "$auth" -X DELETE -o /dev/null "$local_registry$1"; }

# ---- the proxies ------------------------------------------------------------------------
nginx_port=8081
declare -A base pids
start_proxies() {
  local prefix="$work/nginx" text kv
  mkdir -p "$prefix/temp"
  text=$(<"$here/conf/wan-nginx.conf")
  for kv in PREFIX="$prefix" REGISTRY="$reg_ip:443" PORT="$nginx_port" TOKEN="$token" \
    CA="$work/ca.pem" NAME=registry; do
    text=${text//"@${kv%%=*}@"/"${kv#*=}"}
  done
  printf '%s\n' "$text" >"$prefix/nginx.conf"
  spawn "$prefix/stderr" ip netns exec "$ns_cli" nginx -p "$prefix" -e "$prefix/error.log" \
    -c "$prefix/nginx.conf" -g 'daemon off;'
  pids[nginx]=$SPAWNED
  base[nginx]="http://127.0.0.1:$nginx_port"
  wait_until nginx "${pids[nginx]}" in_cli curl -sf -o /dev/null "${base[nginx]}/registry/status"
  start_slp slp
  base[direct]=$registry pids[direct]=""
}
slp_args=(-registry-addr "$registry" -api-key-id "$key_id" -api-key-file "$work/key.pem" -cacert "$work/ca.pem")
slp_starts=0
start_slp() {  # name [options...]
  slp_starts=$((slp_starts + 1))
  local name=$1 logs="$work/logs/$1-$rtt-$slp_starts" port=""
  local err="$logs.err"
  shift
  mkdir -p "$logs"
  spawn "$err" ip netns exec "$ns_cli" env TMPDIR="$logs" "$build/slp" "${slp_args[@]}" -port 0 "$@"
  pids[$name]=$SPAWNED
  for _ in $(seq 200); do
    port=$(sed -n 's/.*Listening on port \([0-9]*\)$/\1/p' "$err")
    [ -n "$port" ] && break
    kill -0 "${pids[$name]}" 2>/dev/null || { cat "$err" >&2; die "$name exited"; }
    sleep 0.05
  done
  [ -n "$port" ] || die "$name did not start"
  base[$name]="http://127.0.0.1:$port"
  wait_until "$name" "${pids[$name]}" in_cli curl -sf -o /dev/null "${base[$name]}/registry/status"
}

# The clients, in the clients' namespace; with the CA and the token only direct.
client() {  # target command args...
  local name=$1
  shift
  if [ "$name" = direct ]; then
    in_cli python3 "$here/wan_client.py" --cacert "$work/ca.pem" --token "$token" "${base[direct]}" "$@"
  else
    in_cli python3 "$here/wan_client.py" "${base[$name]}" "$@"
  fi
}
target_curl() {  # target curl-args...
  local name=$1
  shift
  if [ "$name" = direct ]; then in_cli curl --cacert "$work/ca.pem" -H "$auth" "$@"; else in_cli curl "$@"; fi
}
# Registry connections, as seen from the clients' side (what the proxies
# send) and the registry's (what it sends), and the processes of the proxy
# whose they are.
proxy_pids() {  # target: the process and its children (nginx's workers)
  # shellcheck disable=SC2046 # one pid a word
  echo "${pids[$1]}" $(ps -o pid= --ppid "${pids[$1]}")
}
snapshot() {  # file target
  {
    echo "# pids $(proxy_pids "$2")"
    echo "# clients"
    in_cli ss -tinpH state established "( dport = :443 )"
    echo "# registry"
    in_reg ss -tinH state established "( sport = :$emu_port )"
  } >"$1"
}
# The delay that lets SYNs still on the link arrive before they are counted.
settle() { sleep "$(awk -v r="$rtt" 'BEGIN {print 0.2 + 2 * r / 1000}')"; }
record() { printf '%s\t%s\t%s\t%s\t%s\n' "$rtt" "$1" "$2" "$3" "$4" >>"$results"; }

check_targets() {
  local name sha code digest
  for name in "${TARGETS[@]}"; do
    sha=$(target_curl "$name" -sS --fail "${base[$name]}$large" | sha256sum | cut -d' ' -f1)
    [ "$sha" = "$large_sha" ] || die "$name: the 64 MiB blob arrived with SHA-256 $sha"
    digest=$(target_curl "$name" -sS -H 'Expect:' -T "$work/upload" -D - -o /dev/null \
      "${base[$name]}/wan/check-$name" | tr -d '\r' | sed -n 's/^[Dd]igest: sha256=//p')
    [ "$digest" = "$upload_sha" ] || die "$name: the registry stored an upload with digest ${digest:-none}"
    remove_blob "/wan/check-$name"
  done
  code=$(in_cli curl -sS --cacert "$work/ca.pem" -o /dev/null -w '%{http_code}' "$registry$large")
  [ "$code" = 401 ] || die "the registry answers $code without the token, not 401"
}

one_round() {  # target round
  local name=$1 round=$2 before after value out code ms
  value=$(client "$name" pull 3 "${pull_paths[@]}")
  record pull "$name" "$round" "$value"

  # Going direct opens one connection a GET whatever the pace: 8 at a time
  # spares a minute a round.
  before=$(opened)
  client "$name" gets 200 "$([ "$name" = direct ] && echo 8 || echo 1)" /wan/small >/dev/null
  settle
  after=$(opened)
  record gets-opened "$name" "$round" $((after - before))

  [ "$name" = direct ] || snapshot "$work/ss/$rtt-put-$name-$round-before" "$name"
  value=$(client "$name" burst-put 64 /wan/small "$work/upload" "/wan/up-$name-$round")
  [ "$name" = direct ] || snapshot "$work/ss/$rtt-put-$name-$round-after" "$name"
  record burst-put "$name" "$round" "$value"
  remove_blob "/wan/up-$name-$round"

  [ "$name" = direct ] || snapshot "$work/ss/$rtt-get-$name-$round-before" "$name"
  value=$(client "$name" burst-get 64 /wan/small "$large")
  [ "$name" = direct ] || snapshot "$work/ss/$rtt-get-$name-$round-after" "$name"
  record burst-get "$name" "$round" "$value"

  local expect
  for expect in with without; do
    local header='Expect: 100-continue'
    [ "$expect" = without ] && header='Expect:'
    out=$(target_curl "$name" -sS -T "$work/upload" -H "$header" -o /dev/null \
      -w '%{http_code} %{time_total}' "${base[$name]}/wan/curl-$name-$round")
    read -r code ms <<<"$out"
    [ "$code" = 201 ] || die "$name: curl -T ($expect Expect): status $code"
    record "curl-$expect" "$name" "$round" "$(awk -v s="$ms" 'BEGIN {printf "%.0f", s * 1000}')"
    remove_blob "/wan/curl-$name-$round"
  done
}

bursts() {  # target: three bursts of 64 GETs, registry connections opened by each
  local name=$1 before after counts=()
  for _ in 1 2 3; do
    before=$(opened)
    client "$name" burst 64 /wan/small >/dev/null
    settle
    after=$(opened)
    counts+=($((after - before)))
  done
  record bursts "$name" - "$(IFS=,; echo "${counts[*]}")"
}

pings="$work/pings.tsv" link_stats="$work/link.tsv"
: >"$pings"
: >"$link_stats"
# Frames sent by one side's tap and received by the other's, both ways, and
# TCP's retransmitted segments on both sides.
link_counters() {
  local stats=/sys/class/net/wan0/statistics
  local retrans='/^Tcp:/ {if (!n) {for (i = 1; i <= NF; i++) if ($i == "RetransSegs") n = i} else print $n}'
  local probes='/^TcpExt:/ {if (!n) {for (i = 1; i <= NF; i++) if ($i == "TCPLossProbes") n = i} else print $n}'
  echo "$(in_reg cat $stats/tx_packets) $(in_cli cat $stats/rx_packets)" \
    "$(in_cli cat $stats/tx_packets) $(in_reg cat $stats/rx_packets)" \
    "$(in_reg awk "$retrans" /proc/net/snmp) $(in_cli awk "$retrans" /proc/net/snmp)" \
    "$(in_reg awk "$probes" /proc/net/netstat) $(in_cli awk "$probes" /proc/net/netstat)"
}
for rtt in $RTTS; do
  half=$(awk -v r="$rtt" 'BEGIN {print r / 2}')
  log "[$rtt ms] the link: wirefilter -d $half (each way)"
  spawn "$work/logs/wirefilter-$rtt.log" ip netns exec "$ns_reg" "${vde[@]}" \
    wirefilter -v "$work/switch-registry:$work/switch-clients" -d "$half"
  link_pid=$SPAWNED
  wait_until "the link" "$link_pid" in_cli ping -c 1 -W 1 "$reg_ip"
  ping_out=$(in_cli ping -q -c 10 -i 0.2 "$reg_ip")
  rtt_avg=$(sed -n 's|^rtt min/avg/max/mdev = [0-9.]*/\([0-9.]*\)/.*|\1|p' <<<"$ping_out")
  log "[$rtt ms] ping: $(tail -n 1 <<<"$ping_out")"
  awk -v a="$rtt_avg" -v r="$rtt" 'BEGIN {exit !(a >= r * 0.95 && a <= r * 1.1 + 1)}' ||
    die "ping measured ${rtt_avg:-nothing} ms, not about $rtt"
  printf '%s\t%s\n' "$rtt" "$(tail -n 1 <<<"$ping_out")" >>"$pings"

  link_before=$(link_counters)
  log "[$rtt ms] slp's start-up to its first proxied 200: $STARTUP_RUNS runs"
  mkdir -p "$work/logs/startup-$rtt"
  in_cli python3 "$here/startup.py" "$STARTUP_RUNS" "$work/logs/startup-$rtt" "$build/slp" "${slp_args[@]}" \
    >"$work/startup-$rtt.txt"
  record startup slp - "$(median <"$work/startup-$rtt.txt")"

  log "[$rtt ms] nginx, slp and slp -max-idle-connection-per-host 100 in $ns_cli; checks"
  start_proxies
  check_targets

  for round in $(seq "$ROUNDS"); do
    for name in "${TARGETS[@]}"; do
      log "[$rtt ms] round $round: $name"
      one_round "$name" "$round"
    done
  done
  stop_pids "${pids[nginx]}" "${pids[slp]}"

  # The bursts start from fresh proxies that have served one pull, so that
  # the first burst finds the few connections a pull leaves.
  log "[$rtt ms] bursts of 64 concurrent GETs, fresh proxies after one pull each"
  start_proxies
  start_slp slp100 -max-idle-connection-per-host 100
  for name in nginx slp slp100; do client "$name" pull 3 "${pull_paths[@]}" >/dev/null; done
  for name in "${TARGETS[@]}" slp100; do bursts "$name"; done
  in_cli ss -tinpH state established "( dport = :443 )" >"$work/ss/$rtt-pools-at-end"

  stop_pids "${pids[nginx]}" "${pids[slp]}" "${pids[slp100]}"
  # Their closing segments cross the link before it is counted and goes.
  settle
  read -r -a b <<<"$link_before"
  read -r -a e <<<"$(link_counters)"
  in_reg nstat -asz >"$work/logs/nstat-registry-$rtt.txt"
  in_cli nstat -asz >"$work/logs/nstat-clients-$rtt.txt"
  stop_pids "$link_pid"
  printf '%s\t%s\t%s\t%s\t%s\n' "$rtt" $(((e[0] - b[0]) - (e[1] - b[1]))) $(((e[2] - b[2]) - (e[3] - b[3]))) \
    $(((e[4] - b[4]) + (e[5] - b[5]))) $(((e[6] - b[6]) + (e[7] - b[7]))) >>"$link_stats"
  log "[$rtt ms] frames lost registry to clients $(((e[0] - b[0]) - (e[1] - b[1]))), clients to registry \
$(((e[2] - b[2]) - (e[3] - b[3]))); TCP segments retransmitted $(((e[4] - b[4]) + (e[5] - b[5]))), \
of which tail-loss probes $(((e[6] - b[6]) + (e[7] - b[7])))"
done

# ---- the report ---------------------------------------------------------------------------
versions="slp $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$root" diff --quiet HEAD -- src 2>/dev/null || echo '+changes'), \
$(nginx -v 2>&1 | sed 's/^nginx version: //'), $(openssl version | awk '{print $1, $2}'), $(uname -sr)"
out=${RESULTS:-$here/wan-results.md}
[ "$QUICK" = 1 ] && out=${RESULTS:-$work/wan-results.md}
tcp="$(in_cli sysctl -n net.ipv4.tcp_congestion_control) congestion control, \
tcp_slow_start_after_idle $(in_cli sysctl -n net.ipv4.tcp_slow_start_after_idle)"
python3 "$here/wan_report.py" --tcp "$tcp" --results "$results" --pings "$pings" --link "$link_stats" --ss "$work/ss" --rounds "$ROUNDS" \
  --versions "$versions" --machine "$(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); \
load average $load_start at the start, $(cut -d" " -f1-3 /proc/loadavg) at the end" \
  --date "$(date -u '+%Y-%m-%d %H:%M UTC')" --seconds "$SECONDS" --out "$out"
cat "$out"
[ "$QUICK" = 1 ] && [ -z "${RESULTS:-}" ] && echo "wan: QUICK run; bench/wan-results.md left as it was" >&2
echo "wan: total time $((SECONDS / 60)) min $((SECONDS % 60)) s" >&2
