#!/usr/bin/env bash
# scripts/demo.sh on this build: it shows the limit in the second listing
# and leaves no process behind, also when it is stopped half-way.
#   demoScript.sh DEMO_SCRIPT BUILD_DIR
set -euo pipefail
demo=$1 build_dir=$2

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "demoScript: $*" >&2; exit 1; }
simulator_pid() { sed -n 's/^== dtu-sim (pid \([0-9]*\)).*/\1/p' "$1"; }

# A whole run.
bash "$demo" "$build_dir" >"$scratch/out" 2>"$scratch/err" || fail "demo failed: $(cat "$scratch/err")"
out=$(cat "$scratch/out")
grep -q "TodayProduction: [0-9]*Wh" <<<"$out" || fail "no production in the first listing: $out"
limited=$(sed -n '/limit 50 --serial/,$p' <<<"$out")
grep -q "limitActivePower: 50%" <<<"$limited" || fail "the second listing does not show the limit: $out"
[ "$(grep -c "limitActivePower: 50%" <<<"$out")" -eq 1 ] || fail "the limit shows on more than one port: $out"
pid=$(simulator_pid "$scratch/out")
[ -n "$pid" ] || fail "the demo did not say which dtu-sim it started: $out"
! kill -0 "$pid" 2>/dev/null || fail "dtu-sim $pid is still running after the demo"

# Stopped while a step hangs: a dtuctl that never ends stands in for a
# wedged serial line.
fake=$scratch/build
mkdir -p "$fake/tools/dtu-sim" "$fake/tools/dtuctl"
ln -s "$(cd "$build_dir" && pwd)/tools/dtu-sim/dtu-sim" "$fake/tools/dtu-sim/dtu-sim"
printf '#!/bin/sh\necho $$ >%s/hanging\nexec sleep 60\n' "$scratch" >"$fake/tools/dtuctl/dtuctl"
chmod +x "$fake/tools/dtuctl/dtuctl"
bash "$demo" "$fake" >"$scratch/out2" 2>&1 &
demo_pid=$!
pids+=("$demo_pid")
for _ in $(seq 200); do [ -s "$scratch/hanging" ] && break; sleep 0.05; done
[ -s "$scratch/hanging" ] || fail "the demo never reached its first step: $(cat "$scratch/out2")"
pid=$(simulator_pid "$scratch/out2")
hanging=$(cat "$scratch/hanging")
pids+=("$pid" "$hanging")
kill -TERM "$demo_pid"
status=0
wait "$demo_pid" || status=$?
[ "$status" -eq 143 ] || fail "the stopped demo exited with $status, not 143"
sleep 0.2
! kill -0 "$pid" 2>/dev/null || fail "dtu-sim $pid outlived the stopped demo"
! kill -0 "$hanging" 2>/dev/null || fail "the hanging step $hanging outlived the stopped demo"
