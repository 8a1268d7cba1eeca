#!/usr/bin/env bash
# scripts/demo.sh on this build: it shows the limit in the second listing,
# and, when dtud is built, what dtud publishes and the result of an MQTT
# command; it leaves no process behind, also when it is stopped half-way;
# and it tells a program that cannot be run from a missing one.
#   demoScript.sh DEMO_SCRIPT BUILD_DIR WORK_DIR
# The stand-in programs go to a folder under WORK_DIR, since TMPDIR may be
# mounted noexec.
set -euo pipefail
demo=$1 build_dir=$(cd "$2" && pwd) work_dir=$3

scratch=$(mktemp -d)
mkdir -p "$work_dir"
work=$(mktemp -d "$work_dir/demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch" "$work"
}
trap cleanup EXIT
fail() { echo "demoScript: $*" >&2; exit 1; }
pid_of() { sed -n "s/^== $1 (pid \([0-9]*\)).*/\1/p" "$2"; }
with_dtud=true
[ -e "$build_dir/tools/dtud/dtud" ] || fail "$build_dir/tools/dtud/dtud is not built"

# A build folder whose programs are links to this build's, some of which a
# test then replaces.
fake_build() {
  local fake=$work/$1
  mkdir -p "$fake/tools/dtu-sim" "$fake/tools/dtuctl" "$fake/tools/dtud"
  ln -s "$build_dir/tools/dtu-sim/dtu-sim" "$fake/tools/dtu-sim/dtu-sim"
  ln -s "$build_dir/tools/dtuctl/dtuctl" "$fake/tools/dtuctl/dtuctl"
  if $with_dtud; then ln -s "$build_dir/tools/dtud/dtud" "$fake/tools/dtud/dtud"; fi
  echo "$fake"
}
# A program that writes its pid to FILE and never ends: a wedged step.
hanging_program() {
  printf '#!/bin/sh\necho $$ >%s\nexec sleep 60\n' "$2" >"$1"
  chmod +x "$1"
}

# A whole run.
bash "$demo" "$build_dir" >"$scratch/out" 2>"$scratch/err" || fail "demo failed: $(cat "$scratch/err")"
out=$(cat "$scratch/out")
grep -q "TodayProduction: [0-9]*Wh" <<<"$out" || fail "no production in the first listing: $out"
limited=$(sed -n '/limit 50 --serial/,/^== dtud\|^== mosquitto/p' <<<"$out")
grep -qx "116190000001: limitActivePower 50 %" <<<"$limited" || fail "the limit command does not say what it wrote: $out"
grep -qx "  LimitActivePower: 50%" <<<"$limited" || fail "the second listing does not show the limit: $out"
[ "$(grep -c "LimitActivePower: 50%" <<<"$out")" -eq 1 ] || fail "the limit shows more than once: $out"
started=("$(pid_of dtu-sim "$scratch/out")")
[ -n "${started[0]}" ] || fail "the demo did not say which dtu-sim it started: $out"
if $with_dtud; then
  serial=$(sed -n 's/^  Microinverter: //p' <<<"$out" | head -n 1)
  for line in "dtu/demo/status online" "dtu/demo/link up" "dtu/demo/$serial/available online"; do
    grep -qx "$line" <<<"$out" || fail "'$line' is not in what the demo shows dtud publishing: $out"
  done
  grep -Eq "^dtu/demo/$serial/state \{.*\"limit\":50," <<<"$out" \
    || fail "the microinverter's state with its limit of 50 is not in what the demo shows: $out"
  grep -Eqx "dtu/demo/plant/power [0-9]+(\.[0-9]+)?" <<<"$out" || fail "no plant power in: $out"
  result=$(sed -n '/^== its result/{n;p}' <<<"$out")
  [[ "$result" == *'"ok"'* && "$result" == *'30'* ]] \
    || fail "the command's result is not ok: '$result' in $out"
  grep -qx '"limit":30' <<<"$out" || fail "the new limit was not read back: $out"
  started+=("$(pid_of mosquitto "$scratch/out")" "$(pid_of dtud "$scratch/out")")
  [ -n "${started[1]}" ] && [ -n "${started[2]}" ] || fail "the demo did not name its broker and dtud: $out"
fi
for pid in "${started[@]}"; do
  ! kill -0 "$pid" 2>/dev/null || fail "process $pid is still running after the demo"
done

# Stopped while a step hangs, once at the first step (a dtuctl that never
# ends stands in for a wedged serial line) and, with dtud, once when the
# broker and dtud run (a mosquitto_pub that never ends).
stop_while_hanging() {
  local name=$1 fake=$2 path=$3
  local output=$scratch/$name.out hanging=$scratch/$name.hanging
  PATH=$path bash "$demo" "$fake" >"$output" 2>&1 &
  local demo_pid=$!
  pids+=("$demo_pid")
  for _ in $(seq 400); do [ -s "$hanging" ] && break; sleep 0.05; done
  [ -s "$hanging" ] || fail "$name: the demo never reached the hanging step: $(cat "$output")"
  local processes=("$(cat "$hanging")")
  for program in dtu-sim mosquitto dtud; do
    processes+=($(pid_of "$program" "$output"))
  done
  pids+=("${processes[@]}")
  kill -TERM "$demo_pid"
  local status=0
  wait "$demo_pid" || status=$?
  [ "$status" -eq 143 ] || fail "$name: the stopped demo exited with $status, not 143"
  for pid in "${processes[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    ! kill -0 "$pid" 2>/dev/null || fail "$name: process $pid outlived the stopped demo: $(cat "$output")"
  done
  stopped=${#processes[@]}
}

fake=$(fake_build first-step)
rm "$fake/tools/dtuctl/dtuctl"
hanging_program "$fake/tools/dtuctl/dtuctl" "$scratch/first-step.hanging"
stop_while_hanging first-step "$fake" "$PATH"

if $with_dtud; then
  fake=$(fake_build command)
  mkdir -p "$work/bin"
  hanging_program "$work/bin/mosquitto_pub" "$scratch/command.hanging"
  # The stand-in is called only for the command; the broker's readiness is
  # read from its log.
  stop_while_hanging command "$fake" "$work/bin:$PATH"
  [ "$stopped" -eq 4 ] || fail "the demo stopped at the command without a broker and dtud running"
fi

# A program that is there but may not be run is named as such.
fake=$(fake_build not-runnable)
rm "$fake/tools/dtuctl/dtuctl"
cp "$build_dir/tools/dtuctl/dtuctl" "$fake/tools/dtuctl/dtuctl"
chmod -x "$fake/tools/dtuctl/dtuctl"
status=0
bash "$demo" "$fake" >"$scratch/not-runnable.out" 2>"$scratch/not-runnable.err" || status=$?
[ "$status" -eq 1 ] || fail "a dtuctl without the execute bit: exit status $status, not 1"
grep -q "dtuctl exists but cannot be run" "$scratch/not-runnable.err" \
  || fail "a dtuctl without the execute bit is not reported as such: $(cat "$scratch/not-runnable.err")"
rm "$fake/tools/dtuctl/dtuctl"
status=0
bash "$demo" "$fake" >"$scratch/missing.out" 2>"$scratch/missing.err" || status=$?
[ "$status" -eq 1 ] || fail "a missing dtuctl: exit status $status, not 1"
grep -q "dtuctl is missing: build first" "$scratch/missing.err" \
  || fail "a missing dtuctl is not reported as missing: $(cat "$scratch/missing.err")"
