#!/usr/bin/env bash
# Configures the build that `make test` runs: every suite, warnings as
# errors, and the hardening flags of dpkg-buildflags that the package's
# build has too (fortified functions, stack protector, read-only relocations
# bound at start), so that the programs under test are built as shipped and
# the package's checks hold on this build's package as well. Without
# dpkg-buildflags (no dpkg-dev), the build goes on without them.
#   scripts/configure-test-build.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$1

flags=()
if command -v dpkg-buildflags >/dev/null 2>&1; then
  # Source paths stay as they are, for the debugger.
  export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath"
  ldflags=$(dpkg-buildflags --get LDFLAGS)
  flags=(-DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags")
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOYMILES_WARNINGS_AS_ERRORS=ON \
  ${flags[@]+"${flags[@]}"}
