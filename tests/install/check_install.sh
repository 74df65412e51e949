#!/usr/bin/env bash
# The plug-in as users install it, without touching the system: installed
# into a temporary root with cmake --install, and packaged with CPack and
# unpacked there with dpkg-deb. From each, plugin.library.paths=libtelvane
# (no directory) must load it through the library search path, and must not
# without it. usage: check_install.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Loads the plug-in by name from a Debian Python client (librdkafka 2.0.2):
# its own property is accepted only once it is loaded.
load_by_name() {
  LD_LIBRARY_PATH="$1" /usr/bin/python3 - <<'PY'
import sys
from confluent_kafka import KafkaException, Producer
try:
    p = Producer({"bootstrap.servers": "127.0.0.1:1", "plugin.library.paths": "libtelvane",
                  "tessarine.telvane.publishms": "500", "log_level": "0"})
except KafkaException as e:
    print("not loaded:", e)
    sys.exit(3)
p.flush(0)
print("loaded")
PY
}

# LD_LIBRARY_PATH comes before the system's directories, so the checks
# below hold even where a telvane is installed already.
if load_by_name "" >/dev/null; then
  echo "note: a libtelvane is already on the system's library path"
fi

# cmake --install into a temporary prefix.
cmake --install "$build" --prefix "$tmp/usr" --component telvane >/dev/null
libdir=$(dirname "$(find "$tmp/usr" -name libtelvane.so -print -quit)")
[ -f "$libdir/libtelvane.so" ] || fail "no libtelvane.so installed"
[ -x "$tmp/usr/bin/telvane-reader" ] || fail "no telvane-reader in bin"
for doc in README.md reader.md records.md performance.md runbook.md; do
  [ -f "$tmp/usr/share/doc/telvane/$doc" ] || fail "no $doc in share/doc/telvane"
done
[ -f "$tmp/usr/share/telvane/telvane-alerts.yml" ] || fail "no telvane-alerts.yml in share/telvane"
# Every alert's runbook_url names an installed file and a section of it.
alerts=$(grep -c -- '- alert:' "$tmp/usr/share/telvane/telvane-alerts.yml")
urls=$(grep -o 'runbook_url: "file://[^"]*"' "$tmp/usr/share/telvane/telvane-alerts.yml" | sed 's/.*file:\/\/\(.*\)"/\1/')
[ "$(echo "$urls" | wc -l)" -eq "$alerts" ] || fail "not every alert has a runbook_url"
for url in $urls; do
  file=$tmp${url%%#*} anchor=${url#*#}
  [ -f "$file" ] || fail "runbook_url $url: no such installed file"
  grep -i '^## ' "$file" | tr -d ' ' | tr 'A-Z' 'a-z' | grep -qx "##$anchor" ||
    fail "runbook_url $url: no such section"
done
"$tmp/usr/bin/telvane-reader" --help >/dev/null || fail "installed reader does not run"
load_by_name "$libdir" | grep -qx loaded || fail "installed plug-in not loaded by name"

# The Debian package, unpacked into another root.
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null)
deb=$(ls "$tmp"/pkg/telvane_*.deb)
dpkg-deb -f "$deb" Package Version Depends | sed 's/^/  /'
dpkg-deb -f "$deb" Depends | grep -q librdkafka1 || fail "package does not depend on librdkafka1"
dpkg-deb -x "$deb" "$tmp/root"
pkglib=$(dirname "$(find "$tmp/root" -name libtelvane.so -print -quit)")
case "$pkglib" in
  "$tmp/root/usr/lib"*) ;;
  *) fail "package puts libtelvane.so in $pkglib, not under /usr/lib" ;;
esac
load_by_name "$pkglib" | grep -qx loaded || fail "packaged plug-in not loaded by name"
for f in telvane-alerts.yml telvane-grafana.json; do
  [ -f "$tmp/root/usr/share/telvane/$f" ] || fail "package has no $f"
done
# apt-get resolves the package's dependencies (simulated: nothing installed).
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  apt-get install -s "$deb" 2>&1 | grep -q "^Inst telvane" || fail "apt-get would not install $deb"
fi
echo "install and package: ok ($(basename "$deb"))"
