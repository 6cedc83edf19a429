#!/bin/sh
# Builds the .deb with CPack into OUT_DIR and checks it: name, version, file
# list, conffiles, changelog, the programs that the boot files run, and the
# packaged portcmd run against /dev/null from the extracted tree when it is
# of this machine's architecture.
# usage: package.sh BUILD_DIR VERSION OUT_DIR yes|no [ARCHITECTURE]
set -eu
build=$1
version=$2
out=$3
runs_here=$4
arch=${5:-$(dpkg --print-architecture)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out" >"$work/cpack.log") || { cat "$work/cpack.log" >&2; exit 1; }
deb=$out/portcmd_${version}_$arch.deb
[ -f "$deb" ] || { echo "no $(basename "$deb") made: $(ls "$out")" >&2; exit 1; }

fail() { echo "package: $*" >&2; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = portcmd ] || fail "wrong package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version is not $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture is not $arch"
dpkg-deb -f "$deb" Description | grep -q 'serial port' || fail "no description"

# Dependencies as the build needs them: none for static programs.
depends=$(dpkg-deb -f "$deb" Depends)
if readelf -d "$build/portcmd/portcmd" | grep -q NEEDED; then
    echo "$depends" | grep -q libc6 || fail "dynamic programs, but Depends is '$depends'"
else
    [ -z "$depends" ] || fail "static programs, but Depends is '$depends'"
fi

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort)
[ "$files" = "$(cat "$(dirname "$0")/installed-files")" ] || fail "holds:
$files"
dpkg-deb --ctrl-tarfile "$deb" | tar -x -O ./conffiles | grep -qx /etc/init.d/poweron ||
    fail "the init script is not a conffile"

dpkg-deb -x "$deb" "$work/root"
changes=$(gzip -dc "$work/root/usr/share/doc/portcmd/changelog.gz" | head -n 1)
[ "$changes" = "portcmd ($version) unstable; urgency=medium" ] ||
    fail "the changelog starts '$changes', not with version $version"
# The README and the news are the tree's own, the news' newest entry this
# version's.
doc=$work/root/usr/share/doc/portcmd
source=$(dirname "$0")/..
cmp -s "$doc/README.md" "$source/README.md" || fail "README.md is not the tree's"
cmp -s "$doc/NEWS.md" "$source/NEWS.md" || fail "NEWS.md is not the tree's"
news=$(grep -m 1 '^## ' "$doc/NEWS.md")
[ "${news#"## $version "}" != "$news" ] || fail "NEWS.md starts with '$news', not version $version"
# The boot files run the packaged programs, whatever prefix the build had.
units=$work/root/usr/lib/systemd/system
grep -qx 'ExecStart=/usr/bin/poweron' "$units/poweron.service" ||
    fail "poweron.service does not run /usr/bin/poweron"
grep -qx 'ExecStart=/usr/bin/portcmd %I' "$units/portcmd@.service" ||
    fail "portcmd@.service does not run /usr/bin/portcmd"
grep -qx '    /usr/bin/poweron || return' "$work/root/etc/init.d/poweron" &&
    grep -q '^\[ -x /usr/bin/poweron \] || exit 0$' "$work/root/etc/init.d/poweron" ||
    fail "the init script does not run /usr/bin/poweron"
! grep -rl '@[a-z]*@' "$units" "$work/root/etc/init.d" || fail "a boot file was not filled in"
[ "$runs_here" = yes ] || { echo "package $(basename "$deb"): ok (not run: another architecture)"; exit 0; }
err=$("$work/root/usr/bin/portcmd" null 2>&1) || fail "packaged portcmd failed: $err"
[ "$err" = "/dev/null: Success" ] || fail "packaged portcmd said: $err"
echo "package $(basename "$deb"): ok"
