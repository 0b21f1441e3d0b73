#!/usr/bin/env bash
# Several machines on one shared folder: network namespaces, an sshd serving the folder over
# SFTP, and machines (each its own network, UTS and mount namespace) mounting it with sshfs,
# each running one Kelvrin on the same definitions. Checks that with Claim every semaphore
# file fires exactly once, also when one instance is killed, and shows what happens without.
#
#   tests/cluster/run.sh INSTANCE_PROGRAM      (kelvrind, or the window program `kelvrin`)
#
# Environment: CLUSTER_FILES (files per round, default 1500), CLUSTER_DEFS (definitions,
# default 150), CLUSTER_MACHINES (default 3), CLUSTER_ROUND_SECONDS (bound per round, 120).
set -u

die() { echo "cluster: $*" >&2; exit 1; }
skip() { echo "cluster: SKIPPED: $*"; exit 0; }

if [ -z "${KELVRIN_CLUSTER_INNER:-}" ]; then
  [ $# -ge 1 ] || die "usage: $0 INSTANCE_PROGRAM"
  prog=$(readlink -f "$1") || die "no program $1"
  [ -x "$prog" ] || die "$1 is not an executable program"
  for tool in sshd sshfs ssh-keygen ip unshare nsenter fusermount3; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
      die "$tool is missing (scripts/install-deps.sh installs it)"
  done
  [ -c /dev/fuse ] || skip "this machine has no /dev/fuse; sshfs cannot mount"
  unshare --net --mount --uts --pid --fork true 2>/dev/null ||
    skip "network, mount, UTS and pid namespaces cannot be made here (root needed)"
  # Everything runs in namespaces of its own: when the test's first process ends, the
  # kernel ends every process in them and every mount and link goes with them.
  src=$(cd "$(dirname "$0")/../.." && pwd)
  exec env KELVRIN_CLUSTER_INNER=1 KELVRIN_SOURCE_DIR="$src" unshare --net --mount --uts --pid --fork --mount-proc \
    --propagation private bash "$0" "$prog"
fi

PATH=$PATH:/usr/sbin:/sbin
prog=$1
FILES=${CLUSTER_FILES:-1500}
DEFS=${CLUSTER_DEFS:-150}
MACHINES=${CLUSTER_MACHINES:-3}
ROUND_SECONDS=${CLUSTER_ROUND_SECONDS:-120}
[ "$MACHINES" -ge 2 ] || die "CLUSTER_MACHINES must be at least 2"
T=$(mktemp -d /tmp/kelvrin-cluster.XXXXXX)
trap 'rm -rf "$T"' EXIT
SHARE=$T/srv/share   # the folder as the server has it
MNT=$T/mnt           # where every machine mounts it
LOG=$T/fired.log     # one line per started program: definition and host
mkdir -p "$SHARE" "$MNT" "$T/ssh"
: >"$LOG"
failed=0

# ---- network: one veth pair per machine, the server's end in this namespace -----------------
ip link set lo up
mkdir -p /run/netns && mount -t tmpfs none /run/netns || die "cannot mount /run/netns"
for m in $(seq 1 "$MACHINES"); do
  ip netns add "m$m" || die "ip netns add failed"
  ip link add "v$m" type veth peer name eth0 netns "m$m" || skip "no veth links here"
  ip addr add "10.77.$m.1/24" dev "v$m" && ip link set "v$m" up
  ip -n "m$m" addr add "10.77.$m.2/24" dev eth0 && ip -n "m$m" link set eth0 up && ip -n "m$m" link set lo up
done

# ---- sshd serving the folder over SFTP, keys made for this run only --------------------------
ssh-keygen -q -t ed25519 -N '' -f "$T/ssh/host" || die "ssh-keygen failed"
ssh-keygen -q -t ed25519 -N '' -f "$T/ssh/id" || die "ssh-keygen failed"
cp "$T/ssh/id.pub" "$T/ssh/authorized_keys"
cat >"$T/ssh/sshd_config" <<EOF
ListenAddress 0.0.0.0:22
HostKey $T/ssh/host
AuthorizedKeysFile $T/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
MaxStartups 64
Subsystem sftp internal-sftp
PidFile $T/sshd.pid
EOF
mkdir -p /run/sshd
sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)
"$sshd_bin" -D -e -f "$T/ssh/sshd_config" 2>"$T/sshd.log" &

