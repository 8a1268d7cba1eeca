#!/usr/bin/env bash
# The README's first command (`make demo`): a simulated DTU with its default
# plant, listed by dtuctl, then a 50 % limit on one microinverter, listed
# again so the change shows. Then, when dtud is built, a private mosquitto
# broker on a free loopback port and dtud against the same simulator: a few
# seconds of what it publishes, a limit sent as an MQTT command and its
# result. Stops every process it started on any exit, also when
# interrupted, so no process is left behind.
#   scripts/demo.sh [BUILD_DIR]      (default: build)
set -euo pipefail

build_dir=${1:-build}
dtu_sim=$build_dir/tools/dtu-sim/dtu-sim
dtuctl=$build_dir/tools/dtuctl/dtuctl
dtud=$build_dir/tools/dtud/dtud

# A program that is there but may not be run (no execute bit, or a file
# system mounted noexec) is not a missing one: say which it is.
check_program() {
  if [ -x "$1" ] && [ -f "$1" ]; then
    return 0
  fi
  if [ -e "$1" ]; then
    echo "demo: $1 exists but cannot be run (no execute permission, or its file system is mounted noexec): rebuild in a folder where programs may run" >&2
  else
    echo "demo: $1 is missing: $2" >&2
  fi
  exit 1
}
for binary in "$dtu_sim" "$dtuctl"; do
  check_program "$binary" "build first (make build)"
done
with_dtud=false
if [ -e "$dtud" ]; then
  check_program "$dtud" "build first (make build)"
  for tool in mosquitto mosquitto_sub mosquitto_pub; do
    path=$(command -v "$tool" || true)
    [ -n "$path" ] || path=/usr/sbin/$tool
    check_program "$path" "install it (make deps, or apt-get install mosquitto mosquitto-clients)"
  done
  mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
  with_dtud=true
fi

