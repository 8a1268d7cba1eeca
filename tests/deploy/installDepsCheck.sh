#!/usr/bin/env bash
# scripts/install-deps.sh where nothing may be installed (neither root nor
# sudo): one line that names the missing package and the command that
# installs it, and a failure; and nothing to do when all is installed.
#   installDepsCheck.sh INSTALL_DEPS WORK_DIR
# The programs that the script may use are linked into a folder under
# WORK_DIR, which then is the whole PATH: sudo is not among them, and `id`
# there answers as a user who is not root.
set -euo pipefail
install_deps=$1 work_dir=$2

mkdir -p "$work_dir"
work=$(mktemp -d "$work_dir/install-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "installDepsCheck: $*" >&2; exit 1; }
mkdir "$work/bin"
for tool in bash dpkg-query grep env apt-get; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
chmod +x "$work/bin/id"
run() { env -i PATH="$work/bin" bash "$install_deps" "$@"; }

status=0
run dpkg hoymiles-no-such-package hoymiles-no-such-package >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "a missing package without root or sudo: exit status $status, not 1"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "not one line on standard error: $(cat "$work/err")"
grep -q "missing Debian packages hoymiles-no-such-package, and neither root nor sudo" "$work/err" \
  || fail "the line does not say what is missing and why: $(cat "$work/err")"
grep -q "apt-get install hoymiles-no-such-package'" "$work/err" \
  || fail "the line does not say how to install it: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "standard output is not empty: $(cat "$work/out")"

run dpkg bash >"$work/out" 2>"$work/err" || fail "installed packages only: $(cat "$work/err")"
[ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "installed packages only, yet it printed: $(cat "$work/out" "$work/err")"
