#!/bin/sh
# A level of _FORTIFY_SOURCE in the build's flags stands: configured with
# -D_FORTIFY_SOURCE=3, the programs compile with 3 and only 3; configured
# without one, with 2.
# usage: fortify.sh SOURCE_DIR
set -eu
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "fortify: $*" >&2; exit 1; }

# level FLAGS: the level that line.cpp is compiled with.
level() {
    build=$work/build$#
    cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >"$work/configure.log" 2>&1 ||
        { cat "$work/configure.log" >&2; fail "configure $* failed"; }
    command=$(python3 -c '
import json, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith("serialline/line.cpp"):
        print(entry["command"])' "$build/compile_commands.json")
    mentions=$(echo "$command" | grep -o -- '-[DU] *_FORTIFY_SOURCE[=0-9]*' | tr '\n' ' ')
    # What the compiler makes of it, from the same command line.
    defined=$(cd "$build/serialline" && eval "$(echo "$command" | sed 's/ -o [^ ]*/ /; s/ -c / -dM -E /')" |
        sed -n 's/^#define _FORTIFY_SOURCE //p')
    echo "$mentions| $defined"
}

got=$(level -DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=3)
[ "$got" = "-D_FORTIFY_SOURCE=3 | 3" ] || fail "with -D_FORTIFY_SOURCE=3 in the flags: $got"
echo "ok   the build's level 3 stands alone: $got"
got=$(level)
[ "$got" = "-D_FORTIFY_SOURCE=2 | 2" ] || fail "with no level in the flags: $got"
echo "ok   without one, level 2: $got"
