#!/bin/sh
# A staged install (DESTDIR) holds both programs, both man pages and the
# completion, and the installed portcmd runs.
# usage: install.sh BUILD_DIR
set -eu
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
expected="./usr/bin/portcmd
./usr/bin/poweron
./usr/share/bash-completion/completions/portcmd
./usr/share/man/man1/portcmd.1
./usr/share/man/man1/poweron.1"
got=$(cd "$stage" && find . -type f | sort)
if [ "$got" != "$expected" ]; then
    printf 'staged install holds:\n%s\nexpected:\n%s\n' "$got" "$expected" >&2
    exit 1
fi
err=$("$stage/usr/bin/portcmd" null 2>&1) || { echo "installed portcmd failed: $err" >&2; exit 1; }
[ "$err" = "/dev/null: Success" ] || { echo "installed portcmd said: $err" >&2; exit 1; }
echo "staged install: ok"
