#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not yet
# installed. Runs apt-get update only when something must be installed, and
# goes through sudo when not root. Without root or sudo it says, in one line,
# what is missing and how to install it, and fails.
#
# A name with an architecture (libmodbus-dev:arm64) adds that architecture to
# dpkg first, for cross builds.
#
# Some packages start a server when installed and enable it for every boot
# (Debian's prometheus listens on 0.0.0.0:9090, mosquitto on 1883). Nothing
# here asks for such a server: the tests and the demo start their own on
# loopback ports. So no service of a package installed here is started during
# the install (a policy-rc.d that says no, unless the system has its own), and
# every service or socket that the install enabled is disabled again, with a
# line that says how to enable it. Services enabled before are left alone, and
# so are systemd's own units. (INSTALL_DEPS_ROOT, empty but in its own test,
# is where /etc/systemd and /usr/sbin/policy-rc.d lie.)
set -euo pipefail
root_folder=${INSTALL_DEPS_ROOT:-}

missing=()
architectures=()
for package in "$@"; do
  # A name may come twice from lists that the Makefile adds up.
  [[ " ${missing[*]-} " == *" $package "* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
    if [[ $package == *:* ]]; then
      architectures+=("${package##*:}")
    fi
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: missing packages ${missing[*]}, and this is no Debian system (no apt-get): install them with its own package manager" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: missing Debian packages ${missing[*]}, and neither root nor sudo to install them: run as root 'apt-get install ${missing[*]}', then again" >&2
  exit 1
fi

for architecture in ${architectures[@]+"${architectures[@]}"}; do
  if [ "$architecture" != "$(dpkg --print-architecture)" ] &&
    ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
    echo "install-deps: adding the architecture $architecture to dpkg, for its libraries"
    "${as_root[@]}" dpkg --add-architecture "$architecture"
  fi
done

# The units enabled now, as the links that enabling makes.
enabled_units() {
  find "$root_folder/etc/systemd/system" -mindepth 2 -maxdepth 2 \( -path '*.wants/*' -o -path '*.requires/*' \) \
    \( -name '*.service' -o -name '*.socket' \) -printf '%f\n' 2>/dev/null | sort -u
}
before=$(enabled_units)

policy=$root_folder/usr/sbin/policy-rc.d
own_policy=false
if [ ! -e "$policy" ]; then
  "${as_root[@]}" sh -c "printf '#!/bin/sh\n# install-deps: no service starts while it installs packages\nexit 101\n' > $policy && chmod 755 $policy"
  own_policy=true
fi
remove_policy() {
  if $own_policy; then
    "${as_root[@]}" rm -f "$policy"
  fi
}
trap remove_policy EXIT

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! "${as_root[@]}" apt-get update -qq || ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "install-deps: apt-get could not install ${missing[*]}; install them by hand and try again" >&2
  exit 1
fi

# What the install enabled; a template's instance (getty@tty1) is known to
# dpkg by its template's file.
for unit in $(comm -13 <(printf '%s\n' "$before") <(enabled_units)); do
  template=$(sed -E 's/@[^.]+\./@./' <<<"$unit")
  owner=$(dpkg-query -S "/lib/systemd/system/$template" "/usr/lib/systemd/system/$template" 2>/dev/null |
    head -n 1 | cut -d: -f1 || true)
  case "$owner" in
    systemd | systemd-*) continue ;;
  esac
  if command -v systemctl >/dev/null 2>&1; then
    "${as_root[@]}" systemctl disable --quiet "$unit" 2>/dev/null || true
  else
    # Without systemd (a root being prepared for a container, say), the
    # links that the package's script made are all there is to enabling.
    "${as_root[@]}" find "$root_folder/etc/systemd/system" -mindepth 2 -maxdepth 2 -type l -name "$unit" \
      \( -path '*.wants/*' -o -path '*.requires/*' \) -delete
  fi
  if [ -d /run/systemd/system ]; then
    "${as_root[@]}" systemctl stop --quiet "$unit" 2>/dev/null || true
  fi
  if enabled_units | grep -qx "$unit"; then
    echo "install-deps: warning: ${owner:-a package} enabled $unit, and it could not be disabled: disable it with 'systemctl disable --now $unit' unless you want it" >&2
  else
    echo "install-deps: ${owner:-a package} enabled $unit, which nothing here needs; disabled it again (enable it with 'systemctl enable --now $unit' if you want it)"
  fi
done
