#!/bin/sh
# Every scenario of the plant-control benchmark through dtud, side by side:
#   bench/controlLoop/run.sh BUILD_DIR RESULTS_DIR [STEADY_MINUTES]
# Each scenario is dtu-sim, a private mosquitto and dtud of its own, so they
# run at the same time; the steady-load one sets the length (an hour by
# default). The figures go to RESULTS_DIR/control-*.json and a summary to
# standard output; the processes' files stay in a folder under
# ${TMPDIR:-/tmp}, named at the end.
set -u

if [ $# -lt 2 ]; then
    echo "usage: $0 BUILD_DIR RESULTS_DIR [STEADY_MINUTES]" >&2
    exit 2
fi
build=$1
results=$2
minutes=${3:-60}
bench=$(dirname "$0")/controlLoopBench.py
dtud=$build/tools/dtud/dtud
sim=$build/tools/dtu-sim/dtu-sim
for program in "$dtud" "$sim"; do
    if [ ! -x "$program" ]; then
        echo "run.sh: $program is missing; build dtud and dtu-sim first (make bench-control does)" >&2
        exit 2
    fi
done
mkdir -p "$results" || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/control-bench.XXXXXX") || exit 1

pids=""
stop() {
    for pid in $pids; do
        kill -TERM "$pid" 2>/dev/null
    done
    wait
    exit 1
}
trap stop INT TERM

run() {
    name=$1
    shift
    /usr/bin/python3 "$bench" "$@" --dtud "$dtud" --dtu-sim "$sim" --work "$work" \
        --out "$results/control-$name.json" >"$work/$name.out" 2>&1 &
    pids="$pids $!"
}

run steady-adaptive steady --mode adaptive --minutes "$minutes"
run steady-strict steady --mode strict --minutes "$minutes"
run swing-adaptive swing --mode adaptive --minutes "$minutes" --noise 50
run swing-strict swing --mode strict --minutes "$minutes" --noise 50
run silent-meter silent-meter --mode adaptive
run load-drop-adaptive load-drop --mode adaptive
run load-drop-strict load-drop --mode strict
run cap-day-strict cap-day --mode strict
run cap-day-adaptive cap-day --mode adaptive

# A target missed is a figure (status 3 from a scenario); only a scenario
# that could not run fails the whole.
status=0
for pid in $pids; do
    wait "$pid"
    rc=$?
    if [ $rc -ne 0 ] && [ $rc -ne 3 ]; then
        status=1
    fi
done
trap - INT TERM

for file in "$work"/*.out; do
    if ! grep -q '"scenario"' "$file"; then
        echo "run.sh: $(basename "$file" .out) did not run: $(tail -n 1 "$file")" >&2
    fi
done
for file in "$results"/control-*.json; do
    /usr/bin/python3 - "$file" <<'EOF'
import json
import sys

figures = json.load(open(sys.argv[1]))
keys = {
    "steady": ["most_per_hour", "hours_measured"],
    "swing": ["most_per_hour", "most_export_w", "hours_measured"],
    "silent-meter": ["worst_seconds_to_fallback", "bound_s"],
    "load-drop": ["worst_intervals_to_export_under_5pct"],
    "cap-day": ["highest_w", "longest_above_after_start_s", "interval_s"],
}[figures["scenario"]]
shown = ", ".join(f"{key} {figures[key]}" for key in keys)
verdict = "met" if figures.get("target_met") else "NOT met"
target = figures.get("target", "")
print(f"{figures['scenario']:13} {figures['mode']:8} {shown}; target: {target}: {verdict}")
print(f"{'':13} command: controlLoopBench.py {figures['command']}")
EOF
done
echo "the processes' files: $work"
exit $status