scratch=$(mktemp -d)
# dtuctl and dtud keep the simulated plant in a cache of the demo's own, gone
# with it.
export XDG_CACHE_HOME="$scratch/cache"
# Stopped in reverse order of starting: dtud says "offline" while its broker
# still runs, and the simulator goes last.
started=()
step=""
stop() {
  # Each step runs in the background and is waited for, so a signal is
  # handled at once rather than after the step ends.
  if [ -n "$step" ]; then
    kill "$step" 2>/dev/null || true
  fi
  local index
  for ((index = ${#started[@]} - 1; index >= 0; index--)); do
    kill "${started[index]}" 2>/dev/null || true
    wait "${started[index]}" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

run() {
  "$@" &
  step=$!
  wait "$step"
  step=""
}

say() { printf '\n== %s\n' "$*"; }

# Noon, so the plant produces and the limit visibly caps its power.
"$dtu_sim" --time 12:00 >"$scratch/device" 2>"$scratch/errors" &
simulator=$!
started+=("$simulator")
for _ in $(seq 100); do
  [ -s "$scratch/device" ] && break
  kill -0 "$simulator" 2>/dev/null || break
  sleep 0.05
done
device=$(head -n 1 "$scratch/device")
if [ -z "$device" ]; then
  echo "demo: dtu-sim did not start: $(cat "$scratch/errors")" >&2
  exit 1
fi
say "dtu-sim (pid $simulator) serves a simulated DTU on $device"

say "dtuctl --device $device list --today --total"
run "$dtuctl" --device "$device" list --today --total >"$scratch/listing"
cat "$scratch/listing"

serial=$(sed -n 's/^  Microinverter: //p' "$scratch/listing" | head -n 1)
say "dtuctl --device $device limit 50 --serial $serial"
run "$dtuctl" --device "$device" limit 50 --serial "$serial"
# The simulated plant takes a new limit at its next update, a quarter second.
sleep 0.5

say "dtuctl --device $device list --serial $serial"
run "$dtuctl" --device "$device" list --serial "$serial"

if ! $with_dtud; then
  say "dtud is not built: no MQTT part; stopping dtu-sim"
  exit 0
fi

# A broker of our own on a free loopback port: mosquitto says "running" once
# it listens, and exits at once when the port is taken; then another is tried.
broker=""
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 40000))
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$scratch/mosquitto.conf"
  "$mosquitto" -c "$scratch/mosquitto.conf" >"$scratch/broker.log" 2>&1 &
  broker=$!
  started+=("$broker")
  for _ in $(seq 200); do
    grep -q " running$" "$scratch/broker.log" && break 2
    kill -0 "$broker" 2>/dev/null || break
    sleep 0.05
  done
  kill "$broker" 2>/dev/null || true
  wait "$broker" 2>/dev/null || true
  broker=""
done
if [ -z "$broker" ]; then
  echo "demo: mosquitto did not start: $(tail -n 1 "$scratch/broker.log")" >&2
  exit 1
fi
say "mosquitto (pid $broker) listens on 127.0.0.1:$port"

root=dtu/demo
"$dtud" --id demo --device "$device" --interval 2 --mqtt-host 127.0.0.1 --mqtt-port "$port" \
  >"$scratch/dtud.out" 2>"$scratch/dtud.err" &
dtud_pid=$!
started+=("$dtud_pid")
say "dtud (pid $dtud_pid) serves $device as $root on the broker"

# The first refresh published, however slow the machine: its values are
# retained, so a subscriber that comes later sees them at once.
run mosquitto_sub -h 127.0.0.1 -p "$port" -t "$root/$serial/state" -C 1 -W 60 >/dev/null 2>&1 || true
if ! kill -0 "$dtud_pid" 2>/dev/null; then
  echo "demo: dtud stopped: $(tail -n 3 "$scratch/dtud.err")" >&2
  exit 1
fi
say "mosquitto_sub -v -t '$root/#' for 4 seconds"
run mosquitto_sub -h 127.0.0.1 -p "$port" -v -t "$root/#" -W 4 >"$scratch/published" 2>/dev/null || true
# The last value of each topic: the DTU's, the plant's and the first
# microinverter's (its availability, and every value of it and its ports in
# one JSON state).
awk '{ last[$1] = $0 } END { for (topic in last) print last[topic] }' "$scratch/published" \
  | sort -V >"$scratch/latest"
grep -E "^$root/(status|link|plant/[a-z_]+|$serial/[a-z_]+) " "$scratch/latest" || true
echo "... $(wc -l <"$scratch/latest") topics in all, a state and an availability for each microinverter"
if ! grep -q "^$root/$serial/state " "$scratch/published"; then
  echo "demo: dtud published no values within a minute: $(tail -n 3 "$scratch/dtud.err")" >&2
  exit 1
fi

# The result topic is subscribed to together with the retained status, whose
# arrival tells that the subscription stands before the command goes out.
command=$root/$serial/cmd/limit
say "mosquitto_pub -t $command -m 30"
mosquitto_sub -h 127.0.0.1 -p "$port" -t "$root/status" -t "$command/result" -C 2 -W 20 2>/dev/null \
  >"$scratch/result" &
result=$!
started+=("$result")
for _ in $(seq 200); do
  [ -s "$scratch/result" ] && break
  sleep 0.05
done
run mosquitto_pub -h 127.0.0.1 -p "$port" -t "$command" -m 30
wait "$result" || true
say "its result on $command/result"
sed -n 2p "$scratch/result"

say "the limit in $root/$serial/state once dtud has read the new limit back"
mosquitto_sub -h 127.0.0.1 -p "$port" -t "$root/$serial/state" -W 20 >"$scratch/limit" 2>/dev/null &
started+=("$!")
for _ in $(seq 300); do
  grep -q '"limit":30,' "$scratch/limit" && break
  sleep 0.05
done
tail -n 1 "$scratch/limit" | grep -o '"limit":[0-9]*' || true

say "done; stopping dtud, mosquitto and dtu-sim"
