#!/usr/bin/env bash
# Installs the library from a build folder into a temporary prefix, builds
# examples/ against it as a separate project (through find_package and again
# through pkg-config) and runs the result against dtu-sim.
#   exampleConsumer.sh BUILD_DIR EXAMPLES_DIR DTU_SIM CMAKE NINJA
set -euo pipefail
build_dir=$1 examples_dir=$2 dtu_sim=$3 cmake=$4 ninja=$5

scratch=$(mktemp -d "${TMPDIR:-/tmp}/exampleConsumer.XXXXXX")
# The programs built here run, so they live in the build folder, not in a
# temporary folder that may be mounted noexec.
binaries=$(mktemp -d "$build_dir/exampleConsumer.XXXXXX")
simulator=""
cleanup() {
  if [ -n "$simulator" ]; then kill "$simulator" 2>/dev/null || true; wait "$simulator" 2>/dev/null || true; fi
  rm -rf "$scratch" "$binaries"
}
trap cleanup EXIT
fail() { echo "exampleConsumer: $*" >&2; exit 1; }

prefix=$scratch/prefix
"$cmake" --install "$build_dir" --prefix "$prefix" >/dev/null
for file in include/hoymiles/dtu.h include/hoymiles/outcome.h \
  include/hoymiles/portParameters/portParameters.h include/hoymiles/sunspecParameters/sunspecParameters.h; do
  [ -f "$prefix/$file" ] || fail "$file was not installed"
done
# The library's own headers stay in the source tree, and nothing but the
# hoymiles folder lands in include/.
for file in modbusLine.h plantRefresh.h registerMap.h; do
  [ ! -e "$prefix/include/hoymiles/$file" ] || fail "the internal header $file was installed"
done
[ "$(ls "$prefix/include")" = hoymiles ] || fail "include/ holds more than hoymiles/: $(ls "$prefix/include")"
# Each public header compiles on its own with nothing but the prefix's include folder.
while IFS= read -r header; do
  relative=${header#"$prefix/include/"}
  printf '#include <%s>\nint main() { return 0; }\n' "$relative" >"$scratch/header.cpp"
  c++ -std=c++17 -fsyntax-only -I"$prefix/include" $(pkg-config --cflags libmodbus) "$scratch/header.cpp" \
    || fail "<$relative> does not compile on its own against the installed headers"
done < <(find "$prefix/include" -name '*.h')
config=$(find "$prefix" -name hoymilesConfig.cmake)
[ -n "$config" ] || fail "no hoymilesConfig.cmake under $prefix"
[ -f "$(dirname "$config")/hoymilesConfigVersion.cmake" ] || fail "no version file beside $config"
pc=$(find "$prefix" -name hoymiles.pc)
[ -n "$pc" ] || fail "no hoymiles.pc under $prefix"

# A consumer that finds the package with CMake.
"$cmake" -S "$examples_dir" -B "$binaries/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$scratch/configure.log" 2>&1 \
  || { cat "$scratch/configure.log" >&2; fail "configuring the example against $prefix failed"; }
"$cmake" --build "$binaries/build" >"$scratch/build.log" 2>&1 \
  || { cat "$scratch/build.log" >&2; fail "building the example failed"; }
# It must have used the installed headers, not the source tree.
grep -q -- "-isystem $prefix/include\|-I$prefix/include" "$binaries/build/build.ninja" \
  || fail "the example was not compiled against $prefix/include"

# The version file accepts this release and refuses a later one.
mkdir "$scratch/version-check"
cat >"$scratch/version-check/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
# A language, as every consumer has: with it CMake looks in the
# architecture's own library folder (lib/x86_64-linux-gnu), as on Debian.
project(version_check LANGUAGES CXX)
find_package(hoymiles 1.0 QUIET)
if(hoymiles_FOUND)
  message(FATAL_ERROR "a request for hoymiles 1.0 was accepted")
endif()
find_package(hoymiles 0.1 REQUIRED)
if(NOT TARGET hoymiles::hoymiles)
  message(FATAL_ERROR "no imported target hoymiles::hoymiles")
endif()
CMAKE
"$cmake" -S "$scratch/version-check" -B "$scratch/version-check/build" -G Ninja \
  -DCMAKE_MAKE_PROGRAM="$ninja" -DCMAKE_PREFIX_PATH="$prefix" >"$scratch/version.log" 2>&1 \
  || { cat "$scratch/version.log" >&2; fail "the package's version check is wrong"; }

# A consumer that uses pkg-config alone.
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs hoymiles) \
  || fail "pkg-config cannot read $pc"
# shellcheck disable=SC2086
c++ -std=c++17 -o "$binaries/plant-production-pc" "$examples_dir/plantProduction.cpp" $flags \
  || fail "building the example with pkg-config's flags ($flags) failed"

# Both binaries read a plant.
"$dtu_sim" --time 12:00 >"$scratch/sim.out" 2>"$scratch/sim.err" &
simulator=$!
for _ in $(seq 100); do [ -s "$scratch/sim.out" ] && break; sleep 0.05; done
device=$(head -n 1 "$scratch/sim.out")
[ -n "$device" ] || fail "dtu-sim printed no device path: $(cat "$scratch/sim.err")"
for binary in "$binaries/build/plant-production" "$binaries/plant-production-pc"; do
  out=$("$binary" "$device" 1) || fail "$binary failed"
  for serial in 116190000001 116190000002 106190000003; do
    grep -Eq "^$serial: today [0-9]+ Wh, total [0-9]+ Wh$" <<<"$out" || fail "$binary: no line for $serial in: $out"
  done
  grep -Eq '^plant: today [1-9][0-9]* Wh, total [1-9][0-9]* Wh$' <<<"$out" || fail "$binary: no plant line in: $out"
done

# The limit example writes through the typed setting and reads it back.
out=$("$binaries/build/plant-limit" "$device" 37) || fail "plant-limit failed: $out"
for serial in 116190000001 116190000002 106190000003; do
  grep -Eq "^$serial: limit 37 % written, read back 37 %$" <<<"$out" || fail "plant-limit: no confirmed limit for $serial in: $out"
done
