#!/bin/sh
# The two Debian packages as Debian's own checker judges them: packed from the build directory
# into a folder of their own, lintian reports no error and no warning in kelvrind or kelvrin,
# kelvrin depends on kelvrind of its own version, and the system unit starts the packaged kelvrind.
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
kelvrind=$(ls "$out"/kelvrind_*.deb 2>/dev/null) || true
kelvrin=$(ls "$out"/kelvrin_*.deb 2>/dev/null) || true
if [ ! -f "$kelvrind" ] || [ ! -f "$kelvrin" ] || [ "$(ls "$out"/*.deb | wc -l)" -ne 2 ]; then
  echo "cpack did not make exactly the packages kelvrind and kelvrin:"
  ls "$out"
  exit 1
fi
for deb in "$kelvrind" "$kelvrin"; do
  echo "lintian $deb"
  # lintian warns about running as root on stderr; that is no finding.
  lintian --fail-on error,warning --display-level '>=warning' "$deb" 2> "$out/lintian.err" || {
    cat "$out/lintian.err"
    exit 1
  }
done

version=$(dpkg-deb -f "$kelvrin" Version)
dpkg-deb -f "$kelvrin" Depends | tr ',' '\n' | grep -qx " *kelvrind (= $version) *" || {
  echo "kelvrin does not depend on kelvrind ($version):"
  dpkg-deb -f "$kelvrin" Depends
  exit 1
}

dpkg-deb --fsys-tarfile "$kelvrind" | tar -xO ./usr/lib/systemd/system/kelvrind@.service > "$out/unit"
grep -qx 'ExecStart=/usr/bin/kelvrind -C %f' "$out/unit" || {
  echo "the packaged system unit does not start /usr/bin/kelvrind:"
  cat "$out/unit"
  exit 1
}
