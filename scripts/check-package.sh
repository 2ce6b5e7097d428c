#!/usr/bin/env bash
# Checks the Debian package that `make package` made in the given build
# directory, and the files it ships: lintian, the listing, the unpacked
# binary's option listing, the manual page, the systemd unit, the launchd
# agent and the Homebrew formula when there is one.
set -euo pipefail
build=${1:-build-package}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

shopt -s nullglob
debs=("$build"/slp_*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one slp_*.deb in $build, found ${#debs[@]}" >&2; exit 1; }
deb=${debs[0]}
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

echo "== dpkg-deb -I $deb"
dpkg-deb -I "$deb"
echo "== dpkg-deb -c $deb"
dpkg-deb -c "$deb"

# Errors fail the check; warnings are shown. Lintian refuses to run as root
# only when told to, and exits non-zero on errors.
echo "== lintian"
if ! lintian --fail-on error --display-info "$deb"; then fail "lintian reports errors"; fi

echo "== the unpacked slp -h"
root="$work/root"
dpkg-deb -x "$deb" "$root"
# -h prints the listing to standard error and start-up goes on without a
# registry address: status 1 and "Registry address missing".
status=0
TMPDIR="$work" "$root/usr/bin/slp" -h >"$work/h.out" 2>"$work/h.err" || status=$?
cat "$work/h.err"
[ "$status" -eq 1 ] || fail "slp -h exited with $status, expected 1"
for option in api-key-file api-key-id api-key-string cacert cert cert-key dial-timeout \
  max-idle-connection-per-host port registry-addr request-timeout skip-tls-verification tls \
  tls-handshake-timeout; do
  grep -q -- "^-$option\b" "$work/h.err" || fail "slp -h does not list -$option"
done
grep -q 'Registry address missing' "$work/h.err" || fail "slp -h: no 'Registry address missing'"

echo "== the manual page"
man1="$root/usr/share/man/man1/slp.1.gz"
[ -f "$man1" ] || fail "no $man1"
zcat "$man1" >"$work/slp.1"
if ! mandoc -T lint -W warning "$work/slp.1"; then fail "mandoc lint"; fi
# groff prints warnings without failing: any output is a failure.
groff -ww -z -man "$work/slp.1" 2>"$work/groff.err" || true
if [ -s "$work/groff.err" ]; then cat "$work/groff.err"; fail "groff warnings"; fi

echo "== systemd-analyze verify slp@example.service"
unit="$root/usr/lib/systemd/user/slp@.service"
[ -f "$unit" ] || fail "no $unit"
# A template is verified through an instance; the unit's /usr/bin/slp is
# the unpacked one here. A user manager needs a runtime directory even
# offline.
mkdir -p "$work/units" "$work/runtime"
sed "s|/usr/bin/slp|$root/usr/bin/slp|" "$unit" >"$work/units/slp@example.service"
if ! XDG_RUNTIME_DIR="$work/runtime" SYSTEMD_LOG_LEVEL=notice \
  systemd-analyze verify --user --man=no "$work/units/slp@example.service"; then
  fail "systemd-analyze verify"
fi
XDG_RUNTIME_DIR="$work/runtime" systemd-analyze security --user --offline=true --man=no \
  "$work/units/slp@example.service" | tail -1

echo "== the launchd agent"
plist="$root/usr/share/doc/slp/examples/com.slp.agent.plist"
[ -f "$plist" ] || fail "no $plist"
if ! xmllint --noout "$plist"; then fail "xmllint"; fi
if ! python3 -c 'import plistlib, sys; plistlib.load(open(sys.argv[1], "rb"))' "$plist"; then
  fail "not a property list"
fi

echo "== the Homebrew formula"
formula="$here/packaging/homebrew/slp.rb"
if [ -f "$formula" ]; then
  if ! ruby -c "$formula"; then fail "ruby -c $formula"; fi
else
  echo "no $formula: skipped"
fi

if [ "$failed" -ne 0 ]; then echo "== the package check FAILED" >&2; exit 1; fi
echo "== the package check passed"
