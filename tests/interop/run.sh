#!/usr/bin/env bash
# slp between real tools and real servers, all on loopback:
#
#   tool --http--> slp --https--> nginx "gate" --> docker-registry  (skopeo)
#                                             --> docker-registry at Debian's default, which
#                                                 answers absolute URLs (skopeo, /v2/absolute/)
#                                             --> git-http-backend (git, via fcgiwrap)
#                                             --> nginx's own WebDAV store (curl, wget)
#
# The gate plays the registry: /registry/status, the hand/shake exchange (a
# fixed RSA-OAEP ciphertext made here for a throwaway key, fixed session
# data) and a bearer check on everything else. Revoking swaps the session
# data and the one accepted token and reloads nginx, so slp's next request
# meets a 401 and has to fetch the new token.
#
#   tests/interop/run.sh [build-dir]     (default: build)
#
# REGISTRY_SCHEME=http makes the gate speak plain http: large bodies then
# take the path slp keeps for plain registry connections.
#
# Every step checks bytes or digests, not only exit codes; a table of the
# steps ends the run. KEEP_WORK=1 keeps the work directory (logs, configs).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$(dirname "$here")")
build=$(cd "${1:-$root/build}" && pwd)
oci="python3 $here/oci.py"

for tool in openssl curl wget nginx python3 skopeo git fcgiwrap docker-registry sha256sum; do
  command -v "$tool" >/dev/null || { echo "interop: $tool is missing (make deps)" >&2; exit 1; }
done
[ -x /usr/lib/git-core/git-http-backend ] || { echo "interop: git-http-backend is missing" >&2; exit 1; }
[ -x "$build/slp" ] || { echo "interop: $build/slp is missing (make build)" >&2; exit 1; }

stage_start=$(date +%s.%N)
work=$(mktemp -d "${TMPDIR:-/tmp}/slp-interop.XXXXXX")
started=()   # process group leaders this script started
failed=1
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$failed" = 1 ]; then
    for f in gate/error.log slp.err registry.log registry-absolute.log fcgiwrap.log; do
      [ -s "$work/$f" ] && { echo "---- tail of $f" >&2; tail -n 25 "$work/$f" >&2; }
    done
    [ -s "$work/gate/access.log" ] && { echo "---- tail of the gate's access log" >&2; tail -n 25 "$work/gate/access.log" >&2; }
  fi
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "interop: work directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The tools must talk to slp, not to a proxy of the environment.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
export HOME=$work/home GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0
mkdir -p "$HOME"
git config --global user.name interop
git config --global user.email interop@127.0.0.1
git config --global init.defaultBranch main

log() { echo "== $*" >&2; }
die() {
  echo "interop: FAILED: $*" >&2
  [ ${#summary[@]} -eq 0 ] || { echo "steps that passed:"; printf '%s\n' "${summary[@]}"; } >&2
  echo "whole stage: $(since "$stage_start") s" >&2
  exit 1
}
scheme=${REGISTRY_SCHEME:-https}
case $scheme in http | https) ;; *) echo "interop: REGISTRY_SCHEME must be http or https, not $scheme" >&2; exit 2 ;; esac
now() { date +%s.%N; }
since() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$1" "$(now)"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
sha() { sha256sum "$1" | cut -d" " -f1; }
size() { stat -c %s "$1"; }
# Starts a server in a process group of its own, so cleanup ends its children too.
spawn() {
  local out=$1
  shift
  setsid "$@" >"$out" 2>&1 &
  started+=($!)
  SPAWNED=$!
}
wait_for() {   # what, tries at 0.05 s, command...
  local what=$1 tries=$2
  shift 2
  for _ in $(seq "$tries"); do "$@" >/dev/null && return 0; sleep 0.05; done
  die "$what"
}

summary=()
record() {   # step, bytes, check, seconds
  summary+=("$(printf '%-44s %14s  %-9s %7s' "$1" "$2" "$3" "$4")")
  log "ok: $1 ($2 bytes, $3, $4 s)"
}

# ---- the API key, the hand ciphertext and the session tokens --------------
log "throwaway API key and hand ciphertext"
openssl genrsa -traditional -out "$work/key.pem" 2048 2>/dev/null
secret=$(openssl rand -hex 16)
cipher=$(printf %s "$secret" | openssl pkeyutl -encrypt -inkey "$work/key.pem" \
  -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 |
  base64 -w0)
# Session token n as slp forms it: Base64 of the session data's JSON and a line feed.
max_generation=6
tokens=()
for n in $(seq "$max_generation"); do
  tokens[n]=$(printf '{"userName":"interop","token":"T%s","sessionId":"s%s"}\n' "$n" "$n" | base64 -w0)
