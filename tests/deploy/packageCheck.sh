#!/usr/bin/env bash
# `make package` on this build: CPack's Debian package, read with dpkg-deb
# (its control fields and its files) and unpacked into a scratch root, where
# the unit names the installed dtud, every program has its man page, the
# man pages render without a warning, the copyright file is MIT and the
# programs still run after stripping.
#   packageCheck.sh CPACK BUILD_DIR LICENSE WORK_DIR VERSION
# The scratch root goes to a folder under WORK_DIR, since its programs are
# run and TMPDIR may be mounted noexec.
set -euo pipefail
cpack=$1 build_dir=$2 license=$3 work_dir=$4 version=$5

scratch=$(mktemp -d)
mkdir -p "$work_dir"
work=$(mktemp -d "$work_dir/package.XXXXXX")
trap 'rm -rf "$scratch" "$work"' EXIT
fail() { echo "packageCheck: $*" >&2; exit 1; }

"$cpack" --config "$build_dir/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 \
  || fail "cpack failed: $(tail -n 5 "$scratch/cpack.log")"
package=$(find "$scratch" -maxdepth 1 -name 'hoymiles-dtu_*.deb')
[ -n "$package" ] || fail "no hoymiles-dtu_*.deb in: $(ls "$scratch")"
[ "$(basename "$package")" = "hoymiles-dtu_${version}_$(dpkg --print-architecture).deb" ] \
  || fail "the package is named $(basename "$package")"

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

# Every file belongs to root and lies under /usr or /etc; no secret ships.
dpkg-deb --contents "$package" >"$scratch/contents"
awk '$2 != "root/root" { print }' "$scratch/contents" | grep . && fail "files not owned by root/root"
awk '{ print $6 }' "$scratch/contents" | grep -Ev '^\./(usr/|etc/|$)' && fail "files outside /usr and /etc"
awk '{ print $6 }' "$scratch/contents" | grep -Ei 'password|token|\.key$|credstore' && fail "a secret in the package"

root=$work/root
dpkg-deb -x "$package" "$root"
expected=(usr/bin/dtuctl usr/bin/dtu-sim usr/bin/dtu-discover
  usr/lib/libhoymiles.a usr/include/hoymiles/dtu.h usr/lib/pkgconfig/hoymiles.pc
  usr/lib/cmake/hoymiles/hoymilesConfig.cmake usr/share/doc/hoymiles-dtu/copyright)
expected+=(usr/bin/dtud usr/lib/systemd/system/dtud@.service
  usr/share/doc/hoymiles-dtu/examples/dtud.example.toml)
for file in "${expected[@]}"; do
  [ -f "$root/$file" ] || fail "$file is not in the package"
done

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
