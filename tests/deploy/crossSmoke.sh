#!/usr/bin/env bash
# The package cross-built for another architecture as `make package
# ARCH=arm64` builds it (Debian's cross toolchain, that architecture's
# multiarch libraries), then run under qemu-user as a Raspberry Pi would run
# it: its dtu-sim serves a simulated DTU on a pseudo-terminal, its dtuctl
# lists that plant as JSON, and its dtud checks a configuration that names
# that line, good and bad.
#   crossSmoke.sh SOURCE_DIR BUILD_DIR ARCH QEMU WORK_DIR
# The build folder is kept, so that a second run only packages again. The
# programs' libraries are the architecture's own, installed beside this
# machine's; qemu finds the architecture's loader under /.
set -euo pipefail
source_dir=$1 build_dir=$2 arch=$3 qemu=$4 work_dir=$5
# The build's logs go in the scratch folder, not beside the build folder,
# which may be the source tree's top.
mkdir -p "$work_dir"
logs=$work_dir/cross-$arch

"$source_dir/scripts/configure-package.sh" "$build_dir" "$arch" >"$logs.configure.log" 2>&1 \
  || { cat "$logs.configure.log" >&2; echo "crossSmoke: configuring the $arch build failed" >&2; exit 1; }
cmake --build "$build_dir" >"$logs.build.log" 2>&1 \
  || { tail -n 30 "$logs.build.log" >&2; echo "crossSmoke: the $arch build failed" >&2; exit 1; }
(cd "$build_dir" && cpack -G DEB) >"$logs.cpack.log" 2>&1 \
  || { tail -n 30 "$logs.cpack.log" >&2; echo "crossSmoke: packaging the $arch build failed" >&2; exit 1; }
packages=("$build_dir"/hoymiles-dtu_*_"$arch".deb)
package=${packages[0]}
[ -f "$package" ] || { echo "crossSmoke: no hoymiles-dtu_*_$arch.deb in $build_dir" >&2; exit 1; }

mkdir -p "$work_dir"
work=$(mktemp -d "$work_dir/cross.XXXXXX")
simulator=""
cleanup() {
  if [ -n "$simulator" ]; then
    kill "$simulator" 2>/dev/null || true
    wait "$simulator" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "crossSmoke: $*" >&2; exit 1; }

root=$work/root
dpkg-deb -x "$package" "$root"
bin=$root/usr/bin
for program in dtuctl dtu-sim dtu-discover dtud; do
  header=$(readelf -h "$bin/$program")
  grep -q "Machine:.*AArch64\|Machine:.*ARM" <<<"$header" || fail "$program is not built for the package's architecture: $(grep Machine <<<"$header")"
done
run() { "$qemu" -L / "$@"; }

version=$(dpkg-deb --field "$package" Version)
[ "$(run "$bin/dtud" --version)" = "dtud $version" ] || fail "dtud --version under qemu: $(run "$bin/dtud" --version 2>&1)"

# The simulator says its terminal on its first line once it serves. Started
# as qemu itself, not through run(), so that $! is the process to stop.
"$qemu" -L / "$bin/dtu-sim" --link "$work/dtu" --time 12:00 >"$work/sim.out" 2>"$work/sim.err" &
simulator=$!
# Emulated, its start takes longer than native, more so on a busy machine:
# waited for by what it prints, not by a time.
for _ in $(seq 600); do
  [ -s "$work/sim.out" ] && [ -e "$work/dtu" ] && break
  kill -0 "$simulator" 2>/dev/null || fail "dtu-sim ended: $(cat "$work/sim.err")"
  sleep 0.1
done
[ -e "$work/dtu" ] || fail "dtu-sim made no link in a minute: $(cat "$work/sim.err")"

# Both emulated: a generous reply time-out, as for a slow line.
export XDG_CACHE_HOME=$work/cache
run "$bin/dtuctl" --device "$work/dtu" --timeout 3 list --json >"$work/plant.json" 2>"$work/dtuctl.err" \
  || fail "dtuctl list --json under qemu: $(cat "$work/dtuctl.err")"
/usr/bin/python3 - "$work/plant.json" <<'EOF' || fail "the listing of the emulated dtuctl: $(cat "$work/plant.json")"
import json, sys
plant = json.load(open(sys.argv[1]))
serials = sorted(m["serialNumber"] for m in plant["microinverters"])
assert serials == ["106190000003", "116190000001", "116190000002"], serials
for microinverter in plant["microinverters"]:
    assert microinverter["dataAge"] == 0, microinverter
    for port in microinverter["ports"]:
        # Noon on the simulated plant: every port produces.
        assert isinstance(port["pvPower"], (int, float)) and port["pvPower"] > 0, port
assert plant["totals"]["pvPower"] > 0, plant["totals"]
EOF

cat >"$work/good.toml" <<EOF
id = "pi"
device = "$work/dtu"
[mqtt]
host = "127.0.0.1"
[http]
enabled = true
EOF
run "$bin/dtud" --check-config "$work/good.toml" >"$work/check.out" 2>&1 \
  || fail "dtud --check-config under qemu refused a good file: $(cat "$work/check.out")"
grep -q "no problem found" "$work/check.out" || fail "dtud --check-config said: $(cat "$work/check.out")"
printf 'id = "pi"\ndevice = "%s"\n[mqtt]\nport = 99999\n' "$work/dtu" >"$work/bad.toml"
status=0
run "$bin/dtud" --check-config "$work/bad.toml" >"$work/check.out" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "dtud --check-config under qemu: exit status $status for a bad port, not 2"
grep -q "bad.toml:4: mqtt.port" "$work/check.out" || fail "dtud --check-config did not name the line and key: $(cat "$work/check.out")"

# The emulated simulator stops on SIGTERM and leaves no process behind.
kill "$simulator"
wait "$simulator" || true
simulator=""
[ ! -e "$work/dtu" ] || fail "the emulated dtu-sim did not remove its link when stopped"
