#!/bin/sh
# systemd-analyze verify on the units as installed: poweron.service, and the
# template as a ttyUSB0 instance and as a by-id instance, in a root where the
# programs sit where the units name them. A /usr/local install names its own
# programs.
# usage: units.sh BUILD_DIR
set -eu
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "units: $*" >&2; exit 1; }

root=$stage/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
units=$root/usr/lib/systemd/system
# The units that ours name (multi-user.target and what it needs), from this
# machine's systemd.
for unit in /usr/lib/systemd/system/*; do
    [ -e "$units/$(basename "$unit")" ] || cp -RP "$unit" "$units/"
done

by_id=$(systemd-escape --path /serial/by-id/usb-Example_Adapter_1234-if00-port0)
for unit in poweron.service portcmd@ttyUSB0.service "portcmd@$by_id.service"; do
    report=$(systemd-analyze verify --root="$root" --man=no "$units/$unit" 2>&1) ||
        fail "$unit:
$report"
    [ -z "$report" ] || fail "$unit: $report"
    echo "verified $unit"
done

DESTDIR=$stage/local cmake --install "$build" --prefix /usr/local >/dev/null
for unit in poweron.service portcmd@.service; do
    grep -q '^ExecStart=/usr/local/bin/' "$stage/local/usr/local/lib/systemd/system/$unit" ||
        fail "a /usr/local install's $unit does not run /usr/local/bin"
done
grep -qx "    /usr/local/bin/poweron || return" "$stage/local/usr/local/etc/init.d/poweron" ||
    fail "a /usr/local install's init script does not run /usr/local/bin/poweron"
echo "units: ok"
