#!/bin/sh
# The Debian package as Debian's own checker judges it: packed from the build directory into
# a folder of its own, lintian reports no error and no warning, and the system unit starts
# the packaged kelvrind.
# Usage: deb_lintian.sh CPACK BUILD_DIR
set -eu
cpack=$1
build=$2
out=$(mktemp -d /tmp/kelvrin-deb-XXXXXX)
trap 'rm -rf "$out"' EXIT

if ! "$cpack" -G DEB -B "$out" --config "$build/CPackConfig.cmake" > "$out/cpack.log" 2>&1; then
  cat "$out/cpack.log"
  exit 1
fi
deb=$(ls "$out"/*.deb)
echo "lintian $deb"
# lintian warns about running as root on stderr; that is no finding.
lintian --fail-on error,warning --display-level '>=warning' "$deb" 2> "$out/lintian.err" || {
  cat "$out/lintian.err"
  exit 1
}

dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/kelvrind@.service > "$out/unit"
grep -qx 'ExecStart=/usr/bin/kelvrind -C %f' "$out/unit" || {
  echo "the packaged system unit does not start /usr/bin/kelvrind:"
  cat "$out/unit"
  exit 1
}
