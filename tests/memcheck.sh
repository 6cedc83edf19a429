#!/bin/sh
# Runs the whole suite with every program under valgrind memcheck, then fails
# on any memory error, any leak and any descriptor the program left open.
# No vgdb: its shared-memory file would be written through descriptors that
# the tests fake failures on.
# usage: memcheck.sh PROGRAM_TESTS [GTEST OPTIONS]
# (GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX, if set, choose a shard of them)
set -eu
tests=$1
shift
valgrind=$(command -v valgrind) || { echo "memcheck: valgrind is not installed" >&2; exit 1; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

PORTCMD_TEST_WRAPPER="$valgrind --vgdb=no --log-file=$logs/%p.log --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all --track-fds=yes --error-exitcode=99" \
    "$tests" "$@"

count=$(find "$logs" -name '*.log' | wc -l)
[ "$count" -gt 0 ] || { echo "memcheck: no program ran under valgrind" >&2; exit 1; }

# A descriptor the program opened is listed with where it was opened;
# only those inherited from the test (its log file) may stay open.
status=0
for log in "$logs"/*.log; do
    if ! grep -q 'ERROR SUMMARY: 0 errors' "$log" ||
        ! grep -q 'in use at exit: 0 bytes in 0 blocks' "$log" ||
        awk '/Open (file|AF_UNIX socket) descriptor/ { open = 1; next }
             open && /<inherited from parent>/ { open = 0; next }
             open && NF > 1 { bad = 1 }
             END { exit !bad }' "$log"; then
        cat "$log" >&2
        status=1
    fi
done
echo "memcheck: $count runs checked"
exit $status
