#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not yet
# installed. Runs apt-get update only when something must be installed, and
# goes through sudo when not root. Without root or sudo it says, in one line,
# what is missing and how to install it, and fails.
set -euo pipefail

missing=()
for package in "$@"; do
  # A name may come twice from lists that the Makefile adds up.
  [[ " ${missing[*]-} " == *" $package "* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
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

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! "${as_root[@]}" apt-get update -qq || ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "install-deps: apt-get could not install ${missing[*]}; install them by hand and try again" >&2
  exit 1
fi
