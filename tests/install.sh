#!/bin/sh
# A staged install (DESTDIR) holds what tests/installed-files lists, and the
# installed portcmd runs, when it is of this machine's architecture.
# usage: install.sh BUILD_DIR yes|no
set -eu
build=$1
runs_here=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
expected=$(cat "$(dirname "$0")/installed-files")
got=$(cd "$stage" && find . -type f | LC_ALL=C sort)
if [ "$got" != "$expected" ]; then
    printf 'staged install holds:\n%s\nexpected:\n%s\n' "$got" "$expected" >&2
    exit 1
fi
[ "$runs_here" = yes ] || { echo "staged install: ok (not run: another architecture)"; exit 0; }
err=$("$stage/usr/bin/portcmd" null 2>&1) || { echo "installed portcmd failed: $err" >&2; exit 1; }
[ "$err" = "/dev/null: Success" ] || { echo "installed portcmd said: $err" >&2; exit 1; }
echo "staged install: ok"
