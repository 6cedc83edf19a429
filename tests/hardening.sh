#!/bin/sh
# The programs carry Debian's hardening: position independent, relocations
# read-only from the start (GNU_RELRO with BIND_NOW), and the stack
# protector's canary in code of their own. No compiler .comment notes.
# usage: hardening.sh PROGRAM...
set -eu
status=0
for program in "$@"; do
    fail() { echo "FAIL $program: $*"; status=1; }
    readelf -h "$program" | grep -q 'Type: *DYN' || fail "not position independent"
    readelf -l "$program" | grep -q GNU_RELRO || fail "no GNU_RELRO segment"
    readelf -d "$program" | grep -Eq 'BIND_NOW|FLAGS_1.* NOW' || fail "not linked with BIND_NOW"
    # The send keeps its termios records on the stack.
    objdump -d --disassemble=_ZN10serialline4sendEiSt17basic_string_viewIcSt11char_traitsIcEE "$program" | grep -q '%fs:0x28' ||
        fail "no stack protector canary in serialline::send"
    if readelf -S "$program" | grep -q '\.comment'; then fail "a .comment section"; fi
    [ "$status" -ne 0 ] || echo "ok   $program"
done
exit $status
