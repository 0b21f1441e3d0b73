#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Kelvrin need,
# but only those that are missing. Runs apt-get as root, or through sudo.
set -eu
packages="build-essential cmake pkg-config clang-14 libclang-rt-14-dev qt6-base-dev qt6-translations-l10n libgl-dev
  fonts-dejavu-core libsystemd-dev libgtest-dev libbenchmark-dev xterm xvfb xdotool dpkg-dev desktop-file-utils
  systemd procps man-db groff-base lintian openssh-server sshfs iproute2 inotify-tools
  openssh-sftp-server prometheus prometheus-node-exporter jq"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends $missing </dev/null
