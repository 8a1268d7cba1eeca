#!/usr/bin/env bash
# `make install`: installs the package that `make package` built, with
# apt-get, which also brings its dependencies; as root, or through sudo.
#   scripts/install-package.sh PACKAGE_DIR
set -euo pipefail
package_dir=$1
packages=("$package_dir"/hoymiles-dtu_*.deb)
if [ ! -f "${packages[0]}" ]; then
  echo "install-package: no hoymiles-dtu_*.deb in $package_dir: build it first (make package)" >&2
  exit 1
fi
# apt-get takes a file only as a path; a bare name would be a package's.
package=$(realpath "${packages[-1]}")
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-package: installing needs root: run as root 'apt-get install $package'" >&2
  exit 1
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "$package"
echo "Installed: $(command -v dtuctl dtud dtu-sim dtu-discover | tr '\n' ' ')"
