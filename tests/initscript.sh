#!/bin/sh
# The init script, installed with a prefix of the test's own: when the
# program is gone (the package removed, not purged) its start does nothing
# and succeeds; when it is there, start runs it, once a boot. The program is
# a stand-in that counts its runs: nothing here opens a serial port. Each
# boot is a private mount namespace with a fresh tmpfs on /run, so that the
# script's mark is never this machine's (and no systemd is seen there, whose
# /run/systemd/system would hand the actions to systemctl).
# usage: initscript.sh BUILD_DIR
set -eu
fail() { echo "initscript: $*" >&2; exit 1; }

# boot STAGE STEP...: runs inside the boot's namespace, /run already fresh.
# A STEP is ACTION:STATUS:RUNS: the script's exit status with ACTION, and
# the stand-in's runs so far; or "fails" or "works", how the stand-in ends
# from then on.
if [ "${1:-}" = --boot ]; then
    stage=$2
    shift 2
    [ -z "$(ls -A /run)" ] || fail "/run is not the boot's own"
    before=$(wc -l <"$stage/runs")
    for step in "$@"; do
        case $step in
        fails) echo 1 >"$stage/status"; continue ;;
        works) echo 0 >"$stage/status"; continue ;;
        esac
        action=${step%%:*} rest=${step#*:}
        want_status=${rest%%:*} want_runs=${rest#*:}
        status=0
        out=$("$stage/usr/etc/init.d/poweron" $action 2>&1) || status=$?
        runs=$(wc -l <"$stage/runs")
        [ "$status" -eq "$want_status" ] && [ "$runs" -eq "$want_runs" ] ||
            fail "'$action': status $status, $runs run(s) so far; want $want_status, $want_runs (it said '$out')"
        # What it says: the program's own words when it ran, else that it
        # ran before at this boot (a start) or nothing (stop), or the usage.
        case $runs:$action:$status in
        "$before":start:0) want="poweron: the command was sent at this boot; restart sends it again" ;;
        "$before":stop:0 | "$before":status:3) want= ;;
        "$before":*) want="usage: /etc/init.d/poweron {start|stop|restart|force-reload|status}" ;;
        *) want="stand-in ran" ;;
        esac
        [ "$out" = "$want" ] || fail "'$action' said '$out', want '$want'"
        before=$runs
        echo "ok   ${action:-(no action)}: status $status, $runs run(s) so far${out:+: $out}"
    done
    exit 0
fi

build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cmake --install "$build" --prefix "$stage/usr" >/dev/null
script=$stage/usr/etc/init.d/poweron
grep -q '^### BEGIN INIT INFO' "$script" || fail "no LSB header"

rm "$stage/usr/bin/poweron"
status=0
out=$("$script" start 2>&1) || status=$?
[ "$status" -eq 0 ] && [ -z "$out" ] ||
    fail "start without the program: status $status, output '$out'"
echo "ok   start without the program: status 0, no output"

printf '#!/bin/sh\necho "stand-in ran"\necho run >>"%s/runs"\nexit "$(cat "%s/status")"\n' \
    "$stage" "$stage" >"$stage/usr/bin/poweron"
chmod 755 "$stage/usr/bin/poweron"
: >"$stage/runs"
echo 0 >"$stage/status"
[ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null || {
    echo "SKIP: a boot of the test's own needs root and a private mount namespace"
    exit 77
}
# new_boot STEP...: the steps in a boot of their own.
new_boot()
{
    unshare --mount --propagation private \
        sh -c 'mount -t tmpfs boot /run && exec "$@"' sh "$0" --boot "$stage" "$@"
}

echo "a boot:"
new_boot start:0:1 start:0:1 restart:0:2 force-reload:0:3 start:0:3 stop:0:3 \
    status:3:3 reload:2:3 :2:3
echo "the next boot:"
new_boot start:0:4 start:0:4
echo "a boot whose send fails:"
new_boot fails start:1:5 start:1:6 works start:0:7 start:0:7
[ ! -e /run/poweron.sent ] || fail "this machine's /run has the mark"
echo "initscript: ok"
