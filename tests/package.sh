#!/bin/sh
# Builds the .deb with CPack and checks it: name, version, file list, and the
# packaged portcmd run against /dev/null from the extracted tree.
# usage: package.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log") || { cat "$work/cpack.log" >&2; exit 1; }
deb=$(find "$work/out" -maxdepth 1 -name 'portcmd_*.deb')
[ -n "$deb" ] || { echo "no .deb made" >&2; exit 1; }

fail() { echo "package: $*" >&2; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = portcmd ] || fail "wrong package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version is not $version"
dpkg-deb -f "$deb" Description | grep -q 'serial port' || fail "no description"

# Dependencies as the build needs them: none for static programs.
depends=$(dpkg-deb -f "$deb" Depends)
if readelf -d "$build/portcmd/portcmd" | grep -q NEEDED; then
    echo "$depends" | grep -q libc6 || fail "dynamic programs, but Depends is '$depends'"
else
    [ -z "$depends" ] || fail "static programs, but Depends is '$depends'"
fi

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected="./usr/bin/portcmd
./usr/bin/poweron
./usr/share/bash-completion/completions/portcmd
./usr/share/man/man1/portcmd.1
./usr/share/man/man1/poweron.1"
[ "$files" = "$expected" ] || fail "holds:
$files"

dpkg-deb -x "$deb" "$work/root"
err=$("$work/root/usr/bin/portcmd" null 2>&1) || fail "packaged portcmd failed: $err"
[ "$err" = "/dev/null: Success" ] || fail "packaged portcmd said: $err"
echo "package $(basename "$deb"): ok"
