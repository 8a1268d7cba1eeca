#!/usr/bin/env bash
# The package's maintainer scripts as dpkg runs them on a machine where
# systemd runs: a fresh install only reloads systemd, an upgrade restarts
# the dtud@ instances that run, a removal stops them, and a purge removes
# what they kept. Run in a mount namespace of its own (unshare -m), where a
# /run of its own says that systemd runs, and systemctl and
# deb-systemd-invoke only note how they were called.
#   maintainerScriptsCheck.sh SCRIPTS_DIR WORK_DIR
set -euo pipefail
scripts=$1 work_dir=$2

mkdir -p "$work_dir"
work=$(mktemp -d "$work_dir/maintainer.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "maintainerScriptsCheck: $*" >&2; exit 1; }

mount -t tmpfs none /run
mkdir -p /run/systemd/system
mkdir "$work/bin"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
export PATH="$work/bin:$PATH"
calls() { cat "$work/calls" 2>/dev/null; rm -f "$work/calls"; }

sh "$scripts/postinst" configure ""
[ "$(calls)" = "systemctl --system daemon-reload" ] || fail "a fresh install does more than reload systemd"
sh "$scripts/postinst" configure 0.0.9
[ "$(calls)" = "systemctl --system daemon-reload
deb-systemd-invoke try-restart dtud@*.service" ] || fail "an upgrade does not restart the running instances"
sh "$scripts/prerm" upgrade 0.1.1
[ -z "$(calls)" ] || fail "an upgrade stops the instances before the new program is there"
sh "$scripts/prerm" remove
[ "$(calls)" = "deb-systemd-invoke stop dtud@*.service" ] || fail "a removal does not stop the instances"

# A purge removes the instances' history, and nothing beside it.
root=$work/root
mkdir -p "$root/var/lib/private/dtud/site" "$root/var/lib/other"
ln -s private/dtud "$root/var/lib/dtud"
touch "$root/var/lib/private/dtud/site/history.sqlite" "$root/var/lib/other/keep"
DPKG_ROOT=$root sh "$scripts/postrm" remove
[ -e "$root/var/lib/private/dtud/site/history.sqlite" ] || fail "a removal without purge lost the history"
DPKG_ROOT=$root sh "$scripts/postrm" purge
[ ! -e "$root/var/lib/private/dtud" ] && [ ! -L "$root/var/lib/dtud" ] || fail "a purge left the history behind"
[ -e "$root/var/lib/other/keep" ] || fail "a purge removed what is not dtud's"
