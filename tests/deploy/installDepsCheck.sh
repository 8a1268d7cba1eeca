#!/usr/bin/env bash
# scripts/install-deps.sh where nothing may be installed (neither root nor
# sudo): one line that names the missing package and the command that
# installs it, and a failure; nothing to do when all is installed; and as
# root, no server left enabled that the install enabled.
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

# As root, an install that enables a server (as Debian's mosquitto and
# prometheus do): no service may start while it installs (a policy-rc.d
# that says no is there, and gone after), the server is disabled again and
# said so, and a service enabled before stays enabled. The system's folders
# are a scratch root's, through INSTALL_DEPS_ROOT.
fake=$work/root
wants=$fake/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants" "$fake/usr/sbin" "$work/bin-root"
ln -s /lib/systemd/system/old.service "$wants/old.service"
for tool in bash grep env find sort comm sed head cut sh chmod rm cat ln; do
  ln -s "$(command -v "$tool")" "$work/bin-root/$tool"
done
printf '#!/bin/sh\necho 0\n' >"$work/bin-root/id"
# Nothing is installed; the unit files belong to the package "fakeserver".
printf '#!/bin/sh\n[ "$1" = -S ] && echo "fakeserver: $2" && exit 0\nexit 1\n' >"$work/bin-root/dpkg-query"
cat >"$work/bin-root/apt-get" <<APT
#!/bin/sh
[ "\$1" = update ] && exit 0
"$fake/usr/sbin/policy-rc.d" fakeserver.service start
echo "policy-rc.d said \$?" >"$work/policy"
ln -s /lib/systemd/system/fakeserver.service "$wants/fakeserver.service"
exit 0
APT
chmod +x "$work/bin-root/"*
env -i PATH="$work/bin-root" INSTALL_DEPS_ROOT="$fake" bash "$install_deps" fakeserver \
  >"$work/out" 2>"$work/err" || fail "an install as root failed: $(cat "$work/err")"
[ "$(cat "$work/policy" 2>/dev/null)" = "policy-rc.d said 101" ] \
  || fail "services could start during the install: $(cat "$work/policy" 2>/dev/null)"
[ ! -e "$fake/usr/sbin/policy-rc.d" ] || fail "the policy-rc.d of the install is left behind"
[ ! -e "$wants/fakeserver.service" ] || fail "the service the install enabled is still enabled"
[ -L "$wants/old.service" ] || fail "a service enabled before the install was disabled"
grep -q "install-deps: fakeserver enabled fakeserver.service, which nothing here needs; disabled it again (enable it with 'systemctl enable --now fakeserver.service' if you want it)" "$work/out" \
  || fail "the disabling is not said: $(cat "$work/out" "$work/err")"