# Waits until "$@" succeeds, at most $1 seconds.
wait_for() {
  local limit=$1 start=$SECONDS
  shift
  until "$@"; do
    [ $((SECONDS - start)) -lt "$limit" ] || return 1
    sleep 0.05
  done
}

# ---- machines: own host name and mount namespace, the folder mounted with sshfs --------------
declare -a holder instance
start_machine() {
  local m=$1
  mkdir -p "$T/m$m"
  # The window program asks about a missing help library before it watches anything.
  cp "$KELVRIN_SOURCE_DIR/res/KELVRIN.HLP" "$T/m$m/"
  ip netns exec "m$m" unshare --uts --mount --propagation private sh -c '
    hostname "$1" || exit 1
    # A fresh link may drop the first connection: a few tries.
    n=0
    until sshfs -o IdentityFile="$2/ssh/id",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,LogLevel=ERROR \
      -o dir_cache=no,reconnect,ServerAliveInterval=5 "root@$3:$4" "$5"; do
      n=$((n + 1))
      [ $n -lt 10 ] || exit 1
      sleep 0.5
    done
    echo $$ >"$2/m$6/mounted"
    exec sleep 100000' sh "machine$m" "$T" "10.77.$m.1" "$SHARE" "$MNT" "$m" 2>>"$T/m$m.sshfs.log" &
}
for m in $(seq 1 "$MACHINES"); do start_machine "$m"; done
for m in $(seq 1 "$MACHINES"); do
  wait_for 20 test -s "$T/m$m/mounted" || {
    cat "$T/sshd.log" "$T/m$m.sshfs.log" >&2
    die "machine$m could not mount the folder over SFTP"
  }
  # The process that holds the machine's namespaces (ip netns exec runs it as a child).
  holder[$m]=$(cat "$T/m$m/mounted")
done

# ---- profiles: the same definitions for every machine ----------------------------------------
cat >"$T/fire.cmd" <<EOF
echo "\$1 \$(uname -n)" >>$LOG
EOF

ZEROS=$(printf '%0768d' 0)
hexstr() {  # text, field width: the field's bytes in hex, zero-filled
  local h
  h=$(printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n')
  printf '%s%s' "$h" "${ZEROS:0:$(($2 * 2 - ${#h}))}"
}
hexlong() { printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }

# A definition: semaphore $MNT/sNNN, program fire.cmd NNN, delete the file, run in parallel,
# minimised (the window program would otherwise raise its window at every start).
semdef_hex() {
  local id=$1 zero
  zero=$(hexlong 0)
  printf 'hex:%s%s%s%s%s%s%s%s%s%s%s%s%s' "$(hexstr "$MNT/s$id" 256)" "$(hexstr "$T/fire.cmd" 256)" \
    "$(hexstr "$T" 256)" "$zero" "$zero" "$(hexlong 1)" "$zero" "$zero" "$zero" "$zero" "$(hexlong 1)" \
    "$(hexstr "$id" 128)" "$(hexstr "" 384)"
}
DEF_LINES=$T/defs.ini
for d in $(seq 0 $((DEFS - 1))); do
  printf 'SEM%03d=%s\n' "$d" "$(semdef_hex "$(printf '%03d' "$d")")"
done >"$DEF_LINES"

# Claims on by the profile for the window program, by --claim for kelvrind.
is_daemon() { case "$(basename "$prog")" in kelvrind*) return 0 ;; *) return 1 ;; esac; }
write_profile() {  # machine, claim 0|1
  {
    printf '[Kelvrin]\nSemCount=%d\nIDLE=1\nVersion=149\n' "$DEFS"
    is_daemon || printf 'Claim=%d\n' "$2"
    cat "$DEF_LINES"
  } >"$T/m$1/kelvrin.ini"
}

