#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing, the demo, the
# benchmarks, the interoperability tests and the package checks need.
# Idempotent: does nothing when every package is present.
set -euo pipefail

packages=(
  make cmake ninja-build g++ clang-14 libclang-rt-14-dev libfuzzer-14-dev pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl zlib1g-dev ca-certificates
  libgtest-dev libgmock-dev
  nginx haproxy wrk curl wget procps
  python3 libbenchmark-dev
  vde-switch vde-wirefilter nftables iputils-ping
  docker-registry skopeo git fcgiwrap
  dpkg-dev fakeroot file lintian mandoc groff-base ruby libxml2-utils systemd
)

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