done
token_of() { echo "${tokens[$1]}"; }

# ---- servers: docker-registry, fcgiwrap + git-http-backend, the gate ------
registry_port=$(free_port)
mkdir -p "$work/registry-store"
cat >"$work/registry.yml" <<EOF
version: 0.1
log:
  level: info
  formatter: text
storage:
  filesystem:
    rootdirectory: $work/registry-store
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$registry_port
  relativeurls: true
EOF
log "docker-registry on 127.0.0.1:$registry_port"
spawn "$work/registry.log" docker-registry serve "$work/registry.yml"

# A second one as Debian configures it, without relativeurls: its upload
# URLs are absolute, built from the Host and X-Forwarded-Proto that the gate
# passes on, so they name the gate, which is what slp knows as the registry.
absolute_port=$(free_port)
mkdir -p "$work/registry-absolute-store"
cat >"$work/registry-absolute.yml" <<EOF
version: 0.1
log:
  level: info
  formatter: text
storage:
  filesystem:
    rootdirectory: $work/registry-absolute-store
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$absolute_port
EOF
log "docker-registry with absolute URLs on 127.0.0.1:$absolute_port"
spawn "$work/registry-absolute.log" docker-registry serve "$work/registry-absolute.yml"

mkdir -p "$work/git"
git init -q --bare "$work/git/interop.git"
git -C "$work/git/interop.git" config http.receivepack true
git init -q "$work/seed"
echo "interop seed" >"$work/seed/README"
git -C "$work/seed" add README
git -C "$work/seed" commit -q -m seed
git -C "$work/seed" push -q "$work/git/interop.git" main
log "fcgiwrap on $work/fcgi.sock"
spawn "$work/fcgiwrap.log" fcgiwrap -f -c 4 -s "unix:$work/fcgi.sock"

