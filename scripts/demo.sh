#!/usr/bin/env bash
# The README's first command (`make demo`): a simulated DTU with its default
# plant, listed by dtuctl, then a 50 % limit on one microinverter, listed
# again so the change shows. Stops the simulator on any exit, also when
# interrupted, so no process is left behind.
#   scripts/demo.sh [BUILD_DIR]      (default: build)
set -euo pipefail

build_dir=${1:-build}
dtu_sim=$build_dir/tools/dtu-sim/dtu-sim
dtuctl=$build_dir/tools/dtuctl/dtuctl
for binary in "$dtu_sim" "$dtuctl"; do
  if [ ! -x "$binary" ]; then
    echo "demo: $binary is missing: build first (make build)" >&2
    exit 1
  fi
done

scratch=$(mktemp -d)
# dtuctl keeps the simulated plant in a cache of the demo's own, gone with it.
export XDG_CACHE_HOME="$scratch/cache"
simulator=""
step=""
stop() {
  # Each step runs in the background and is waited for, so a signal is
  # handled at once rather than after the step ends.
  if [ -n "$step" ]; then
    kill "$step" 2>/dev/null || true
  fi
  if [ -n "$simulator" ]; then
    kill "$simulator" 2>/dev/null || true
    wait "$simulator" 2>/dev/null || true
  fi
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

say "done; stopping dtu-sim"
