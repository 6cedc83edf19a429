#!/bin/bash
# Runs portcmd's bash completion and checks what it offers: on a /dev of the
# test's own (fake nodes on a tmpfs, in a private mount namespace), and for
# ttyS on this machine's /dev when it has /dev/ttyS0. Nothing is opened.
# usage: completion.sh COMPLETION_FILE
set -u
completion=$1
failures=0

# Prints one offer a line for the command line $1, the cursor at its end;
# bash splits words at the characters of $WORDBREAKS, as it does by default
# when that is not set.
offers()
{
    bash --norc -c '
        source "$1"
        [[ $(complete -p portcmd) == "complete -F _portcmd portcmd" ]] || echo "not registered"
        COMP_LINE=$2 COMP_POINT=${#2}
        [[ -z ${3+set} ]] || COMP_WORDBREAKS=$3
        _portcmd
        printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$1" ${WORDBREAKS+"$WORDBREAKS"} |
        sed '/^$/d' | sort
}

expect()
{
    local line=$1 want got
    want=$(printf '%s\n' "${@:2}" | sed '/^$/d' | sort)
    got=$(offers "$line")
    if [[ $got != "$want" ]]; then
        printf 'FAIL %q\n  want: %s\n  got:  %s\n' "$line" "${want//$'\n'/ }" "${got//$'\n'/ }"
        failures=$((failures + 1))
    else
        printf 'ok   %q\n' "$line"
    fi
}

if [[ ${2:-} != --inside ]]; then
    if [[ -c /dev/ttyS0 ]]; then
        got=$(offers "portcmd ttyS")
        if grep -qx ttyS0 <<<"$got"; then echo "ok   this machine: ttyS offers ttyS0"; else
            echo "FAIL this machine: ttyS offers: $got"
            failures=$((failures + 1))
        fi
    else
        echo "skip this machine has no /dev/ttyS0"
    fi
    if ! unshare --mount --propagation private true 2>/dev/null; then
        echo "SKIP: no private mount namespace here, so no /dev of the test's own"
        [[ $failures -eq 0 ]] && exit 77 || exit 1
    fi
    unshare --mount --propagation private "$0" "$completion" --inside "$(readlink /proc/self/ns/mnt)"
    inside=$?
    [[ $failures -eq 0 && $inside -eq 0 ]] && exit 0 || exit 1
fi

# Inside the namespace: a /dev of fake nodes, which are only ever listed.
# Never cover the caller's /dev: the namespace must be a new one, and /dev
# must be a new mount afterwards.
[[ $(readlink /proc/self/ns/mnt) != "${3:-}" ]] || { echo "FAIL not in a new mount namespace"; exit 1; }
machine_dev=$(stat -c %d /dev)
mount -t tmpfs -o mode=0755 tmpfs /dev || exit 1
[[ $(stat -c %d /dev) != "$machine_dev" ]] || { echo "FAIL /dev is not the new tmpfs"; exit 1; }
mkdir -p /dev/pts /dev/serial/by-id /dev/serial/by-path
for node in ttyS0 ttyS1 ttyUSB0 ttyACM0 pts/3 tty tty1 null; do
    mknod "/dev/$node" c 1 3 || exit 1 # null's numbers: harmless if ever opened
done
mknod /dev/sda b 7 0 && touch /dev/ttyFile && mkdir /dev/ttyDir || exit 1
ln -s ../../ttyUSB0 /dev/serial/by-id/usb-Example_Adapter_1234-if00-port0
ln -s ../../ttyUSB0 /dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0
ln -s ../../ttyGone /dev/serial/by-id/usb-Unplugged-if00-port0

all=(ttyACM0 ttyS0 ttyS1 ttyUSB0 pts/3 serial/by-id/usb-Example_Adapter_1234-if00-port0
    serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0)
expect "portcmd " "${all[@]}"
expect "portcmd ttyS" ttyS0 ttyS1
expect "portcmd ttyU" ttyUSB0
expect "portcmd pts/" pts/3
expect "portcmd serial/by-id/" serial/by-id/usb-Example_Adapter_1234-if00-port0
expect "portcmd serial/by-path/pci-0000:00" "00:14.0-usb-0:1:1.0-port0"
WORDBREAKS=$' \t\n"\'><=;|&(' expect "portcmd serial/by-path/pci-0000:00" \
    "serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"
expect "portcmd -" --help --version
expect "portcmd --v" --version
expect "portcmd ttyS0 -"
expect "portcmd /dev/tty"
expect "portcmd nothing"
expect "portcmd ttyS0 "
expect "portcmd ttyS0 tty"
[[ $failures -eq 0 ]]
