#!/usr/bin/env bash
# dtud keeps the plant control's settings set by command where the unit's
# sandbox lets it write: with ProtectSystem=strict the whole file system is
# read-only but for the unit's StateDirectory, which systemd names in
# STATE_DIRECTORY. Here dtud runs in a mount namespace of its own that has
# just that: / read-only, the state directory writable. A cap set over MQTT
# is kept there and is in force again at the next start; with the state
# directory read-only as well, dtud says once that it cannot keep it, and
# serves on.
#   stateDirectoryCheck.sh DTUD
set -euo pipefail
dtud=$1

scratch=$(mktemp -d)
processes=()
cleanup() {
  local index
  for ((index = ${#processes[@]} - 1; index >= 0; index--)); do
    kill "${processes[index]}" 2>/dev/null || true
    wait "${processes[index]}" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "stateDirectoryCheck: $*" >&2; exit 1; }
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$mosquitto" ] || fail "mosquitto is missing: apt-get install mosquitto"
if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "stateDirectoryCheck: needs root for a mount namespace; skipped"
  exit 77
fi

# A broker on a free loopback port; mosquitto says "running" once it listens.
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 40000))
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" \
    >"$scratch/broker.conf"
  "$mosquitto" -c "$scratch/broker.conf" >"$scratch/broker.log" 2>&1 &
  broker=$!
  for _ in $(seq 200); do
    grep -q " running$" "$scratch/broker.log" && break 2
    kill -0 "$broker" 2>/dev/null || break
    sleep 0.05
  done
  kill "$broker" 2>/dev/null || true
done
grep -q " running$" "$scratch/broker.log" || fail "the broker did not start"
processes+=("$broker")

state=$scratch/state
mkdir "$state"
# No DTU is needed: a cap is taken while the plant is not known yet.
printf 'id = "site"\ndevice = "/nonexistent/ttyUSB0"\n[mqtt]\nport = %s\n' "$port" \
  >"$scratch/site.toml"

# sandboxed WRITABLE LOG: dtud in a namespace where / is read-only and only
# WRITABLE (if not empty) is not, with STATE_DIRECTORY set as systemd sets it.
sandboxed() {
  local writable=$1 log=$2
  unshare -m --propagation private /bin/sh -c '
    set -e
    [ -z "$1" ] || mount --bind "$1" "$1"
    mount --bind / /
    mount -o remount,bind,ro /
    [ -z "$1" ] || mount -o remount,bind,rw "$1"
    STATE_DIRECTORY="$2" exec "$3" --config "$4"' sandbox "$writable" "$state" "$dtud" \
    "$scratch/site.toml" 2>>"$log" &
  processes+=("$!")
}
stop_last() {
  local pid=${processes[-1]}
  kill -TERM "$pid"
  wait "$pid" || fail "dtud ended with status $? on SIGTERM"
  unset 'processes[-1]'
}
wait_for() {
  local what=$1 file=$2
  for _ in $(seq 200); do
    grep -q -- "$what" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "never saw '$what' in $file: $(tail -n 5 "$file" 2>/dev/null)"
}

sandboxed "$state" "$scratch/first.log"
wait_for "connected to the MQTT broker" "$scratch/first.log"
mosquitto_pub -h 127.0.0.1 -p "$port" -t dtu/site/plant/cmd/max_power -m 700W
wait_for '"700 W"' "$state/plant-control.json"
stop_last
[ ! -e "$state/plant-control.json.new" ] || fail "a temporary file was left in the state directory"

sandboxed "$state" "$scratch/second.log"
wait_for "plant control: cap 700 W (command)" "$scratch/second.log"
stop_last

# The state directory read-only too: said once, and the cap still taken.
sandboxed "" "$scratch/third.log"
wait_for "connected to the MQTT broker" "$scratch/third.log"
mosquitto_pub -h 127.0.0.1 -p "$port" -t dtu/site/plant/cmd/max_power -m 600W
mosquitto_pub -h 127.0.0.1 -p "$port" -t dtu/site/plant/cmd/max_power -m 500W
wait_for "plant cap now 500 W" "$scratch/third.log"
stop_last
count=$(grep -c "cannot keep the plant control's settings across restarts" "$scratch/third.log" || true)
[ "$count" -eq 1 ] || fail "a state directory that cannot be written was said $count times, not once"
grep -q '"700 W"' "$state/plant-control.json" || fail "the kept state changed without a write"
echo "stateDirectoryCheck: the cap was kept in the state directory and in force after a restart"
