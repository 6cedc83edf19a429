#!/bin/sh
# systemd-analyze security rates both units, as installed, at most 0.4
# ("SAFE"): poweron.service, and portcmd@.service as an instance of it.
# usage: exposure.sh BUILD_DIR
set -eu
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
units=$root/usr/lib/systemd/system
cp "$units/portcmd@.service" "$units/portcmd@ttyUSB0.service"
status=0
for unit in poweron.service portcmd@ttyUSB0.service; do
    report=$(cd "$units" && systemd-analyze security --offline=true --root="$root" "$unit" 2>&1) || true
    level=$(echo "$report" | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
    if [ -n "$level" ] && awk "BEGIN { exit !($level <= 0.4) }"; then
        echo "ok   $unit: exposure $level"
    else
        printf 'FAIL %s: exposure %s, want at most 0.4\n%s\n' "$unit" "${level:-unknown}" "$report"
        status=1
    fi
done
exit $status
