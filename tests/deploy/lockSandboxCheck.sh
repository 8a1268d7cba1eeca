#!/usr/bin/env bash
# dtud under its unit's own mount settings takes turns with dtuctl on a DTU
# over the network: in a mount namespace of the test's own (its /run/lock a
# fresh tmpfs, the lock folder made there by the package's systemd-tmpfiles
# snippet), dtud runs in a second namespace with the unit's ProtectSystem,
# PrivateTmp, ProtectHome and ReadWritePaths applied, as a user of its own
# with the unit's groups and umask, as DynamicUser= runs it. Checked: a
# symbolic link planted at the lock path is named as the cause (and never
# followed); once it is gone dtud takes its turns in the shared folder (the
# lock file there names dtud's process) with a file that a user outside the
# DTU's group can open and lock; dtuctl outside the sandbox then shares the DTU.
# dtud keeps the plant it discovered in its StateDirectory (writable, as
# systemd makes it, and named in STATE_DIRECTORY), nothing of it in the lock
# folder, and a second start under the same mounts starts from it.
#   lockSandboxCheck.sh UNIT_TEMPLATE TMPFILES_SNIPPET DTUD DTUCTL DTU_SIM
# Needs root and unshare; skipped (status 77) without them.
set -euo pipefail
unit=$(realpath "$1") snippet=$(realpath "$2") dtud=$(realpath "$3") dtuctl=$(realpath "$4")
dtu_sim=$(realpath "$5")

if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null; then
  echo "lockSandboxCheck: skipped: a mount namespace with the unit's settings needs root, unshare and setpriv"
  exit 77
fi
if [ -z "${LOCK_SANDBOX_INSIDE:-}" ]; then
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "lockSandboxCheck: skipped: this machine makes no mount namespace (unshare --mount failed)"
    exit 77
  fi
  exec env LOCK_SANDBOX_INSIDE=1 unshare --mount --propagation private bash "$0" "$@"
fi

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "lockSandboxCheck: $*" >&2
  [ -f "$scratch/dtud.log" ] && sed 's/^/  dtud: /' "$scratch/dtud.log" >&2
  exit 1
}
chmod 755 "$scratch"

# The host's side: a /run/lock of this namespace's own, the folder made
# as the package makes it.
mount -t tmpfs -o mode=1777 tmpfs /run/lock
systemd-tmpfiles --create "$snippet" || fail "systemd-tmpfiles --create $snippet failed"
folder=/run/lock/hoymiles-dtu
# The unit's PrivateTmp hides /tmp, where a build may lie: dtud runs from a
# copy beside the lock folder, which the sandbox leaves in view.
mkdir -p /run/lock/lockSandboxCheck
cp "$dtud" /run/lock/lockSandboxCheck/dtud
dtud=/run/lock/lockSandboxCheck/dtud
[ "$(stat -c '%a %U %G' "$folder")" = "2775 root dialout" ] ||
  fail "the lock folder is $(stat -c '%a %U %G' "$folder"), not 2775 root dialout"

# The unit's settings that shape dtud's view of the files.
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
protect_system=$(setting ProtectSystem)
private_tmp=$(setting PrivateTmp)
protect_home=$(setting ProtectHome)
read_write=$(sed -n 's/^ReadWritePaths=//p' "$unit" | tr '\n' ' ')
umask_value=$(setting UMask)
groups=$(setting SupplementaryGroups)
[ "$protect_system" = strict ] || fail "the unit's ProtectSystem is '$protect_system'; this check applies strict"
gids=$(for group in $groups; do getent group "$group" | cut -d: -f3; done | paste -sd,)
# The unit's StateDirectory, made as systemd makes it for the instance
# "sandbox": the unit's user's, writable in the sandbox like ReadWritePaths.
state_directory=$(setting StateDirectory)
[ "$state_directory" = "dtud/%i" ] || fail "the unit's StateDirectory is '$state_directory', not dtud/%i"
state=/run/lock/lockSandboxCheck/state/dtud/sandbox
mkdir -p "$state"
chown 61821:61821 "$state"
chmod 700 "$state"
read_write="$read_write $state"

"$dtu_sim" --listen 127.0.0.1:0 >"$scratch/sim.out" 2>"$scratch/sim.log" &
pids+=($!)
for _ in $(seq 100); do
  address=$(grep -o 'tcp://[0-9.]*:[0-9]*' "$scratch/sim.out" || true)
  [ -n "$address" ] && break
  sleep 0.1
