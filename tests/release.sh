#!/bin/sh
# scripts/release for one architecture, twice, from two clones of the
# source tree's commit in folders of different names and paths, seconds
# apart, with no SOURCE_DATE_EPOCH set by anyone: the two SHA256SUMS are the
# same, and what they list is there. The tarball holds the programs, the man
# pages, the completion, README.md, NEWS.md and LICENSE, owned by root and
# dated by the newest changelog entry; the .deb holds README.md and NEWS.md.
# Its portcmd runs against /dev/null where the architecture is this
# machine's.
# usage: release.sh SOURCE_DIR VERSION ARCH CORES yes|no
set -eu
source=$1
version=$2
arch=$3
cores=$4
runs_here=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH
export LC_ALL=C
fail() { echo "release: $*" >&2; exit 1; }
git -C "$source" rev-parse --git-dir >/dev/null 2>&1 ||
    { echo "SKIP: $source is not a git work tree, which the release is made from"; exit 77; }

# release CLONE OUT: clones the tree into CLONE, makes the release there
# into OUT.
release() {
    git clone --quiet "$source" "$1" &&
        JOBS=$cores "$1/scripts/release" -o "$2" "$arch" >"$work/release.log" 2>&1 ||
        { cat "$work/release.log" >&2; fail "scripts/release $arch failed"; }
}
release "$work/a" "$work/a/build/dist"
sleep 2 # every time the second run stamps is later
release "$work/somewhere/else/b" "$work/out"
first=$work/a/build/dist
second=$work/out

name=portcmd-$version-$arch
deb=portcmd_${version}_$arch.deb
listed=$(awk '{ print $2 }' "$first/SHA256SUMS")
[ "$listed" = "$(printf '%s\n%s' "$deb" "$name.tar.gz")" ] ||
    fail "SHA256SUMS lists:
$listed"
if ! cmp -s "$first/SHA256SUMS" "$second/SHA256SUMS"; then
    echo "release: two runs made different files:" >&2
    diff "$first/SHA256SUMS" "$second/SHA256SUMS" >&2 || true
    tar -tvzf "$first/$name.tar.gz" --full-time >"$work/first.list"
    tar -tvzf "$second/$name.tar.gz" --full-time >"$work/second.list"
    diff "$work/first.list" "$work/second.list" >&2 || true
    exit 1
fi
(cd "$first" && sha256sum --quiet -c SHA256SUMS) || fail "the files are not what SHA256SUMS says"

# The tarball's files, and who owns them and when they were made.
files=$(tar -tzf "$first/$name.tar.gz" | grep -v '/$' | sort)
want=$(for file in LICENSE NEWS.md README.md bin/portcmd bin/poweron \
    share/bash-completion/completions/portcmd share/man/man1/portcmd.1.gz \
    share/man/man1/poweron.1.gz; do echo "$name/$file"; done | sort)
[ "$files" = "$want" ] || fail "$name.tar.gz holds:
$files"
owners=$(tar -tvzf "$first/$name.tar.gz" | awk '{ print $2 }' | sort -u)
[ "$owners" = 0/0 ] || fail "$name.tar.gz's files are owned by $owners, not root"
entry=$(dpkg-parsechangelog -l "$source/packaging/changelog" -STimestamp)
dates=$(TZ=UTC tar --full-time -tvzf "$first/$name.tar.gz" | awk '{ print $4 " " $5 }' | sort -u |
    while read -r when; do date -u -d "$when" +%s; done | sort -u)
[ "$dates" = "$entry" ] || fail "$name.tar.gz's files are dated $dates, not $entry, the changelog's"
tar -C "$work" -xzf "$first/$name.tar.gz"
for file in README.md NEWS.md LICENSE; do
    cmp -s "$work/$name/$file" "$work/a/$file" || fail "$name.tar.gz's $file is not the tree's"
done
[ -x "$work/$name/bin/portcmd" ] && [ -x "$work/$name/bin/poweron" ] || fail "the programs cannot run"

docs=$(dpkg-deb -c "$first/$deb" | awk '{ print $6 }' | grep -E '/doc/portcmd/(README|NEWS)\.md$' || true)
[ "$docs" = "$(printf '%s\n%s' ./usr/share/doc/portcmd/NEWS.md ./usr/share/doc/portcmd/README.md)" ] ||
    fail "$deb does not hold README.md and NEWS.md in /usr/share/doc/portcmd/"
[ "$(dpkg-deb -f "$first/$deb" Version)" = "$version" ] || fail "$deb is not version $version"

if [ "$runs_here" = yes ]; then
    err=$("$work/$name/bin/portcmd" null 2>&1) || fail "the tarball's portcmd failed: $err"
    [ "$err" = "/dev/null: Success" ] || fail "the tarball's portcmd said: $err"
fi
echo "release: $deb and $name.tar.gz identical from two runs ($(cut -c1-16 "$first/SHA256SUMS" | tr '\n' ' '))"
