#!/usr/bin/env bash
# The two packages on a minimal Debian 12, as an administrator installs them: kelvrind goes
# into a tree made by mmdebstrap (--variant=apt) without pulling any window system package,
# and takes a semaphore file there; kelvrin goes on top and takes one too, offscreen.
#
#   tests/package/run.sh BUILD_DIR
#
# The tree comes from the Debian archive apt on this machine uses and is made once, then kept
# as a tarball in BUILD_DIR/package-test (made again when apt's sources change). Each run
# unpacks a fresh copy. Root is needed (chroot, mounts); everything runs in mount and pid
# namespaces of its own, so no mount and no process outlives the run.
set -u

die() { echo "test-package: $*" >&2; exit 1; }

if [ -z "${KELVRIN_PACKAGE_INNER:-}" ]; then
  [ $# -eq 1 ] || die "usage: $0 BUILD_DIR"
  [ -f "$1/CPackConfig.cmake" ] || die "$1 is no configured build folder"
  [ "$(id -u)" -eq 0 ] || die "root is needed (chroot, mount, mmdebstrap)"
  for tool in mmdebstrap cpack dpkg-scanpackages unshare chroot mountpoint timeout; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (scripts/install-deps.sh installs it)"
  done
  build=$(cd "$1" && pwd)
  exec env KELVRIN_PACKAGE_INNER=1 unshare --mount --pid --fork --mount-proc --propagation private \
    bash "$0" "$build"
fi

build=$1
work=$build/package-test
root=$work/root
tarball=$work/bookworm-apt.tar
failed=0
fail() { echo "test-package: FAILED: $*" >&2; failed=1; }

# ---- ends whatever the run started inside the tree, and the mount, also after a failure ----
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill -KILL "$daemon" 2>/dev/null
  if mountpoint -q "$root/proc"; then umount "$root/proc" || umount -l "$root/proc"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# A command inside the tree, with a clean environment and no standard input.
in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}

# ---- the packages, packed afresh from the build ----------------------------------------------
mkdir -p "$work"
rm -rf "$work/debs"
cpack -G DEB -B "$work/debs" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  die "cpack failed"
}
kelvrind_deb=$(ls "$work"/debs/kelvrind_*.deb 2>/dev/null)
kelvrin_deb=$(ls "$work"/debs/kelvrin_*.deb 2>/dev/null)
[ -f "$kelvrind_deb" ] && [ -f "$kelvrin_deb" ] || die "cpack made no kelvrind and kelvrin packages: $(ls "$work/debs")"
echo "packages: $(basename "$kelvrind_deb") $(basename "$kelvrin_deb")"

# ---- the minimal tree, from the archive apt uses here (only Debian 12's own suites) ----------
sources=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
  awk '$2 ~ /^bookworm(-updates|-security)?$/ {
         key = $1 " " $2
         if (!(key in comps)) { order[n++] = key; comps[key] = $3 }
         else if (index(" " comps[key] " ", " " $3 " ") == 0) comps[key] = comps[key] " " $3
       }
       END { for (i = 0; i < n; i++) print "deb " order[i] " " comps[order[i]] }')
[ -n "$sources" ] || die "apt here uses no Debian 12 (bookworm) archive; see /etc/apt/sources.list(.d)"
if [ ! -s "$tarball" ] || [ "$(cat "$tarball.sources" 2>/dev/null)" != "$sources" ]; then
  echo "making a minimal Debian 12 with mmdebstrap from:"
  echo "$sources"
  mapfile -t mirrors <<<"$sources"
  rm -f "$tarball" "$tarball.sources"
  timeout 1800 mmdebstrap --variant=apt --format=tar --quiet bookworm "$work/bookworm-apt.part.tar" \
    "${mirrors[@]}" </dev/null || die "mmdebstrap failed"
  mv "$work/bookworm-apt.part.tar" "$tarball"
  printf '%s\n' "$sources" >"$tarball.sources"
fi

rm -rf --one-file-system "$root"
mkdir -p "$root"
tar -xpf "$tarball" -C "$root" --numeric-owner || die "cannot unpack $tarball"
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r name major minor <<<"$node"
  [ -c "$root/dev/$name" ] || mknod -m 666 "$root/dev/$name" c "$major" "$minor" || die "cannot make /dev/$name"
done
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
mount -t proc proc "$root/proc" || die "cannot mount /proc in the tree"

# The packages as a local archive, so that apt resolves kelvrin's dependency on kelvrind.
mkdir -p "$root/srv/debs"
cp "$kelvrind_deb" "$kelvrin_deb" "$root/srv/debs/"
(cd "$root/srv/debs" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null) ||
  die "dpkg-scanpackages failed"
echo "deb [trusted=yes] file:/srv/debs ./" >"$root/etc/apt/sources.list.d/kelvrin.list"
timeout 600 chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin apt-get update -q </dev/null \
  >"$work/apt-update.log" 2>&1 || { cat "$work/apt-update.log"; die "apt-get update failed in the tree"; }

# Packages apt would fetch that this machine has fetched already are copied in; apt checks
# each against the archive's checksum before it uses it.
prefetch() {
  in_root apt-get install -qq --print-uris "$@" 2>/dev/null | awk '{ print $2 }' | while read -r file; do
    [ -f "/var/cache/apt/archives/$file" ] && cp "/var/cache/apt/archives/$file" "$root/var/cache/apt/archives/"
  done
}

