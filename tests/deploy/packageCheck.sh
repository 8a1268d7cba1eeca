#!/usr/bin/env bash
# `make package` on this build: CPack's two Debian packages, read with
# dpkg-deb (their control fields and their files), checked by lintian
# (Debian's package checker: no error, no warning) and unpacked into a
# scratch root, where the unit names the installed dtud, every program has
# its man page, the man pages render without a warning, the copyright file
# is MIT, the programs still run after stripping and carry the hardening of
# Debian's build flags, and the library lies in the multiarch folder.
#   packageCheck.sh CPACK BUILD_DIR LICENSE WORK_DIR VERSION MULTIARCH HARDENED
# HARDENED (ON or OFF) tells whether the build has dpkg-buildflags' flags
# (`make test` configures it so; a sanitized build has not).
# The scratch root goes to a folder under WORK_DIR, since its programs are
# run and TMPDIR may be mounted noexec.
set -euo pipefail
cpack=$1 build_dir=$2 license=$3 work_dir=$4 version=$5 multiarch=$6 hardened=$7

scratch=$(mktemp -d)
mkdir -p "$work_dir"
work=$(mktemp -d "$work_dir/package.XXXXXX")
trap 'rm -rf "$scratch" "$work"' EXIT
fail() { echo "packageCheck: $*" >&2; exit 1; }

"$cpack" --config "$build_dir/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 \
  || fail "cpack failed: $(tail -n 5 "$scratch/cpack.log")"
architecture=$(dpkg --print-architecture)
package=$scratch/hoymiles-dtu_${version}_$architecture.deb
dev_package=$scratch/libhoymiles-dev_${version}_$architecture.deb
[ "$(cd "$scratch" && ls -- *.deb | sort | tr '\n' ' ')" = "$(basename "$package") $(basename "$dev_package") " ] \
  || fail "the packages are not hoymiles-dtu and libhoymiles-dev: $(ls "$scratch")"

# Debian's checker, at its default level: nothing it counts as an error or
# a warning (a few seconds).
if ! lintian --fail-on error,warning "$package" "$dev_package" >"$scratch/lintian" 2>&1; then
  fail "lintian: $(grep -v 'running with root privileges' "$scratch/lintian")"
fi

