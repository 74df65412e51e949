#!/usr/bin/env bash
# The Debian package as a distribution would take it: built with CPack from
# BUILD_DIR into a temporary directory, then lintian with no error and no
# warning left unexplained (those that stay are overridden, with their
# reason, in packaging/lintian-overrides), one Depends entry per package,
# installed docs free of source-tree paths and of links to files not
# installed, a man page for every option of the reader, and a reader unit
# that systemd-analyze accepts and whose command line the reader takes.
# usage: check_package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup installs it)"

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null)
deb=$(ls "$tmp"/pkg/telvane_*.deb)
root=$tmp/root
dpkg-deb -x "$deb" "$root"

# lintian: fails on an error or a warning not overridden; the overrides,
# each with its reason, are in the package.
lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1) || {
  echo "$lintian_out" >&2; fail "lintian"; }
echo "$lintian_out" | grep -v '^running with root' | sed 's/^/  lintian: /' || true
grep -v '^#' "$root/usr/share/lintian/overrides/telvane" | sed 's/^/  lintian override: /'

# Depends: each package once, librdkafka1 with the plug-in's minimum.
depends=$(dpkg-deb -f "$deb" Depends)
echo "  Depends: $depends"
dups=$(echo "$depends" | tr ',' '\n' | awk '{print $1}' | sort | uniq -d)
[ -z "$dups" ] || fail "Depends names $dups more than once"
echo "$depends" | grep -q 'librdkafka1 (>= 2.0.2)' || fail "Depends lacks librdkafka1 (>= 2.0.2)"

# The ldconfig trigger, the conffile, and what the package must carry.
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' \
  || fail "no ldconfig trigger"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/telvane-reader \
  || fail "/etc/default/telvane-reader is not a conffile"
for f in usr/share/doc/telvane/copyright usr/share/doc/telvane/changelog.gz \
         usr/share/man/man1/telvane-reader.1.gz usr/share/man/man7/telvane.7.gz \
         usr/share/telvane/monitoring.proto usr/share/telvane/telvane-alerts.yml \
         usr/lib/systemd/system/telvane-reader.service etc/default/telvane-reader \
         usr/share/lintian/overrides/telvane; do
  [ -f "$root/$f" ] || fail "package has no /$f"
done

# Installed docs: no build/ or scripts/ of the source tree, and every
# relative link leads to a file of the package.
docs=$root/usr/share/doc/telvane
if grep -nE '(^|[^a-z.-])(build|scripts)/' "$docs"/*.md; then
  fail "installed docs name build/ or scripts/"
fi
for md in "$docs"/*.md; do
  while read -r target; do
    [ -e "$docs/$target" ] || fail "$(basename "$md") links $target, not installed"
  done < <(grep -oE '\]\([^)#:]+\)' "$md" | sed 's/^](//; s/)$//')
done

# The man page of the reader names every long option its --help lists.
reader=$root/usr/bin/telvane-reader
page=$(zcat "$root/usr/share/man/man1/telvane-reader.1.gz" | sed 's/\\-/-/g')
options=$("$reader" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u)
[ -n "$options" ] || fail "no options in --help"
for o in $options; do
  grep -q -- "$o" <<<"$page" || fail "telvane-reader.1 does not describe $o"
done
for m in "$root/usr/share/man/man1/telvane-reader.1.gz" "$root/usr/share/man/man7/telvane.7.gz"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$m" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$m"): $warnings"
done

# The unit, with the reader it runs taken from the package.
unit=$tmp/telvane-reader.service
sed "s|/usr/bin/telvane-reader|$reader|" "$root/usr/lib/systemd/system/telvane-reader.service" > "$unit"
if command -v systemd-analyze >/dev/null; then
  verify=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
fi
# Its command line as systemd runs it, with the shipped settings but a
# cluster that is not there and a free loopback port: the reader serves,
# then stops on the cluster (1), and never refuses the command line (2).
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
set +e
out=$(set -a; . "$root/etc/default/telvane-reader"; set +a
      TELVANE_BOOTSTRAP=127.0.0.1:1 TELVANE_LISTEN=127.0.0.1:$port
      eval "timeout 60 $(sed 's/\${\([A-Z_]*\)}/$\1/g' <<<"$exec_start")" 2>&1)
rc=$?
set -e
grep -q "serving http://127.0.0.1:$port/metrics" <<<"$out" || fail "the unit's reader did not serve: $out"
[ "$rc" -eq 1 ] || fail "the unit's reader ended with $rc, not 1 (no cluster): $out"
echo "package: ok ($(basename "$deb"))"
