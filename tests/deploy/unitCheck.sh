#!/usr/bin/env bash
# dtud's systemd unit as systemd reads it: `systemd-analyze verify` on the
# template and on an instance, with the built dtud as its program and the
# built man page as its documentation, and `systemd-analyze security` under
# an exposure threshold, so that a setting that weakens the sandbox fails.
#   unitCheck.sh UNIT_TEMPLATE DTUD MAN_PAGE_GZ
set -euo pipefail
template=$1 dtud=$2 man_page=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "unitCheck: $*" >&2; exit 1; }

# The installed unit names the installed program; this copy names the built one.
grep -q '^ExecStart=@DTUD_PATH@ ' "$template" || fail "$template does not start @DTUD_PATH@"
mkdir -p "$scratch/units" "$scratch/man/man8"
sed "s|@DTUD_PATH@|$dtud|" "$template" >"$scratch/units/dtud@.service"
cp "$man_page" "$scratch/man/man8/"

cd "$scratch/units"
for unit in dtud@.service dtud@site.service; do
  if ! MANPATH=$scratch/man systemd-analyze verify "./$unit" >"$scratch/verify.log" 2>&1; then
    fail "systemd-analyze verify $unit failed: $(cat "$scratch/verify.log")"
  fi
  [ ! -s "$scratch/verify.log" ] || fail "systemd-analyze verify $unit warned: $(cat "$scratch/verify.log")"
done

# 1.5 when written; the README records the figure.
threshold=20
if ! systemd-analyze security --offline=yes --threshold=$threshold ./dtud@site.service \
  >"$scratch/security.log" 2>&1; then
  fail "the unit's exposure is above $((threshold / 10)).$((threshold % 10)): $(tail -n 1 "$scratch/security.log")"
fi
tail -n 1 "$scratch/security.log"
