#!/usr/bin/env bash
# Configures the build of the Debian packages (`make package`, and `make
# demo`, which shares it): a release build under /usr without the test
# suites, with the compiler and linker flags of dpkg-buildflags (the
# hardening Debian asks for: fortified functions, stack protector, read-only
# relocations bound at start), for this machine or, with an architecture,
# cross-built with Debian's toolchain for it.
#   scripts/configure-package.sh BUILD_DIR [ARCH]     (ARCH: arm64, armhf, ...)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$1
arch=${2:-$(dpkg --print-architecture)}

cross=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null) || {
    echo "configure-package: $arch is no Debian architecture (try arm64 or armhf)" >&2
    exit 2
  }
  cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/debianCross.cmake" -DHOYMILES_CROSS_TRIPLET="$triplet")
fi

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_HOST_ARCH=$arch
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)

# The build type adds only NDEBUG: the optimisation and debug flags are
# dpkg-buildflags' (the debug symbols go when the package is stripped).
cmake -S . -B "$build_dir" -G Ninja ${cross[@]+"${cross[@]}"} \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_INSTALL_PREFIX=/usr -DHOYMILES_DEB_ARCHITECTURE="$arch" \
  -DHOYMILES_WARNINGS_AS_ERRORS=ON -DHOYMILES_BUILD_TESTS=OFF