# The gate speaks TLS (unless REGISTRY_SCHEME=http) with a certificate of a
# throwaway CA that slp is given.
mkdir -p "$work/tls"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tls/ca.key" -out "$work/tls/ca.pem" \
  -subj /CN=interop-ca -days 2 -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/tls/gate.key" -subj /CN=127.0.0.1 2>/dev/null |
  openssl x509 -req -CA "$work/tls/ca.pem" -CAkey "$work/tls/ca.key" -set_serial 2 -days 2 \
    -extfile <(printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n') \
    -out "$work/tls/gate.pem" 2>/dev/null
gate_curl() { curl --cacert "$work/tls/ca.pem" "$@"; }

gate=$work/gate
gate_port=$(free_port)
gate_url=$scheme://127.0.0.1:$gate_port
gate_tls="" slp_tls=()
if [ "$scheme" = https ]; then
  gate_tls=" ssl;
    ssl_certificate $work/tls/gate.pem;
    ssl_certificate_key $work/tls/gate.key"
  slp_tls=(-cacert "$work/tls/ca.pem")
fi
mkdir -p "$gate/temp" "$work/dav"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user $(id -un) $(id -gn);"
generation=1   # the token T<generation> alone is accepted
hold=0         # whether receive-pack requests are held (below)
serial=0       # of the configuration, which the gate tells
token_names=""
for n in $(seq "$max_generation"); do token_names+="    \"Bearer ${tokens[n]}\" T$n;"$'\n'; done
write_gate_conf() {
  local g=$generation names=$token_names hold_line=""
  [ "$hold" = 1 ] && hold_line="limit_req zone=receive_pack burst=10;"
  cat >"$gate/nginx.conf.new" <<EOF
$user_line
worker_processes 2;
pid $gate/nginx.pid;
error_log $gate/error.log notice;
events { worker_connections 1024; }
http {
  log_format gate '\$msec \$request_method \$request_uri \$status \$request_length \$bytes_sent '
                  '\$token_name "\$http_expect" "\$http_transfer_encoding" \$request_time';
  access_log $gate/access.log gate;
  client_body_temp_path $gate/temp/body;
  proxy_temp_path $gate/temp/proxy;
  fastcgi_temp_path $gate/temp/fastcgi;
  uwsgi_temp_path $gate/temp/uwsgi;
  scgi_temp_path $gate/temp/scgi;
  map_hash_bucket_size 256;
  map \$http_authorization \$token_ok {
    "Bearer $(token_of "$g")" 1;
    default 0;
  }
  map \$http_authorization \$token_name {
$names    "" none;
    default other;
  }
  # While holding, a git push's receive-pack requests (the refs, the probe,
  # the pack) and the PUTs that end blob uploads go one per three seconds,
  # so that a revocation can land between two requests on a busy machine too.
  map "\$request_method:\$uri:\$arg_service" \$receive_pack {
    "~^GET:/git/.*/info/refs:git-receive-pack\$" push;
    "~^POST:/git/.*/git-receive-pack:" push;
    "~^PUT:/v2/.*/blobs/uploads/" push;
    default "";
  }
  limit_req_zone \$receive_pack zone=receive_pack:1m rate=20r/m;
  upstream registry {
    server 127.0.0.1:$registry_port;
    keepalive 16;
  }
  upstream registry_absolute {
    server 127.0.0.1:$absolute_port;
    keepalive 16;
  }
  server {
    listen 127.0.0.1:$gate_port$gate_tls;
    client_max_body_size 0;
    location = /tap/v1/hand {
      default_type text/plain;
      return 200 "$cipher";
    }
    location = /tap/v1/shake {
      default_type application/json;
      return 200 '{"id":"interop","data":{"userName":"interop","token":"T$g","sessionId":"s$g"}}';
    }
    location = /interop/serial {
      return 200 "$serial\n";
    }
    location = /registry/status {
      if (\$token_ok = 0) { return 401; }
      default_type text/plain;
      return 200 "ok\n";
    }
    location /v2/ {
      if (\$token_ok = 0) { return 401; }
      $hold_line
      proxy_pass http://registry;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_request_buffering off;
      proxy_buffering off;
    }
    # The repositories absolute/* live on the registry that answers
    # absolute URLs.
    location /v2/absolute/ {
      if (\$token_ok = 0) { return 401; }
      proxy_pass http://registry_absolute;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_set_header X-Forwarded-Proto \$scheme;
      proxy_request_buffering off;
      proxy_buffering off;
    }
    location /git/ {
      if (\$token_ok = 0) { return 401; }
      $hold_line
      fastcgi_split_path_info ^(/git)(/.*)\$;
      fastcgi_param SCRIPT_FILENAME /usr/lib/git-core/git-http-backend;
      fastcgi_param GIT_PROJECT_ROOT $work/git;
      fastcgi_param GIT_HTTP_EXPORT_ALL "";
      fastcgi_param PATH_INFO \$fastcgi_path_info;
      fastcgi_param REMOTE_USER interop;
      fastcgi_param REMOTE_ADDR \$remote_addr;
      fastcgi_param REQUEST_METHOD \$request_method;
      fastcgi_param QUERY_STRING \$query_string;
      fastcgi_param CONTENT_TYPE \$content_type;
      fastcgi_param CONTENT_LENGTH \$content_length;
      fastcgi_param SERVER_PROTOCOL \$server_protocol;
      fastcgi_param GATEWAY_INTERFACE CGI/1.1;
      fastcgi_pass unix:$work/fcgi.sock;
      fastcgi_buffering off;
    }
    location /files/ {
      if (\$token_ok = 0) { return 401; }
      root $work/dav;
      dav_methods PUT DELETE;
      create_full_put_path on;
      dav_access user:rw group:r all:r;
    }
  }
}
EOF
  mv "$gate/nginx.conf.new" "$gate/nginx.conf"
}
write_gate_conf
log "gate (nginx) on 127.0.0.1:$gate_port"
spawn "$gate/stderr" nginx -p "$gate" -e "$gate/error.log" -c "$gate/nginx.conf" -g 'daemon off;'
gate_pid=$SPAWNED

gate_status() { kill -0 "$gate_pid" 2>/dev/null || die "nginx exited: $(cat "$gate/stderr")"; [ "$(gate_curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $(token_of "$generation")" "$gate_url/registry/status")" = 200 ]; }
wait_for "the gate did not start" 200 gate_status
registry_up() { [ "$(gate_curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $(token_of "$generation")" "$gate_url/v2/")" = 200 ]; }
wait_for "docker-registry did not answer through the gate" 200 registry_up
absolute_up() { [ "$(gate_curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $(token_of "$generation")" "$gate_url/v2/absolute/probe/tags/list")" = 404 ]; }
wait_for "the docker-registry with absolute URLs did not answer through the gate" 200 absolute_up
# What the stage is about: that registry names the gate in its upload URLs.
probe=$(gate_curl -s -o /dev/null -w '%{http_code} %header{location}' -X POST \
  -H "Authorization: Bearer $(token_of "$generation")" "$gate_url/v2/absolute/probe/blobs/uploads/")
case $probe in
  "202 $gate_url/v2/absolute/probe/blobs/uploads/"*) ;;
  *) die "the registry at /v2/absolute/ does not answer absolute URLs of the gate: $probe" ;;
esac

# Rewrites the gate's configuration and waits until new requests meet it.
reload_gate() {
  serial=$((serial + 1))
  write_gate_conf
  kill -HUP "$gate_pid"
  for _ in $(seq 1000); do
    [ "$(gate_curl -s "$gate_url/interop/serial")" = "$serial" ] && return 0
    sleep 0.01
  done
  die "the gate did not reload: $(tail -n 5 "$gate/error.log")"
}
# Revokes the current token: the gate now hands out and accepts only the next one.
revoke() {
  generation=$((generation + 1))
  reload_gate
  log "revoked: the gate accepts T$generation only"
}
log_lines() { wc -l <"$gate/access.log"; }
log_since() { tail -n "+$(($1 + 1))" "$gate/access.log"; }

# ---- slp ------------------------------------------------------------------
log "slp -registry-addr $gate_url ${slp_tls[*]:+-cacert ca.pem}"
mkdir -p "$work/slp-logs"
TMPDIR="$work/slp-logs" setsid "$build/slp" -registry-addr "$gate_url" "${slp_tls[@]}" \
  -api-key-id interop -api-key-file "$work/key.pem" -port 0 2>"$work/slp.err" &
started+=($!)
slp_pid=$!
slp_port=""
for _ in $(seq 200); do
  slp_port=$(sed -n 's/.*Listening on port \([0-9]*\)$/\1/p' "$work/slp.err")
  [ -n "$slp_port" ] && break
  kill -0 "$slp_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$slp_port" ] || die "slp did not start: $(cat "$work/slp.err")"
slp=127.0.0.1:$slp_port
log "slp listens on $slp"

skopeo() { command skopeo --policy "$work/policy.json" "$@"; }
echo '{"default":[{"type":"insecureAcceptAnything"}]}' >"$work/policy.json"
MiB=$((1 << 20))

# ---- container registry: skopeo --------------------------------------------
# skopeo pulls $1:v1 back into oci:$2-pulled; every blob must match the
# image in $2, $3 bytes of blobs. $4 follows "skopeo pull" in a failure; the
# step is recorded as $5, the blob count after it.
skopeo_pull_checked() {  # ref image-dir bytes failure-note label
  local t count pulled
  t=$(now)
  skopeo copy -q --src-tls-verify=false "$1:v1" "oci:$2-pulled:v1"
  read -r count pulled < <($oci same "$2" "$2-pulled")
  [ "$pulled" = "$3" ] || die "skopeo pull$4: $pulled bytes, pushed $3"
  record "$5 ($count blobs)" "$pulled" "digests" "$(since "$t")"
}

# The image in $2 goes to $1 as v2 too, and the registry lists v1 and v2.
skopeo_tags_checked() {  # ref image-dir failure-note
  local tags
  skopeo copy -q --dest-tls-verify=false "oci:$2:v1" "$1:v2"
  tags=$(skopeo list-tags --tls-verify=false "$1" | python3 -c 'import json,sys; print(" ".join(sorted(json.load(sys.stdin)["Tags"])))')
  [ "$tags" = "v1 v2" ] || die "list-tags$3: '$tags', expected 'v1 v2'"
}

# skopeo deletes $1:v1, and its manifest is unknown afterwards.
skopeo_delete_checked() {  # ref failure-note
  skopeo delete --tls-verify=false "$1:v1"
  if skopeo inspect --tls-verify=false --raw "$1:v1" >"$work/inspect.out" 2>&1; then
    die "the manifest is still there after skopeo delete$2"
  fi
  grep -q -i "manifest unknown" "$work/inspect.out" || die "inspect after delete$2: $(cat "$work/inspect.out")"
}

log "skopeo: an OCI image of five layers"
$oci make "$work/img1" v1 1 $((4 << 10)) $((300 << 10)) $((2 * MiB)) $((20 * MiB)) $((100 * MiB))
image_bytes=$($oci blobs "$work/img1" | awk '{s += $2} END {print s}')
ref=docker://$slp/interop/img

t=$(now)
skopeo copy -q --dest-tls-verify=false "oci:$work/img1:v1" "$ref:v1"
manifest1=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"])' "$work/img1/index.json")
remote=$(skopeo inspect --tls-verify=false --raw "$ref:v1" | sha256sum | cut -d" " -f1)
[ "sha256:$remote" = "$manifest1" ] || die "skopeo push: the registry's manifest is sha256:$remote, pushed $manifest1"
record "skopeo copy oci: -> docker:// (push)" "$image_bytes" "manifest" "$(since "$t")"

skopeo_pull_checked "$ref" "$work/img1" "$image_bytes" "" "skopeo copy docker:// -> oci:"

t=$(now)
mark=$(log_lines)
skopeo copy -q --dest-tls-verify=false "oci:$work/img1:v1" "$ref:v1"
uploads=$(log_since "$mark" | awk '$3 ~ /\/blobs\/uploads/' | wc -l)
uploaded=$(log_since "$mark" | awk '$3 ~ /\/blobs\// {s += $5} END {print s + 0}')
[ "$uploads" = 0 ] || die "second push started $uploads blob uploads; the blobs were there: $(log_since "$mark")"
[ "$uploaded" -lt 65536 ] || die "second push sent $uploaded bytes of blob requests"
record "skopeo push again (blobs present)" "$uploaded" "0 uploads" "$(since "$t")"

t=$(now)
skopeo_tags_checked "$ref" "$work/img1" ""
record "skopeo list-tags" "-" "v1 v2" "$(since "$t")"

t=$(now)
skopeo_delete_checked "$ref" ""
record "skopeo delete, inspect fails" "-" "unknown" "$(since "$t")"

# ---- a registry that answers absolute URLs: skopeo ----------------------------
# Its upload URLs name the gate; slp must hand the tool URLs of its own, or
# skopeo sends the layers to the gate itself, without the bearer.
log "skopeo: an OCI image of three layers to the registry that answers absolute URLs"
$oci make "$work/img3" v1 3 $((4 << 10)) $((2 * MiB)) $((24 * MiB))
image3_bytes=$($oci blobs "$work/img3" | awk '{s += $2} END {print s}')
image3_uploads=$(($($oci blobs "$work/img3" | wc -l) - 1))   # all but the manifest
manifest3=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"])' "$work/img3/index.json")
ref=docker://$slp/absolute/img
mark=$(log_lines)
# The requests for that registry since mark that lack a token the gate
# issued: the tool's own, sent around slp.
around() { log_since "$mark" | awk '$3 ~ /^\/v2\/absolute\// && $7 !~ /^T[0-9]+$/ {print $2, $3, $4, $7}'; }

t=$(now)
skopeo copy -q --dest-tls-verify=false "oci:$work/img3:v1" "$ref:v1" 2>"$work/skopeo-absolute.log" ||
  die "skopeo push to the registry that answers absolute URLs: $(cat "$work/skopeo-absolute.log")
requests that reached the gate without slp's token: $(around | wc -l)"
remote=$(skopeo inspect --tls-verify=false --raw "$ref:v1" | sha256sum | cut -d" " -f1)
[ "sha256:$remote" = "$manifest3" ] || die "skopeo push (absolute URLs): the registry's manifest is sha256:$remote, pushed $manifest3"
record "absolute URLs: skopeo push" "$image3_bytes" "manifest" "$(since "$t")"

skopeo_pull_checked "$ref" "$work/img3" "$image3_bytes" " (absolute URLs)" "absolute URLs: skopeo pull"

t=$(now)
skopeo_tags_checked "$ref" "$work/img3" " (absolute URLs)"
skopeo_delete_checked "$ref" " (absolute URLs)"
record "absolute URLs: list-tags, delete" "-" "v1 v2" "$(since "$t")"

# Every request for that registry carried a token the gate issued, so came
# through slp; the uploads that ended were one per blob.
around >"$work/absolute-around"
[ ! -s "$work/absolute-around" ] || die "requests for the registry that answers absolute URLs reached the gate without slp's token: $(cat "$work/absolute-around")"
log_since "$mark" | awk '$3 ~ /^\/v2\/absolute\//' >"$work/absolute-requests"
ended=$(awk '$2 == "PUT" && $3 ~ /\/blobs\/uploads\// && $4 == 201' "$work/absolute-requests" | wc -l)
[ "$ended" = "$image3_uploads" ] || die "absolute URLs: $ended blob uploads ended at the gate, $image3_uploads blobs were pushed"
record "absolute URLs: $(wc -l <"$work/absolute-requests") requests, all via slp" "-" "0 without" "-"

# ---- git over smart HTTP ---------------------------------------------------
log "git: clone, push a 40 MiB file and 300 small ones, clone again"
repo=http://$slp/git/interop.git
t=$(now)
git clone -q "$repo" "$work/clone1"
[ "$(git -C "$work/clone1" rev-parse HEAD)" = "$(git -C "$work/seed" rev-parse HEAD)" ] || die "git clone: wrong HEAD"
head -c $((40 * MiB)) /dev/urandom >"$work/clone1/big.bin"
mkdir -p "$work/clone1/small"
for i in $(seq 300); do echo "small file $i $RANDOM" >"$work/clone1/small/$i.txt"; done
git -C "$work/clone1" add -A
git -C "$work/clone1" commit -q -m "a big file and small ones"
mark=$(log_lines)
git -C "$work/clone1" -c http.postBuffer=65536 push -q origin main
log_since "$mark" | grep -q 'POST /git/interop.git/git-receive-pack 200 .* "chunked"' ||
  die "git push sent no chunked receive-pack POST: $(log_since "$mark")"
pushed=$(log_since "$mark" | awk '$2 == "POST" && $3 ~ /receive-pack/ {s += $5} END {print s + 0}')
git clone -q "$repo" "$work/clone2"
head1=$(git -C "$work/clone1" rev-parse HEAD)
[ "$(git -C "$work/clone2" rev-parse HEAD)" = "$head1" ] || die "git: the second clone's HEAD differs"
[ "$(git --git-dir="$work/git/interop.git" rev-parse main)" = "$head1" ] || die "git: the server's main differs"
git -C "$work/clone2" fsck --full --no-progress 2>&1 | tee "$work/fsck.out" >&2
[ "$(sha "$work/clone2/big.bin")" = "$(sha "$work/clone1/big.bin")" ] || die "git: big.bin differs"
record "git clone, push (chunked), clone, fsck" "$pushed" "HEAD+fsck" "$(since "$t")"

# ---- curl and wget -----------------------------------------------------------
log "curl and wget through slp to the gate's WebDAV store"
files=http://$slp/files
head -c $((50 * MiB)) /dev/urandom >"$work/f50"
want=$(sha "$work/f50")

t=$(now)
code=$(curl -sS -o /dev/null -w '%{http_code}' -T "$work/f50" -H 'Expect: 100-continue' "$files/up/f50")
[ "$code" = 201 ] || die "curl -T with Expect: status $code"
[ "$(sha "$work/dav/files/up/f50")" = "$want" ] || die "curl -T: the stored file differs"
curl -sS -f -o "$work/f50.get" "$files/up/f50"
[ "$(sha "$work/f50.get")" = "$want" ] || die "curl GET: the body differs"
record "curl -T (Expect: 100-continue), GET" "$((2 * $(size "$work/f50")))" "sha256" "$(since "$t")"

t=$(now)
curl -sS -f -0 -D "$work/http10.head" -o "$work/f50.http10" "$files/up/f50"
[ "$(sha "$work/f50.http10")" = "$want" ] || die "curl -0: the body differs"
# An HTTP/1.0 client cannot take a chunked body.
! grep -q -i '^transfer-encoding:' "$work/http10.head" || die "curl -0: a chunked answer: $(cat "$work/http10.head")"
grep -q -i "^content-length: $((50 * MiB))" "$work/http10.head" || die "curl -0: no length: $(cat "$work/http10.head")"
record "curl -0 (HTTP/1.0) download" "$(size "$work/f50.http10")" "sha256" "$(since "$t")"

t=$(now)
head -c $((17 * MiB + 123)) "$work/f50" >"$work/f50.part"
mark=$(log_lines)
curl -sS -f -C - -o "$work/f50.part" "$files/up/f50"
[ "$(sha "$work/f50.part")" = "$want" ] || die "curl -C -: the resumed file differs"
log_since "$mark" | grep -q 'GET /files/up/f50 206 ' || die "curl -C -: no 206 at the gate"
record "curl -C - (resume with Range)" "$(($(size "$work/f50") - 17 * MiB - 123))" "sha256" "$(since "$t")"

t=$(now)
head -c $((31 * MiB + 7)) "$work/f50" >"$work/f50.wget"
mark=$(log_lines)
wget -q -c -O "$work/f50.wget" "$files/up/f50"
[ "$(sha "$work/f50.wget")" = "$want" ] || die "wget -c: the resumed file differs"
log_since "$mark" | grep -q 'GET /files/up/f50 206 ' || die "wget -c: no 206 at the gate"
record "wget -c (resume with Range)" "$(($(size "$work/f50") - 31 * MiB - 7))" "sha256" "$(since "$t")"

t=$(now)
mark=$(log_lines)
code=$(cat "$work/f50" | curl -sS -o /dev/null -w '%{http_code}' -T - -H 'Transfer-Encoding: chunked' "$files/up/chunked")
[ "$code" = 201 ] || die "chunked upload: status $code"
log_since "$mark" | grep -q 'PUT /files/up/chunked 201 .* "chunked"' || die "chunked upload: not chunked at the gate"
[ "$(sha "$work/dav/files/up/chunked")" = "$want" ] || die "chunked upload: the stored file differs"
record "curl -T - (chunked from a pipe)" "$(size "$work/f50")" "sha256" "$(since "$t")"

# ---- the token revoked at the gate during transfers -------------------------
# An upload with Expect: 100-continue meets the revocation first: slp holds
# its body back, so it can send it again after fetching the new token.
t=$(now)
revoke
mark=$(log_lines)
code=$(curl -sS -o /dev/null -w '%{http_code}' -T "$work/f50" -H 'Expect: 100-continue' "$files/up/revoked")
[ "$code" = 201 ] || die "Expect upload after revocation: status $code"
[ "$(sha "$work/dav/files/up/revoked")" = "$want" ] || die "Expect upload after revocation: the stored file differs"
log_since "$mark" | grep -q "PUT /files/up/revoked 401 .* T$((generation - 1)) " ||
  die "Expect upload after revocation: the gate saw no refused attempt: $(log_since "$mark")"
record "revoked, then curl -T with Expect" "$(size "$work/f50")" "sha256" "$(since "$t")"

# Waits until a line of the access log (or of the error log) after mark
# matches, then revokes.
revoke_when() {   # access|error, mark, awk pattern, what, pid of the transfer
  local file=$gate/$1.log mark=$2 pattern=$3 what=$4 pid=$5
  for _ in $(seq 1500); do
    if tail -c "+$((mark + 1))" "$file" | awk "$pattern {found = 1} END {exit !found}"; then
      kill -0 "$pid" 2>/dev/null || log "warning: $what had finished before the revocation"
      revoke
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || die "$what ended before it was under way"
    sleep 0.02
  done
  die "$what never got under way"
}
bytes_of() { stat -c %s "$1"; }
# The requests after mark that the gate refused for the token revoked last.
refused_since() {   # mark (bytes of the access log)
  tail -c "+$(($1 + 1))" "$gate/access.log" | awk -v old="T$((generation - 1))" '$4 == 401 && $7 == old'
}
describe() { awk '{sub(/\?.*/, "", $3); printf "%s %s (%s bytes read); ", $2, $3, $5}'; }
# Makes the gate's rate limit hold the next request of the held kinds: one
# goes first.
prime_receive_pack() {
  gate_curl -s -o /dev/null -H "Authorization: Bearer $(token_of "$generation")" \
    "$gate_url/git/interop.git/info/refs?service=git-receive-pack"
}

# skopeo sends a blob's bytes in one PATCH without "Expect: 100-continue";
# the revocation lands while the one large layer goes up or its closing PUT
# is held, so the requests that meet it (the config blob's, the manifest's)
# are small ones that slp can send again.
hold=1
reload_gate
log "skopeo push with the token revoked while its layer goes up"
$oci make "$work/img2" v1 2 $((96 * MiB))
image2_bytes=$($oci blobs "$work/img2" | awk '{s += $2} END {print s}')
manifest2=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"])' "$work/img2/index.json")
t=$(now)
prime_receive_pack
mark=$(bytes_of "$gate/access.log")
skopeo copy -q --dest-tls-verify=false "oci:$work/img2:v1" "docker://$slp/interop/revoked:v1" \
  >"$work/skopeo-revoked.log" 2>&1 &
push_pid=$!
revoke_when access "$mark" '$2 == "POST" && $3 ~ /\/blobs\/uploads\/$/ && $4 == 202' "the skopeo push" "$push_pid"
wait "$push_pid" || die "skopeo push across the revocation failed: $(cat "$work/skopeo-revoked.log")
refused by the gate: $(refused_since "$mark" | describe)"
refused_since "$mark" >"$work/skopeo-401s"
[ -s "$work/skopeo-401s" ] || die "no request of the skopeo push met the revoked token: $(tail -c "+$((mark + 1))" "$gate/access.log")"
log "refused with the revoked token: $(describe <"$work/skopeo-401s")"
remote=$(skopeo inspect --tls-verify=false --raw "docker://$slp/interop/revoked:v1" | sha256sum | cut -d" " -f1)
[ "sha256:$remote" = "$manifest2" ] || die "skopeo push across the revocation: manifest sha256:$remote, pushed $manifest2"
skopeo copy -q --src-tls-verify=false "docker://$slp/interop/revoked:v1" "oci:$work/img2-pulled:v1"
read -r count pulled < <($oci same "$work/img2" "$work/img2-pulled")
[ "$pulled" = "$image2_bytes" ] || die "pull after the revoked push: $pulled bytes, pushed $image2_bytes"
record "skopeo push across revocation ($(wc -l <"$work/skopeo-401s") x 401)" "$image2_bytes" "digests" "$(since "$t")"

# A git push asks for the refs, sends a 4-byte probe POST and then the pack
# in a chunked POST without "Expect: 100-continue"; git sends the pack once,
# whatever the answer (it probes so that a refusal meets the small request).
# The gate's rate limit holds each of them three seconds, long enough to
# revoke while one is held: it then passes and the next one meets the
# revocation.
git_push_across_revocation() {   # step name, request to revoke under (awk pattern on the error log), file size
  local name=$1 pattern=$2 n=$3 mark emark head2 pushed
  head -c $((n * MiB)) /dev/urandom >"$work/clone1/big$n.bin"
  for i in $(seq 50); do echo "small file $n.$i $RANDOM" >"$work/clone1/small/$n.$i.txt"; done
  git -C "$work/clone1" add -A
  git -C "$work/clone1" commit -q -m "$name"
  t=$(now)
  prime_receive_pack
  mark=$(bytes_of "$gate/access.log") emark=$(bytes_of "$gate/error.log")
  git -C "$work/clone1" -c http.postBuffer=65536 push -q origin main >"$work/git-revoked.log" 2>&1 &
  push_pid=$!
  revoke_when error "$emark" "$pattern" "the git push" "$push_pid"
  local outcome="HEAD+fsck"
  if ! wait "$push_pid"; then
    # slp reads the answer while the body goes out and stops at a refusal,
    # but a fast tool's body can be more than the 1 MiB slp keeps by the
    # time the refusal arrives; the tool then gets the 401, and git sends a
    # pack once. Only that case is let through here, and only when the next
    # push, with the token slp fetched meanwhile, succeeds.
    if [ "${allow_tool_retry:-0}" = 1 ] &&
       refused_since "$mark" | grep -q 'POST /git/interop.git/git-receive-pack 401 .*"chunked"' &&
       git -C "$work/clone1" -c http.postBuffer=65536 push -q origin main >>"$work/git-revoked.log" 2>&1; then
      outcome="2nd push"
      log "the pack's refusal reached git after more than slp keeps had gone; the second push succeeded"
    else
      die "$name: git push failed: $(tr '\n' ' ' <"$work/git-revoked.log")
  refused by the gate: $(refused_since "$mark" | describe)
  (logs: $work/gate/access.log, $work/slp.err; KEEP_WORK=1 keeps them)"
    fi
  fi
  refused_since "$mark" >"$work/git-401s"
  [ -s "$work/git-401s" ] || die "$name: no request of the git push met the revoked token: $(tail -c "+$((mark + 1))" "$gate/access.log")"
  log "refused with the revoked token: $(describe <"$work/git-401s")"
  pushed=$(tail -c "+$((mark + 1))" "$gate/access.log" | awk '$2 == "POST" && $3 ~ /receive-pack/ && $4 == 200 {s += $5} END {print s + 0}')
  head2=$(git -C "$work/clone1" rev-parse HEAD)
  [ "$(git --git-dir="$work/git/interop.git" rev-parse main)" = "$head2" ] || die "$name: the server's main is not the pushed HEAD"
  rm -rf "$work/clone3"
  git clone -q "$repo" "$work/clone3"
  [ "$(git -C "$work/clone3" rev-parse HEAD)" = "$head2" ] || die "$name: a clone after the push has another HEAD"
  git -C "$work/clone3" fsck --full --no-progress >&2
  [ "$(sha "$work/clone3/big$n.bin")" = "$(sha "$work/clone1/big$n.bin")" ] || die "$name: big$n.bin differs"
  record "$name ($(wc -l <"$work/git-401s") x 401)" "$pushed" "$outcome" "$(since "$t")"
}
log "git push with the token revoked before its probe"
git_push_across_revocation "git push, revoked before the probe" \
  '/delaying request/ && /GET \/git\/interop.git\/info\/refs\?service=git-receive-pack/' 16
log "git push with the token revoked after its probe, before the pack"
allow_tool_retry=1 git_push_across_revocation "git push, revoked before the pack" \
  '/delaying request/ && /POST \/git\/interop.git\/git-receive-pack/' 24

# ---- slp itself -----------------------------------------------------------------
kill -0 "$slp_pid" 2>/dev/null || die "slp is gone"
exchanges=$(grep -c 'POST /tap/v1/hand ' "$gate/access.log" || true)
errors=$(grep -c '^E' "$work/slp.err" || true)

failed=0
echo
echo "interop: slp at $slp -> gate $gate_url; $((generation - 1)) revocations, $exchanges token exchanges, $errors error lines from slp"
printf '%-44s %14s  %-9s %7s\n' "step" "bytes" "checked" "seconds"
printf '%s\n' "${summary[@]}"
echo "whole stage: $(since "$stage_start") s"
