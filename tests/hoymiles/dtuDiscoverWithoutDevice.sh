#!/usr/bin/env bash
# dtu-discover on a machine without /dev/ttyUSB0: whatever its arguments, it reports the
# failed open on standard error and exits with 1. Exit 77 (skipped) where the device exists.
set -u
program=$1
[ -e /dev/ttyUSB0 ] && { echo "/dev/ttyUSB0 exists here; skipping"; exit 77; }
failures=0
for arguments in "" "--device /dev/null" "-h extra arguments"; do
  # shellcheck disable=SC2086
  "$program" $arguments >stdout.txt 2>stderr.txt
  status=$?
  if [ "$status" -ne 1 ]; then
    echo "dtu-discover $arguments: exit status $status, expected 1"; failures=1
  fi
  if ! grep -qx "NOT CONNECTED" stderr.txt; then
    echo "dtu-discover $arguments: no NOT CONNECTED line on standard error:"; cat stderr.txt; failures=1
  fi
  if grep -q "NOT CONNECTED" stdout.txt; then
    echo "dtu-discover $arguments: NOT CONNECTED went to standard output"; failures=1
  fi
done
rm -f stdout.txt stderr.txt
exit $failures
