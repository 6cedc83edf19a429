#!/bin/sh
# The programs carry Debian's hardening, read with the tools of their own
# architecture: position independent (where the C library allows it: all
# but armel's and riscv64's), relocations read-only from the start
# (GNU_RELRO with the GOT inside it, and BIND_NOW where they are dynamic),
# the stack protector's canary in code of their own, indirect branch landing
# pads on x86-64, return address signing on arm64, and no compiler .comment
# notes.
# usage: hardening.sh READELF OBJDUMP pie|no-pie PROGRAM...
set -eu
readelf=$1 objdump=$2 pie=$3
shift 3
status=0
for program in "$@"; do
    fail() { echo "FAIL $program: $*"; status=1; }
    machine=$("$readelf" -h "$program" | sed -n 's/^ *Machine: *//p')
    if [ "$pie" = pie ]; then
        "$readelf" -h "$program" | grep -q 'Type: *DYN' || fail "not position independent"
    else
        case $machine in
        ARM | RISC-V) ;; # Debian 12's static C library has no static-pie start there
        *) fail "not position independent, although $machine can be" ;;
        esac
    fi
    relro=$("$readelf" -lW "$program" | awk '$1 == "GNU_RELRO" { print $3, $6 }')
    if [ -z "$relro" ]; then
        fail "no GNU_RELRO segment"
    else
        start=$((${relro% *})) end=$((${relro% *} + ${relro#* }))
        outside=$("$readelf" -SW "$program" | sed 's/^ *\[ *[0-9]*\]//' |
            while read -r name type at offset size rest; do
                case $name in
                .got | .got.plt)
                    [ $((0x$at)) -ge $start ] && [ $((0x$at + 0x$size)) -le $end ] || echo "$name" ;;
                esac
            done)
        [ -z "$outside" ] || fail "$(echo $outside) outside GNU_RELRO, writable after start-up"
    fi
    # BIND_NOW where there is a dynamic section: a static program that is not
    # position independent has none, nor any lazy binding.
    if "$readelf" -d "$program" | grep -q 'Dynamic section'; then
        "$readelf" -d "$program" | grep -Eq 'BIND_NOW|FLAGS_1.* NOW' || fail "not linked with BIND_NOW"
    fi
    # The send keeps its termios records on the stack, so it checks a canary:
    # x86-64 loads it from %fs:0x28, Arm and RISC-V through the GOT.
    send=$("$objdump" -d --disassemble=_ZN10serialline4sendEiSt17basic_string_viewIcSt11char_traitsIcEE "$program")
    case $machine in
    *X86-64*) echo "$send" | grep -q '%fs:0x28' || fail "serialline::send loads no canary" ;;
    esac
    echo "$send" | grep -Eq '<__stack_chk_fail(@plt)?>' || fail "serialline::send checks no canary"
    case $machine in
    *X86-64*) echo "$send" | grep -q endbr64 || fail "no indirect branch landing pad (CET)" ;;
    *AArch64*) echo "$send" | grep -Eq 'paciasp|hint\s+#0x19' || fail "no return address signing (PAC)" ;;
    esac
    if "$readelf" -S "$program" | grep -q '\.comment'; then fail "a .comment section"; fi
    [ "$status" -ne 0 ] || echo "ok   $program ($machine)"
done
exit $status