field() { dpkg-deb --field "$package" "$1"; }
[ "$(field Package)" = hoymiles-dtu ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer field"
depends=$(field Depends)
for library in libmodbus5 libstdc++6; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
dpkg-deb --info "$package" >"$scratch/info"
for script in postinst prerm postrm; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " "$scratch/info" \
    || fail "no executable $script in the control archive: $(cat "$scratch/info")"
done
# An upgrade restarts the instances that run, with the new program.
postinst=$scratch/control/postinst
dpkg-deb --ctrl-tarfile "$package" | tar -x -C "$scratch" --one-top-level=control ./postinst
grep -q "deb-systemd-invoke try-restart 'dtud@\*.service'" "$postinst" \
  || fail "postinst does not restart the running instances: $(cat "$postinst")"
dev_field() { dpkg-deb --field "$dev_package" "$1"; }
[ "$(dev_field Section)" = libdevel ] || fail "libhoymiles-dev's Section: $(dev_field Section)"
grep -q "libmodbus-dev" <<<"$(dev_field Depends)" || fail "libhoymiles-dev does not depend on libmodbus-dev"

# Every file belongs to root and lies under /usr or /etc; no secret ships.
for deb in "$package" "$dev_package"; do
  dpkg-deb --contents "$deb" >"$scratch/contents"
  awk '$2 != "root/root" { print }' "$scratch/contents" | grep . && fail "files not owned by root/root"
  awk '{ print $6 }' "$scratch/contents" | grep -Ev '^\./(usr/|etc/|$)' && fail "files outside /usr and /etc"
  awk '{ print $6 }' "$scratch/contents" | grep -Ei 'password|token|\.key$|credstore' && fail "a secret in the package"
done
# The programs' package holds no development file, and the other nothing else.
dpkg-deb --contents "$package" | awk '{ print $6 }' | grep -E '^\./usr/(include|lib/.*\.(a|pc)$|lib/.*cmake)' \
  && fail "development files in hoymiles-dtu"
dpkg-deb --contents "$dev_package" | awk '{ print $6 }' | grep -E '^\./(usr/bin|etc|usr/lib/systemd)' \
  && fail "programs or the service in libhoymiles-dev"

root=$work/root
dpkg-deb -x "$package" "$root"
dpkg-deb -x "$dev_package" "$root"
expected=(usr/bin/dtuctl usr/bin/dtu-sim usr/bin/dtu-discover
  "usr/lib/$multiarch/libhoymiles.a" usr/include/hoymiles/dtu.h "usr/lib/$multiarch/pkgconfig/hoymiles.pc"
  "usr/lib/$multiarch/cmake/hoymiles/hoymilesConfig.cmake")
for doc in hoymiles-dtu libhoymiles-dev; do
  expected+=("usr/share/doc/$doc/copyright" "usr/share/doc/$doc/changelog.gz")
done
expected+=(usr/bin/dtud usr/lib/systemd/system/dtud@.service
  usr/share/doc/hoymiles-dtu/examples/dtud.example.toml usr/share/doc/hoymiles-dtu/README.md.gz
  usr/share/doc/hoymiles-dtu/dtud.md.gz)
for file in "${expected[@]}"; do
  [ -f "$root/$file" ] || fail "$file is not in the packages"
done
zcat "$root/usr/share/doc/hoymiles-dtu/changelog.gz" | head -n 1 | grep -q "^hoymiles-dtu ($version) " \
  || fail "the changelog's first entry is not of version $version"

# Debian's hardening: fortified functions and relocations bound at start.
if [ "$hardened" = ON ]; then
  for program in "$root"/usr/bin/*; do
    # (Read whole first: grep -q would cut readelf's output, a failure under pipefail.)
    dynamic=$(readelf -d "$program")
    grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" || fail "$(basename "$program") is not linked with -z now"
  done
  for program in dtuctl dtu-sim dtu-discover dtud; do
    symbols=$(readelf --dyn-syms -W "$root/usr/bin/$program")
    grep -Eq '__[a-z]+_chk@' <<<"$symbols" || fail "$program calls no fortified function"
  done
fi

# A man page for every program, rendered without a warning.
for program in "$root"/usr/bin/*; do
  name=$(basename "$program")
  page=$(find "$root/usr/share/man" -name "$name.[18].gz")
  [ -n "$page" ] || fail "$name has no man page"
  warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 2>&1) || true
  [ -z "$warnings" ] || fail "man page $page: $warnings"
  zcat "$page" | grep -q "^\.SH NAME" || fail "man page $page has no NAME section"
done
# Stripped, the programs still run.
"$root/usr/bin/dtuctl" --version | grep -qx "dtuctl $version" || fail "the packaged dtuctl does not run"
[ "$("$root/usr/bin/dtud" --version)" = "dtud $version" ] || fail "dtud --version says: $("$root/usr/bin/dtud" --version)"

# The same licence as the repository's.
copyright=$root/usr/share/doc/hoymiles-dtu/copyright
grep -qx "License: MIT" "$copyright" || fail "the copyright file does not say MIT"
grep -q "^Copyright: 2026 the hoymiles-dtu authors$" "$copyright" || fail "the copyright file lacks the copyright line"
grep -qx "Copyright (c) 2026 the hoymiles-dtu authors" "$license" || fail "LICENSE lacks the copyright line"
diff <(sed -n '/^Permission is hereby granted/,$p' "$license") \
  <(sed -n '/^ Permission is hereby granted/,$p' "$copyright" | sed 's/^ //; s/^\.$//') >/dev/null \
  || fail "the licence text of the copyright file differs from LICENSE"

unit=$root/usr/lib/systemd/system/dtud@.service
grep -qx "ExecStart=/usr/bin/dtud --config /etc/dtud/%i.toml" "$unit" \
  || fail "the installed unit does not start /usr/bin/dtud: $(grep ExecStart "$unit")"
[ -d "$root/etc/dtud" ] || fail "no /etc/dtud folder"
"$root/usr/bin/dtud" --check-config "$root/usr/share/doc/hoymiles-dtu/examples/dtud.example.toml" \
  >"$scratch/check.log" 2>&1 || fail "the packaged example configuration is not valid: $(cat "$scratch/check.log")"