# The count of definition $2 in a profile, from its stored record (offset 768, 32 bits).
profile_count() {
  local line hex
  line=$(grep "^SEM$(printf '%03d' "$2")=" "$1") || { echo 0; return; }
  hex=${line#*=hex:}
  hex=${hex:1536:8}
  echo $((16#${hex:6:2}${hex:4:2}${hex:2:2}${hex:0:2}))
}

start_instance() {  # machine, claim 0|1
  local m=$1 cmd
  if is_daemon; then
    cmd="exec \"$prog\" -C \"$T/m$m\""
    [ "$2" = 1 ] && cmd="$cmd --claim"
  else
    cmd="cd \"$T/m$m\" && exec \"$prog\""
  fi
  nsenter -t "${holder[$m]}" --net --uts --mount -- env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen \
    sh -c "$cmd" >>"$T/m$m.out" 2>&1 &
  instance[$m]=$!
}

stop_instance() {
  local m=$1 pid=${instance[$1]:-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  wait_for 20 bash -c "! kill -0 $pid 2>/dev/null" || { kill -KILL "$pid" 2>/dev/null; echo "cluster: machine$m did not end on SIGTERM" >&2; }
  wait "$pid" 2>/dev/null
  instance[$m]=""
}

# Semaphore files and claims in the shared folder.
count_left() { find "$SHARE" -mindepth 1 \( -name 's*' -o -name '.s*' \) | wc -l; }

# ---- one round -------------------------------------------------------------------------------
# round NAME INSTANCES CLAIM KILL: starts INSTANCES machines' instances, creates $FILES
# semaphore files in bursts on the server side (a definition's file only while neither it
# nor a claim of it exists, so no two events ever merge), waits until all fired, stops.
declare -a created inflight
round() {
  local name=$1 n=$2 claim=$3 kill=$4
  local total=0 d f busy t0 t_end lines last_change last_lines kills=0 victim=2 next_kill
  : >"$LOG"
  find "$SHARE" -mindepth 1 -delete
  for d in $(seq 0 $((DEFS - 1))); do created[$d]=0; inflight[$d]=0; done
  for m in $(seq 1 "$n"); do write_profile "$m" "$claim"; start_instance "$m" "$claim"; done
  local per_def=$(((FILES + DEFS - 1) / DEFS))
  t0=$(date +%s.%N)
  next_kill=$((SECONDS + 1 + RANDOM % 3))
  local start=$SECONDS
  while [ "$total" -lt "$FILES" ] && [ $((SECONDS - start)) -lt "$ROUND_SECONDS" ]; do
    declare -A taken=()
    for f in "$SHARE"/s* "$SHARE"/.s*; do
      [ -e "$f" ] || continue
      f=${f##*/}; f=${f#.}; taken[${f:1:3}]=1
    done
    for d in $(seq 0 $((DEFS - 1))); do
      printf -v id '%03d' "$d"
      [ -z "${taken[$id]:-}" ] && [ "${created[$d]}" -lt "$per_def" ] && [ "$total" -lt "$FILES" ] || continue
      : >"$SHARE/s$id"
      created[$d]=$((created[$d] + 1))
      total=$((total + 1))
    done
    unset taken
    if [ "$kill" = 1 ] && [ "$SECONDS" -ge "$next_kill" ]; then
      # A random moment within the next few hundred milliseconds.
      sleep "0.$((RANDOM % 10))"
      kill -KILL "${instance[$victim]}" 2>/dev/null
      wait "${instance[$victim]}" 2>/dev/null
      kills=$((kills + 1))
      # Its claims left now are the events it took but had not finished: each may fire twice.
      for f in "$SHARE"/.s*~kclaim~machine$victim~*; do
        [ -e "$f" ] || continue
        f=${f##*/}
        d=$((10#${f:2:3}))
        inflight[$d]=$((inflight[$d] + 1))
      done
      start_instance "$victim" "$claim"
      next_kill=$((SECONDS + 1 + RANDOM % 3))
    fi
    sleep 0.1
  done
  # Until every created file fired and the log stands still for three idle times.
  last_lines=-1
  last_change=$SECONDS
  while [ $((SECONDS - start)) -lt "$ROUND_SECONDS" ]; do
    lines=$(wc -l <"$LOG")
    if [ "$lines" != "$last_lines" ]; then
      last_lines=$lines
      last_change=$SECONDS
      [ "$lines" -ge "$total" ] && t_end=$(date +%s.%N)
    fi
    left=$(count_left)
    [ "$left" -eq 0 ] && [ $((SECONDS - last_change)) -ge 3 ] && break
    sleep 0.2
  done
  for m in $(seq 1 "$n"); do stop_instance "$m"; done

  # ---- what happened ----
  local fired lost=0 doubles=0 unexplained=0 sum=0 count
  declare -A per=()
  while read -r id host; do per[$id]=$((${per[$id]:-0} + 1)); done <"$LOG"
  for d in $(seq 0 $((DEFS - 1))); do
    printf -v id '%03d' "$d"
    fired=${per[$id]:-0}
    [ "$fired" -lt "${created[$d]}" ] && lost=$((lost + created[$d] - fired))
    if [ "$fired" -gt "${created[$d]}" ]; then
      doubles=$((doubles + fired - created[$d]))
      [ "$fired" -gt $((created[$d] + inflight[$d])) ] && unexplained=$((unexplained + fired - created[$d] - inflight[$d]))
    fi
  done
  left=$(count_left)
  local hidden=$(find "$SHARE" -mindepth 1 -name '.fuse_hidden*' | wc -l)
  local rate=$(echo "${t_end:-0} $t0 $total" | awk '{ d = $1 - $2; if ($1 > 0 && d > 0) printf "%.0f", $3 / d; else print "-" }')
  local hosts=$(awk '{ n[$2]++ } END { for (h in n) printf "%s %d  ", h, n[h] }' "$LOG")
  printf '%-26s files %5d  fired %5d  lost %3d  double %3d  left %2d  files/s %5s  (%3d s) | %s\n' \
    "$name" "$total" "$(wc -l <"$LOG")" "$lost" "$doubles" "$left" "$rate" $((SECONDS - start)) "$hosts"
  [ "$hidden" -eq 0 ] || echo "    $hidden files removed while sshfs still had them open stayed behind as .fuse_hidden*"
  if [ "$kill" = 1 ]; then
    echo "    $kills kills; double starts allowed (started, claim not yet removed at the kill): $doubles, not allowed: $unexplained"
  fi
  if [ "$claim" = 1 ]; then
    [ "$total" -eq "$FILES" ] || { echo "    FAIL: only $total of $FILES files could be created in time"; failed=1; }
    [ "$lost" -eq 0 ] || { echo "    FAIL: $lost events never fired"; failed=1; }
    [ "$left" -eq 0 ] && [ "$hidden" -eq 0 ] || { echo "    FAIL: files left in the folder:"; ls -A "$SHARE" | head; failed=1; }
    if [ "$kill" = 1 ]; then
      [ "$unexplained" -eq 0 ] || { echo "    FAIL: $unexplained double starts the guarantee does not allow"; failed=1; }
    else
      [ "$doubles" -eq 0 ] || { echo "    FAIL: $doubles double starts"; failed=1; }
      for m in $(seq 1 "$n"); do
        for d in $(seq 0 $((DEFS - 1))); do sum=$((sum + $(profile_count "$T/m$m/kelvrin.ini" "$d"))); done
      done
      [ "$sum" -eq "$total" ] || { echo "    FAIL: the profiles count $sum events, $total fired"; failed=1; }
    fi
  fi
}

# ---- a server that stops answering -----------------------------------------------------------
# freeze_round: every machine has, beside the shared definitions (claimed), local ones of its
# own behind them in the list. The SFTP server is stopped (SIGSTOP of its sshd processes) for
# CLUSTER_FREEZE_SECONDS (45) while files keep coming in both. Local files must fire within
# the idle time plus 2 s throughout, `kelvrinctl status` must answer within 2 s and name the
# folder that does not answer, and after the thaw every shared file fires exactly once, none
# is left and no instance ended.
FREEZE_LOCAL=10
semdef_hex_at() {  # semaphore, program, parameters
  local zero
  zero=$(hexlong 0)
  printf 'hex:%s%s%s%s%s%s%s%s%s%s%s%s%s' "$(hexstr "$1" 256)" "$(hexstr "$2" 256)" \
    "$(hexstr "$T" 256)" "$zero" "$zero" "$(hexlong 1)" "$zero" "$zero" "$zero" "$zero" "$(hexlong 1)" \
    "$(hexstr "$3" 128)" "$(hexstr "" 384)"
}
# The sshd processes: the listener and every connection's processes below it.
sshd_tree() {
  local todo pids="" p
  todo=$(cat "$T/sshd.pid" 2>/dev/null)
  while [ -n "$todo" ]; do
    p=${todo%% *}
    [ "$p" = "$todo" ] && todo="" || todo=${todo#* }
    pids="$pids $p"
    todo=$(echo $todo $(ps -o pid= --ppid "$p" 2>/dev/null))
  done
  echo $pids
}
freeze_round() {
  local freeze=${CLUSTER_FREEZE_SECONDS:-45} n=$MACHINES m k
  local local_log=$T/local.log made_log=$T/local.made ctl
  ctl="$(dirname "$prog")/kelvrinctl"
  [ -x "$ctl" ] || { echo "    FAIL: no kelvrinctl beside $prog"; failed=1; return; }
  : >"$LOG"
  : >"$local_log"
  : >"$made_log"
  find "$SHARE" -mindepth 1 -delete
  printf 'echo "$1 $(date +%%s.%%N)" >>%s\n' "$local_log" >"$T/fire_local.cmd"
  for m in $(seq 1 "$n"); do
    rm -rf "$T/m$m/local"
    mkdir -p "$T/m$m/local"
    {
      printf '[Kelvrin]\nSemCount=%d\nIDLE=1\nVersion=149\nShareTimeout=1\n' $((DEFS + FREEZE_LOCAL))
      is_daemon || printf 'Claim=1\n'
      cat "$DEF_LINES"
      for k in $(seq 0 $((FREEZE_LOCAL - 1))); do
        printf 'SEM%03d=%s\n' $((DEFS + k)) "$(semdef_hex_at "$T/m$m/local/l$k" "$T/fire_local.cmd" "m$m/l$k")"
      done
    } >"$T/m$m/kelvrin.ini"
    start_instance "$m" 1
  done
  for m in $(seq 1 "$n"); do
    wait_for 20 "$ctl" -C "$T/m$m" status >/dev/null 2>&1 || { echo "    FAIL: machine$m did not come up"; failed=1; }
  done
  # Drops one shared file for each definition whose file and claims are gone, up to $1 in all.
  local total=0
  drop_shared() {
    local d id f
    declare -A taken=()
    for f in "$SHARE"/s* "$SHARE"/.s*; do
      [ -e "$f" ] || continue
      f=${f##*/}; f=${f#.}; taken[${f:1:3}]=1
    done
    for d in $(seq 0 $((DEFS - 1))); do
      [ "$total" -lt "$1" ] || break
      printf -v id '%03d' "$d"
      [ -z "${taken[$id]:-}" ] || continue
      : >"$SHARE/s$id"
      created[$d]=$((created[$d] + 1))
      total=$((total + 1))
    done
  }
  # A local file on every machine whose next one is free, with the time it was made.
  local tick=0
  drop_local() {
    local m f
    for m in $(seq 1 "$n"); do
      f="$T/m$m/local/l$((tick % FREEZE_LOCAL))"
      [ -e "$f" ] && continue
      echo "m$m/l$((tick % FREEZE_LOCAL)) $(date +%s.%N)" >>"$made_log"
      : >"$f"
    done
    tick=$((tick + 1))
  }
  local start=$SECONDS frozen status_ok=0 status_bad=0 said d
  for d in $(seq 0 $((DEFS - 1))); do created[$d]=0; done
  drop_shared 150
  while [ $((SECONDS - start)) -lt 4 ]; do drop_local; sleep 0.5; done
  frozen=$(sshd_tree)
  [ -n "$frozen" ] || { echo "    FAIL: no sshd processes to stop"; failed=1; return; }
  kill -STOP $frozen
  local t_freeze=$SECONDS
  while [ $((SECONDS - t_freeze)) -lt "$freeze" ]; do
    drop_local
    [ $((tick % 10)) -eq 0 ] && drop_shared 300
    if [ $((tick % 6)) -eq 3 ] && [ $((SECONDS - t_freeze)) -ge 4 ]; then
      for m in $(seq 1 "$n"); do
        if said=$(timeout 2 "$ctl" -C "$T/m$m" status 2>&1) && echo "$said" | grep -qF "Antwortet nicht: $MNT seit"; then
          status_ok=$((status_ok + 1))
        else
          status_bad=$((status_bad + 1))
          [ "$status_bad" -le 3 ] && echo "    machine$m status while frozen: $(echo "$said" | tr '\n' '|')"
        fi
      done
    fi
    sleep 0.5
  done
  kill -CONT $frozen
  local t_thaw=$SECONDS
  # Until every shared file fired and nothing is left, at most 90 s.
  while [ $((SECONDS - t_thaw)) -lt 90 ]; do
    drop_local
    [ "$(wc -l <"$LOG")" -ge "$total" ] && [ "$(count_left)" -eq 0 ] && break
    sleep 0.5
  done
  # The last local files, and time for a late double start to show.
  sleep 3
  local ended=0
  for m in $(seq 1 "$n"); do kill -0 "${instance[$m]}" 2>/dev/null || ended=$((ended + 1)); done
  for m in $(seq 1 "$n"); do stop_instance "$m"; done

  # ---- what happened ----
  local fired lost=0 doubles=0 left late local_made local_fired id host
  declare -A per=()
  while read -r id host; do per[$id]=$((${per[$id]:-0} + 1)); done <"$LOG"
  fired=$(wc -l <"$LOG")
  left=$(count_left)
  for d in $(seq 0 $((DEFS - 1))); do
    printf -v id '%03d' "$d"
    [ "${per[$id]:-0}" -lt "${created[$d]}" ] && lost=$((lost + created[$d] - ${per[$id]:-0}))
    [ "${per[$id]:-0}" -gt "${created[$d]}" ] && doubles=$((doubles + ${per[$id]:-0} - created[$d]))
  done
  # Local: every file made fired once, within the idle time plus 2 s of being made.
  local_made=$(wc -l <"$made_log")
  local_fired=$(wc -l <"$local_log")
  late=$(awk 'NR == FNR { made[$1] = made[$1] " " $2; next }
    { split(made[$1], t, " "); best = -1
      for (k in t) if (t[k] <= $2 + 0.05 && t[k] > best) best = t[k]
      if (best < 0 || $2 - best > 3.0) {
        n++
        if (n <= 3) printf "    %s fired %.1f s after it was made\n", $1, best < 0 ? -1 : $2 - best > "/dev/stderr"
      } }
    END { print n + 0 }' "$made_log" "$local_log")
  printf '%-26s files %5d  fired %5d  lost %3d  double %3d  left %2d  (%3d s, %d frozen) | local %d made, %d fired, %d late | status %d ok, %d not\n' \
    "freeze the server" "$total" "$fired" "$lost" "$doubles" "$left" $((SECONDS - start)) "$freeze" \
    "$local_made" "$local_fired" "$late" "$status_ok" "$status_bad"
  [ "$lost" -eq 0 ] || { echo "    FAIL: $lost shared events never fired"; failed=1; }
  [ "$doubles" -eq 0 ] || { echo "    FAIL: $doubles shared events fired twice"; failed=1; }
  [ "$left" -eq 0 ] || { echo "    FAIL: files left in the folder:"; ls -A "$SHARE" | head; failed=1; }
  if [ "$late" -ne 0 ] || [ "$local_made" -ne "$local_fired" ]; then
    # What was made and fired, for a look at what went wrong.
    cp "$made_log" /tmp/kelvrin-cluster-local.made 2>/dev/null
    cp "$local_log" /tmp/kelvrin-cluster-local.log 2>/dev/null
    for m in $(seq 1 "$n"); do cp "$T/m$m/kelvrin.log" "/tmp/kelvrin-cluster-m$m.log" 2>/dev/null; done
  fi
  [ "$late" -eq 0 ] || { echo "    FAIL: $late local files fired later than the idle time plus 2 s"; failed=1; }
  [ "$local_made" -eq "$local_fired" ] || { echo "    FAIL: $local_made local files made, $local_fired fired"; failed=1; }
  [ "$status_bad" -eq 0 ] && [ "$status_ok" -gt 0 ] ||
    { echo "    FAIL: kelvrinctl status did not answer within 2 s naming the folder ($status_bad times)"; failed=1; }
  [ "$ended" -eq 0 ] || { echo "    FAIL: $ended instances ended during the round"; failed=1; }
}

# ---- a drop folder: one pattern definition, every file once across the machines --------------
# pattern_round INSTANCES: one definition "$MNT/drop/*.job" (delete, parallel, Settle=0, claims
# on) on each machine; $FILES files with names of their own land in the folder in bursts on the
# server side; every one must fire exactly once, with nothing left and nothing failed.
printf 'echo "$KELVRIN_NAME $(uname -n)" >>%s\n' "$LOG" >"$T/fire_drop.cmd"
pattern_round() {
  local n=$1 name="pattern, $1 instances, claim" k t0 t_end lines left start failed_files
  : >"$LOG"
  find "$SHARE" -mindepth 1 -delete
  mkdir -p "$SHARE/drop"
  local zero def
  zero=$(hexlong 0)
  def=$(printf 'hex:%s%s%s%s%s%s%s%s%s%s%s%s%s' "$(hexstr "$MNT/drop/*.job" 256)" "$(hexstr "$T/fire_drop.cmd" 256)" \
    "$(hexstr "$T" 256)" "$zero" "$zero" "$(hexlong 1)" "$zero" "$zero" "$zero" "$zero" "$(hexlong 1)" \
    "$(hexstr "" 128)" "$(hexstr "" 384)")
  for m in $(seq 1 "$n"); do
    printf '[Kelvrin]\nSemCount=1\nIDLE=1\nVersion=149\nSettle=0\nClaim=1\nSEM000=%s\n' "$def" >"$T/m$m/kelvrin.ini"
    start_instance "$m" 1
  done
  start=$SECONDS
  t0=$(date +%s.%N)
  k=0
  while [ "$k" -lt "$FILES" ]; do
    for _ in $(seq 1 100); do
      [ "$k" -lt "$FILES" ] || break
      : >"$SHARE/drop/f$k.job"
      k=$((k + 1))
    done
    sleep 0.05
  done
  while [ $((SECONDS - start)) -lt "$ROUND_SECONDS" ]; do
    lines=$(wc -l <"$LOG")
    left=$(find "$SHARE/drop" -mindepth 1 -maxdepth 1 ! -name .kelvrin-failed | wc -l)
    if [ "$lines" -ge "$FILES" ] && [ "$left" -eq 0 ]; then
      t_end=$(date +%s.%N)
      break
    fi
    sleep 0.2
  done
  for m in $(seq 1 "$n"); do stop_instance "$m"; done
  local doubles missing rate hosts
  doubles=$(awk '{ n[$1]++ } END { d = 0; for (f in n) if (n[f] > 1) d += n[f] - 1; print d }' "$LOG")
  for k in $(seq 0 $((FILES - 1))); do echo "f$k.job"; done | sort >"$T/drop.want"
  missing=$(awk '{ print $1 }' "$LOG" | sort -u | comm -23 "$T/drop.want" - | wc -l)
  left=$(find "$SHARE/drop" -mindepth 1 -maxdepth 1 ! -name .kelvrin-failed | wc -l)
  failed_files=$(find "$SHARE/drop/.kelvrin-failed" -mindepth 1 2>/dev/null | wc -l)
  rate=$(echo "${t_end:-0} $t0 $FILES" | awk '{ d = $1 - $2; if ($1 > 0 && d > 0) printf "%.0f", $3 / d; else print "-" }')
  hosts=$(awk '{ n[$2]++ } END { for (h in n) printf "%s %d  ", h, n[h] }' "$LOG")
  printf '%-26s files %5d  fired %5d  lost %3d  double %3d  left %2d  files/s %5s  (%3d s) | %s\n' \
    "$name" "$FILES" "$(wc -l <"$LOG")" "$missing" "$doubles" "$left" "$rate" $((SECONDS - start)) "$hosts"
  [ "$missing" -eq 0 ] || { echo "    FAIL: $missing files never fired"; failed=1; }
  [ "$doubles" -eq 0 ] || { echo "    FAIL: $doubles files fired more than once"; failed=1; }
  [ "$left" -eq 0 ] || { echo "    FAIL: files left in the drop folder:"; ls -A "$SHARE/drop" | head; failed=1; }
  [ "$failed_files" -eq 0 ] || { echo "    FAIL: $failed_files files in .kelvrin-failed"; failed=1; }
}

echo "cluster: $MACHINES machines over SFTP, $DEFS definitions, $FILES files per round, instance $(basename "$prog")"
# CLUSTER_ONLY=freeze_round (or pattern_round) runs that round alone, to look into it.
case "${CLUSTER_ONLY:-}" in
  freeze_round) freeze_round ;;
  pattern_round) pattern_round "$MACHINES" ;;
  *)
    round "claim, 1 instance" 1 1 0
    round "claim, 2 instances" 2 1 0
    round "claim, $MACHINES instances" "$MACHINES" 1 0
    round "claim, $MACHINES, kill machine2" "$MACHINES" 1 1
    round "no claim, $MACHINES instances" "$MACHINES" 0 0
    freeze_round
    pattern_round "$MACHINES"
    ;;
esac
# What the instances said, without the offscreen platform's notes on window calls.
for m in $(seq 1 "$MACHINES"); do
  said=$(grep -v -e '^This plugin does not support' -e '^QStandardPaths: XDG_RUNTIME_DIR' "$T/m$m.out" 2>/dev/null)
  if [ -n "$said" ]; then
    echo "--- machine$m said:"
    echo "$said" | sort | uniq -c | sort -rn | head -5
  fi
done
[ "$failed" -eq 0 ] && echo "cluster: passed" || echo "cluster: FAILED"
exit "$failed"
