#!/bin/sh
# The init script, installed with a prefix of the test's own: when the
# program is gone (the package removed, not purged) its start does nothing
# and succeeds; when it is there, start runs it. The program is a stand-in
# that only says it ran: nothing here opens a serial port.
# usage: initscript.sh BUILD_DIR
set -eu
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "initscript: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$stage/usr" >/dev/null
script=$stage/usr/etc/init.d/poweron
grep -q '^### BEGIN INIT INFO' "$script" || fail "no LSB header"

rm "$stage/usr/bin/poweron"
status=0
out=$("$script" start 2>&1) || status=$?
[ "$status" -eq 0 ] && [ -z "$out" ] ||
    fail "start without the program: status $status, output '$out'"
echo "ok   start without the program: status 0, no output"

printf '#!/bin/sh\necho "stand-in ran"\n' >"$stage/usr/bin/poweron"
chmod 755 "$stage/usr/bin/poweron"
out=$("$script" start 2>&1) || fail "start with the program failed: $out"
[ "$out" = "stand-in ran" ] || fail "start with the program said '$out'"
echo "ok   start with the program runs it"
