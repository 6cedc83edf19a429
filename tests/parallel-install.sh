#!/bin/sh
# Installs into /usr and into /usr/local at the same time, a few rounds: each
# install's units and init script name its own programs, and no install
# writes into the build tree (but for CMake's own install_manifest.txt).
# Testing/ and tests/ in it are left out: ctest and other tests write there.
# usage: parallel-install.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "parallel-install: $*" >&2; exit 1; }

# The files made for PREFIX below ROOT, and the init script's place.
check() {
    root=$1 prefix=$2 init=$3
    grep -qx "ExecStart=$prefix/bin/poweron" "$root$prefix/lib/systemd/system/poweron.service" ||
        fail "the $prefix install's poweron.service does not run $prefix/bin/poweron"
    grep -qx "ExecStart=$prefix/bin/portcmd %I" "$root$prefix/lib/systemd/system/portcmd@.service" ||
        fail "the $prefix install's portcmd@.service does not run $prefix/bin/portcmd"
    grep -qx "    $prefix/bin/poweron || return" "$root$init" ||
        fail "the $prefix install's init script does not run $prefix/bin/poweron"
}

touch "$work/before"
sleep 1 # file times have a resolution of their own
for round in 1 2 3 4 5 6 7 8; do
    rm -rf "$work/usr" "$work/local"
    DESTDIR=$work/usr cmake --install "$build" --prefix /usr >"$work/usr.log" 2>&1 &
    first=$!
    DESTDIR=$work/local cmake --install "$build" --prefix /usr/local >"$work/local.log" 2>&1 &
    second=$!
    wait $first || fail "round $round: the /usr install failed: $(cat "$work/usr.log")"
    wait $second || fail "round $round: the /usr/local install failed: $(cat "$work/local.log")"
    check "$work/usr" /usr /etc/init.d/poweron
    check "$work/local" /usr/local /usr/local/etc/init.d/poweron
done
written=$(find "$build" -path "$build/Testing" -prune -o -path "$build/tests" -prune -o \
    -newer "$work/before" ! -name 'install_manifest*.txt' ! -type d -print)
[ -z "$written" ] || fail "an install wrote into the build tree: $written"
echo "parallel-install: 8 rounds, each install's own files"