done
[ -n "$address" ] || fail "dtu-sim did not say its address"
port=${address##*:}
lockfile=$folder/hoymiles-tcp___127.0.0.1_$port.lock

# Planted before dtud starts: a link to a file dtud must never touch.
touch "$scratch/victim"
ln -s "$scratch/victim" "$lockfile"

# dtud's side: the unit's sandbox in a namespace of its own, then the
# unit's user, groups and umask.
cat >"$scratch/sandboxed.sh" <<EOF
set -e
for mountpoint in \$(awk '{ print \$5 }' /proc/self/mountinfo | sort -u); do
  case \$mountpoint in /dev|/dev/*|/proc|/proc/*|/sys|/sys/*) continue ;; esac
  mount -o remount,bind,ro "\$mountpoint" 2>/dev/null || true
done
if [ "$private_tmp" = yes ]; then
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  mount -t tmpfs -o mode=1777 tmpfs /var/tmp
fi
if [ "$protect_home" = yes ]; then
  for home in /home /root /run/user; do
    [ -d "\$home" ] && mount -t tmpfs -o ro,mode=755 tmpfs "\$home"
  done
fi
for path in $read_write; do
  case \$path in -*) path=\${path#-}; [ -e "\$path" ] || continue ;; esac
  mount --bind "\$path" "\$path"
  mount -o remount,bind,rw "\$path"
done
export STATE_DIRECTORY=$state
exec setpriv --reuid=61821 --regid=61821 --groups=$gids --inh-caps=-all -- \
  sh -c 'umask $umask_value; exec "\$0" "\$@"' "$dtud" --id sandbox --device "$address" \
  --mqtt-port 1 --interval 0.5 --timeout 0.3 --no-http
EOF
unshare --mount --propagation private sh "$scratch/sandboxed.sh" >"$scratch/dtud.log" 2>&1 &
dtud_pid=$!
pids+=($dtud_pid)

wait_for_log() {
  for _ in $(seq 300); do
    grep -q "$1" "$scratch/dtud.log" && return 0
    kill -0 "$dtud_pid" 2>/dev/null || fail "dtud ended while waiting for '$1'"
    sleep 0.1
  done
  fail "dtud never logged '$1'"
}
wait_for_log "symbolic link"
grep -q "another program holds" "$scratch/dtud.log" &&
  fail "dtud blamed another program for a planted link"
[ ! -s "$scratch/victim" ] || fail "dtud wrote through the planted link"
rm "$lockfile"

wait_for_log "discovered"
# Its turns are in the shared folder: the holder's pid is dtud's (the
# sandbox's shell became dtud, so the pid is the one started here).
[ -f "$lockfile" ] || fail "no lock file in $folder after dtud's discovery: $(ls -la "$folder")"
[ "$(stat -c '%a %u' "$lockfile")" = "664 61821" ] ||
  fail "the lock file is $(stat -c '%a %u' "$lockfile"), not 664 and dtud's user's"
[ "$(tr -d '\n' <"$lockfile")" = "$dtud_pid" ] ||
  fail "the lock file names pid '$(cat "$lockfile")', not dtud's $dtud_pid"

# A user outside the DTU's group opens and locks it.
setpriv --reuid=61822 --regid=61822 --clear-groups -- flock --nonblock --shared "$lockfile" true ||
  setpriv --reuid=61822 --regid=61822 --clear-groups -- flock --wait 10 "$lockfile" true ||
  fail "another user cannot lock $lockfile"

# dtuctl outside the sandbox takes its turn on the same DTU.
"$dtuctl" --device "$address" --lock-wait 10 --no-cache list >"$scratch/list.out" 2>"$scratch/list.err" ||
  fail "dtuctl list failed beside dtud: $(cat "$scratch/list.err")"
grep -q "Microinverter:" "$scratch/list.out" || fail "dtuctl listed no microinverter"
kill -0 "$dtud_pid" 2>/dev/null || fail "dtud ended"

# The plant it discovered is kept in its state folder, the unit's user's
# alone, and the lock folder holds locks only.
plant_file() { find "$state" -maxdepth 1 -name 'plant-tcp*-unit101.json' -printf '%f\n'; }
for _ in $(seq 100); do
  [ -n "$(plant_file)" ] && break
  sleep 0.1
done
kept=$(plant_file)
[ -n "$kept" ] || fail "no plant file in the state folder: $(ls -la "$state")"
[ "$(stat -c '%u %a' "$state/$kept")" = "61821 600" ] ||
  fail "the plant file is $(stat -c '%u %a' "$state/$kept"), not dtud's user's 600"
[ -z "$(find "$folder" -mindepth 1 ! -name '*.lock')" ] ||
  fail "the lock folder holds more than locks: $(ls -la "$folder")"
grep -q "cannot keep the plant" "$scratch/dtud.log" && fail "dtud could not keep the plant"

# A restart under the same mounts starts from it, without a discovery.
kill "$dtud_pid"
wait "$dtud_pid" 2>/dev/null || true
mv "$scratch/dtud.log" "$scratch/dtud-first.log"
unshare --mount --propagation private sh "$scratch/sandboxed.sh" >"$scratch/dtud.log" 2>&1 &
dtud_pid=$!
pids+=($dtud_pid)
wait_for_log "kept in $state/$kept"
grep -q "discovered " "$scratch/dtud.log" && fail "dtud discovered the plant again instead of starting from it"
[ -n "${LOCK_SANDBOX_VERBOSE:-}" ] && cat "$scratch/dtud.log"
echo "lockSandboxCheck: dtud under the unit's mounts took its turns in $folder with dtuctl, and started again from the plant kept in its StateDirectory"
