#!/bin/sh
# Debian's own checker must find nothing at all in the package, infos,
# pedantic hints and experimental tags included; the overrides it ships say
# why they are there.
# usage: lintian.sh DEB_DIR
set -eu
deb=$(find "$1" -maxdepth 1 -name 'portcmd_*.deb')
[ -n "$deb" ] || { echo "lintian: no .deb in $1" >&2; exit 1; }
found=$(lintian --pedantic -I -E --allow-root "$deb" 2>&1) || status=$?
if [ -n "$found" ] || [ "${status:-0}" -ne 0 ]; then
    printf 'lintian on %s:\n%s\n' "$(basename "$deb")" "$found" >&2
    exit 1
fi
echo "lintian $(basename "$deb"): nothing found"
