#!/bin/sh
# Two builds of the source tree, in folders of different names and paths
# and seconds apart, with no SOURCE_DATE_EPOCH set by anyone, make the same
# .deb byte for byte. On a difference, says which members of the packages
# differ (diffoscope tells more, where it is installed).
# usage: reproducible.sh SOURCE_DIR STATIC(ON|OFF) VERSION CORES
set -eu
source=$1
static=$2
version=$3
cores=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

# build FOLDER: configures, builds and packages the tree in FOLDER.
build() {
    {
        cmake -S "$source" -B "$1" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
            -DPORTCMD_STATIC="$static" &&
            cmake --build "$1" --parallel "$cores" &&
            (cd "$1" && cpack -G DEB -B "$1/deb")
    } >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
    find "$1/deb" -maxdepth 1 -name "portcmd_${version}_*.deb"
}
first=$(build "$work/a")
sleep 2 # every time the second build stamps is later
second=$(build "$work/somewhere/else/b")
[ -n "$first" ] && [ -n "$second" ] || { echo "reproducible: no .deb made" >&2; exit 1; }

if ! cmp -s "$first" "$second"; then
    echo "reproducible: two builds made different packages" >&2
    for deb in "$first" "$second"; do
        mkdir -p "$deb.x"
        (cd "$deb.x" && ar x "$deb")
    done
    for member in $(ar t "$first"); do
        cmp -s "$first.x/$member" "$second.x/$member" || echo "  $member differs" >&2
        case $member in *.tar.*)
            tar --full-time -tvf "$first.x/$member" >"$work/first.list"
            tar --full-time -tvf "$second.x/$member" >"$work/second.list"
            diff "$work/first.list" "$work/second.list" >&2 || true ;;
        esac
    done
    ! command -v diffoscope >/dev/null || diffoscope "$first" "$second" >&2 || true
    exit 1
fi
# Its files carry the newest changelog entry's date, as dpkg-buildpackage
# would date them; a SOURCE_DATE_EPOCH that the user sets wins.
# dated DEB: the distinct modification times of the files in DEB, in seconds.
dated() { dpkg-deb --fsys-tarfile "$1" | TZ=UTC tar --full-time -tv | awk '{ print $4 " " $5 }' | sort -u |
    while read -r when; do date -u -d "$when" +%s; done | sort -u; }
entry=$(dpkg-parsechangelog -l "$source/packaging/changelog" -STimestamp)
[ "$(dated "$first")" = "$entry" ] ||
    { echo "reproducible: files dated $(dated "$first"), not $entry, the changelog's" >&2; exit 1; }
(cd "$work/a" && SOURCE_DATE_EPOCH=1000000000 cpack -G DEB -B "$work/own" >"$work/build.log" 2>&1) ||
    { cat "$work/build.log" >&2; exit 1; }
[ "$(dated "$work/own/$(basename "$first")")" = 1000000000 ] ||
    { echo "reproducible: SOURCE_DATE_EPOCH set by the user is not used" >&2; exit 1; }
echo "reproducible: $(basename "$first") identical from two builds ($(md5sum <"$first" | cut -c1-32))"