installed() { in_root dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }

# Installs with apt-get and prints what came with it: count, size and names.
install_counted() {
  local label=$1
  shift
  local before after
  before=$(installed)
  prefetch "$@"
  timeout 1800 chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q "$@" </dev/null >"$work/apt-$label.log" 2>&1 || {
    cat "$work/apt-$label.log"
    die "apt-get install $* failed in the tree"
  }
  after=$(installed)
  pulled=$(comm -13 <(echo "$before") <(echo "$after"))
  local kb
  kb=$(in_root dpkg-query -W -f '${Installed-Size}\n' $pulled | awk '{ s += $1 } END { print s + 0 }')
  echo "apt-get install $*: $(echo "$pulled" | grep -c .) packages, $((kb / 1024)) MB:"
  echo "$pulled" | paste -sd ' ' | fold -s -w 100 | sed 's/^/  /'
}

# kelvrinctl in the tree, in the folder of the definitions.
ctl() { in_root kelvrinctl -C /srv/jobs "$@"; }
count() { ctl --json list | sed -n 's/.*"count": *\([0-9]*\).*/\1/p' | head -n 1; }
count_above() { local c; c=$(count); [ -n "$c" ] && [ "$c" -gt "$1" ]; }

# Starts $@ in /srv/jobs of the tree, sees it answer kelvrinctl, puts a semaphore file down
# and sees its count rise, then ends it with SIGTERM.
takes_a_semaphore() {
  local label=$1
  shift
  rm -f "$root/srv/jobs/.kelvrin.sock"
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@" \
    </dev/null >"$work/$label.log" 2>&1 &
  daemon=$!
  # Its socket, not kelvrinctl status: without an instance status holds the folder's claim for
  # a moment, which a kelvrind starting just then would take for another Kelvrin.
  if ! wait_for 30 test -S "$root/srv/jobs/.kelvrin.sock" || ! ctl status >/dev/null 2>&1; then
    cat "$work/$label.log"
    fail "$label does not answer kelvrinctl status within 30 s"
  else
    local before
    before=$(count)
    : >"$root/srv/jobs/go.sem"
    if wait_for 30 count_above "${before:-0}"; then
      echo "$label took the semaphore file: count $before -> $(count)"
    else
      ctl list
      cat "$work/$label.log"
      fail "$label did not take the semaphore file within 30 s"
    fi
  fi
  kill -TERM "$daemon" 2>/dev/null
  wait_for 30 eval '! kill -0 "$daemon" 2>/dev/null' || fail "$label did not end within 30 s of SIGTERM"
  daemon=""
}

# ---- installing kelvrin alone brings kelvrind --------------------------------------------------
in_root apt-get install -s kelvrin >"$work/apt-simulate.log" 2>&1 || {
  cat "$work/apt-simulate.log"
  die "apt-get cannot install kelvrin in the tree"
}
grep -q '^Inst kelvrind ' "$work/apt-simulate.log" || fail "installing kelvrin alone does not bring kelvrind"

# ---- kelvrind: nothing of a window system comes with it -----------------------------------------
install_counted kelvrind "/srv/debs/$(basename "$kelvrind_deb")"
window=$(echo "$pulled" | grep -E '^(libqt|qt6-|x11-|xkb-|xserver|libx11|libxcb|libxau|libxdmcp|libxkb|libxext|libxrender|libxshmfence|libxxf86|libxfixes|libxi6|libxrandr|libxcursor|libice|libsm6|libgl[1xv]|libglapi|libopengl|libegl|libgbm|libdrm|mesa|libwayland|wayland|fontconfig|libfontconfig|fonts-|libfreetype)')
[ -z "$window" ] || fail "kelvrind pulled window system packages: $(echo "$window" | paste -sd ' ')"
for program in kelvrind kelvrinctl; do
  missing=$(in_root ldd "/usr/bin/$program" | grep 'not found')
  [ -z "$missing" ] || fail "$program lacks libraries in the tree: $missing"
done

in_root mkdir -p /srv/jobs
ctl add --sem /srv/jobs/go.sem --program /bin/true >/dev/null || fail "kelvrinctl add failed in the tree"
ctl idle 1 >/dev/null || fail "kelvrinctl idle failed in the tree"
takes_a_semaphore kelvrind kelvrind -C /srv/jobs

# ---- kelvrin on top: the window program runs (offscreen) and finds its help -------------------
install_counted kelvrin --no-install-recommends kelvrin
versions=$(in_root dpkg-query -W -f '${Version}\n' kelvrind kelvrin | sort -u | grep -c .)
[ "$versions" = 1 ] || fail "kelvrin and kelvrind are installed in different versions"
# A missing help library would hold the start in its warning box, before the watcher runs.
takes_a_semaphore kelvrin sh -c 'cd /srv/jobs && exec env QT_QPA_PLATFORM=offscreen kelvrin'

cleanup
if [ "$failed" = 0 ]; then
  rm -rf --one-file-system "$root"
  echo "test-package: passed"
else
  echo "test-package: the tree is left in $root"
fi
exit "$failed"
