#!/usr/bin/env bash
# Runs every fuzz target at once for a bounded time, each on a working corpus
# in the build folder that starts from the seeds kept in fuzz/corpus/<target>
# (libFuzzer writes new inputs into the first folder only, so the kept seeds
# stay as they are). Prints each target's final figures; exits non-zero when
# a target found a crash, a leak or a hang, whose input is then in
# <build>/fuzz-work/artifacts/.
#
#   fuzz/run.sh BUILD_DIR [SECONDS]
set -uo pipefail

build=$1
seconds=${2:-60}
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$build/fuzz-work
targets=(portValues serialNumber requestFraming dtuReplies mbapFraming)
# The service's targets, when the build has the service (HOYMILES_BUILD_TOOLS).
for target in commandPayload httpCommand httpFrame meterPayload configFile; do
  if [ -x "$build/fuzz/fuzz_$target" ]; then
    targets+=("$target")
  fi
done

mkdir -p "$work/artifacts"
for target in "${targets[@]}"; do
  mkdir -p "$work/corpus/$target"
  (
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
      -artifact_prefix="$work/artifacts/$target-" \
      "$work/corpus/$target" "$source_dir/corpus/$target" >"$work/$target.log" 2>&1
    echo $? >"$work/$target.status"
  ) &
done
wait

failed=0
for target in "${targets[@]}"; do
  status=$(cat "$work/$target.status")
  figures=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$target.log" | tail -1)
  echo "fuzz: $target: ${figures:-no final figures} (exit $status)"
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz: $target failed; the end of its log ($work/$target.log):"
    tail -40 "$work/$target.log"
  fi
done
exit $failed
