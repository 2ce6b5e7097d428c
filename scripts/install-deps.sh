#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing, the demo, the
# benchmarks, the interoperability tests and the package checks need; with
# "demo", only those that building slp and the registry emulator and
# running the demo need, so that a first look does not wait for the rest.
# Idempotent: does nothing when every package is present.
#
#   scripts/install-deps.sh [demo]
set -euo pipefail

build=(
  make cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl zlib1g-dev ca-certificates curl
)
rest=(
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  libgtest-dev libgmock-dev
  nginx haproxy wrk wget procps
  python3 libbenchmark-dev
  vde-switch vde-wirefilter nftables iputils-ping
  docker-registry skopeo git fcgiwrap
  dpkg-dev fakeroot file lintian mandoc groff-base ruby libxml2-utils systemd
)

case ${1:-all} in
  demo) packages=("${build[@]}") ;;
  all) packages=("${build[@]}" "${rest[@]}") ;;
  *) echo "usage: $0 [demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; run as root:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
