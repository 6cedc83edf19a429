"""Runs the built static portcmd and poweron inside a guest machine (QEMU,
software emulation) on Linux's own drivers, for what a pseudo-terminal
cannot show: parity, 7 bits, stop bits, carrier, flow control, the driver's
output queue, USB adapters and their unplugging.

The machines and their ports are in machines.py. The cases below name a
port by its role:
  ttyS0    a UART whose far end is a pty that this test made and reads, 1 KiB
           every 0.5 s: every modem line reads low; poweron's port
  uart     a UART whose far end takes bytes at a 115200-baud line's pace and
           records them: CTS, DSR and DCD read high (ttyS1 on the 8250,
           ttyAMA0 on the PL011; on the Zero a file, at once)
  held     a UART whose CTS reads low and that is the console too (the mini
           UART of a Raspberry Pi Zero): a held command must not reach it
  no-uart  a port without a UART behind it
  ftdi     QEMU's FTDI adapter on ftdi_sio; its far end as the uart's
  acm      a CDC ACM gadget in the guest on cdc_acm; a reader in the guest
           records what reaches it
  cp2102, ch340, pl2303
           the cheap adapters' chips, gadgets in the guest on cp210x, ch341
           and pl2303, played by chip.c: it records what the driver asked of
           the chip and the bytes that the chip sent, on its "wire"
A machine runs the cases whose port it has (a case may name more than one
role: the first that the machine has). One boot runs them all, in order;
each reports its exit status, standard output and error, run time, the
port's settings before and after and what a reader in the guest recorded.
The bytes that reach a far end of the host's are checked against the cases
of that port, in order.

usage: run.py MACHINE PORTCMD POWERON CACHE_DIR [CHIP LINESPEED]
  CHIP, LINESPEED  the static chip.c and linespeed.c, for a machine with the chips' ports
"""
import dataclasses
import hashlib
import os
import re
import stat
import sys
import tempfile
import termios

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machines  # noqa: E402
from machines import fail  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))

POWER_ON = b"\r*pow=on#\r"
LONG = b"".join(b"line %04d of a command longer than the driver's buffer\r" % i for i in range(100))


def payload(size, seed):
    """size bytes, none of them NUL, in an order that shows a lost or moved byte."""
    return bytes(1 + (seed + i * 7 + i // 251) % 255 for i in range(size))


ECHO = "{echo}"  # portcmd's echo of the path, whatever errno is current
NOT_TAKEN = re.escape("portcmd: the command was not sent: the line did not take it "
                      "(is flow control on and the device not ready?)\n")
POWERON_NOT_TAKEN = re.escape("poweron: the command was not sent: the line did not take it\n")
POWERON_WRITE_FAILED = re.escape("poweron: writing the command failed\n")
NOT_SENT = re.escape("portcmd: the command was not sent: Input/output error\n")
WRITE_FAILED = re.escape("portcmd: writing the command failed: Input/output error")
# A write cut off by an unplug: EIO after the hang-up, EPERM from the driver
# whose transfers were stopped just before it.
UNPLUGGED_IN_WRITE = ("portcmd: writing the command failed: "
                      "(Input/output error|Operation not permitted)")


@dataclasses.dataclass
class Case:
    name: str
    port: object  # the port's role, or a tuple of roles; set to `settings` just before the run;
    # "" for none (/dev/null stands in)
    settings: str
    command: list  # of bytes or str; "{port}" stands for the port's node
    status: int  # or a tuple of the statuses allowed
    err: str  # a regular expression; {echo} and {port} are filled in
    sent: bytes = b""  # what reaches the far end
    out: str = ""  # standard output, a regular expression
    # "set up": 115200, clocal and cread, the rest kept; "untouched"; None: not checked
    line: str = "set up"
    at_most: float = 5.0  # seconds the run may take
    at_least: float = 0.0
    before: str = ""  # shell in the guest, before the run
    during: str = ""  # shell in the guest, in the background while it runs
    after: str = ""  # shell in the guest, after it
    cut: bool = False  # only the start of `sent` may arrive, unless the status is 0
    machines: tuple = ()  # only these; all that have the port when empty
    # A chip's: regular expressions that requests of the run match, in order
    asked: tuple = ()
    drained: bool = False  # the chip had sent every byte before the run ended
    # A second run, started second_at seconds into the first (which must
    # still be running then): its command, status, standard error and the
    # seconds that it may take. `sent` holds what both send.
    second: list = ()
    second_at: float = 0.4
    second_status: int = 0
    second_err: str = ECHO
    second_at_most: float = 5.0
    second_before: str = ""  # shell in the guest, once the first has the port, before the second
    # A chip's, for a second run that second_before changes the line for: the
    # change's request, then requests of the second run's set-up, regular
    # expressions in order; those come only once the first command's last
    # byte has left the chip.
    second_asked: tuple = ()
    # The first run may give up on a held line (exit 1, NOT_TAKEN), but only
    # once its port's USB record (usb_record in the guest) shows a second
    # without progress before the give-up's flush. Then the far end has the
    # start of its command, then the second's.
    held_by_usb: bool = False


SECOND_RUN = b"SECOND-RUN\r"

GADGET_HELD = "reconnect ttyACM0"
# A held line is given up after a second without progress; the rest is
# margin for the run's start and end under emulation. On a guest slower than
# SPEED_REFERENCE, every bound is stretched by as much (see held_within).
HELD_WITHIN = 3.0
# A second run behind a held first one (see the held two-run cases).
HELD_SECOND = dict(second=["portcmd", "{port}", SECOND_RUN], second_status=1,
                   second_err=ECHO + NOT_TAKEN, second_at_most=HELD_WITHIN)
CASES = [
    Case("poweron on ttyS0 keeps 7 bits, odd parity, 2 stop bits", "ttyS0",
         "9600 cs7 parenb parodd cstopb -clocal -cread -crtscts", ["poweron"], 0, "", POWER_ON),
    Case("no carrier: a blocking open waits", "ttyS0", "-clocal -crtscts",
         ["timeout", "2", "sh", "-c", ": <>/dev/{port}"], 143, r"(Terminated\n)?",
         line="untouched", at_least=1.9),
    Case("no carrier: portcmd does not wait", "ttyS0", "-clocal -crtscts",
         ["portcmd", "{port}", b"ATZ\r"], 0, ECHO, b"ATZ\r", at_most=1.0),
    # On the console's port, flow control goes off again before the report.
    Case("flow control on, CTS low: portcmd", ("ttyS0", "held"), "crtscts",
         ["portcmd", "{port}", b"AT+HELD\r"], 1, ECHO + NOT_TAKEN, at_least=0.9,
         at_most=HELD_WITHIN, after='stty -F "$port" -crtscts'),
    Case("flow control on, CTS low: poweron", "ttyS0", "crtscts", ["poweron"], 1,
         POWERON_NOT_TAKEN, at_least=0.9, at_most=HELD_WITHIN),
    # The driver's last 4 KiB take 2 s to drain: the wait counts from the
    # last progress, not from its own start.
    Case("a slow line that keeps moving: 80000 bytes, the last drain over a second, not cut short",
         "ttyS0", "-crtscts -opost",
         ["portcmd", "{port}", payload(80000, 1)], 0, ECHO, payload(80000, 1),
         at_least=2.0, at_most=39),
    # What a plain write and close does on a held line: close waits the
    # kernel's closing time, 30 s, throws the bytes away and reports success.
    Case("flow control on, CTS low: write and close alone", "ttyS0", "crtscts",
         ["sh", "-c", "printf 'AT\\r' >/dev/{port}"], 0, "", line="untouched",
         at_least=29, at_most=35, machines=("amd64",)),

    Case("default command, on 7 bits, even parity, 2 stop bits, flow control", "uart",
         "9600 cs7 parenb cstopb crtscts -clocal", ["portcmd", "{port}"], 0, ECHO, POWER_ON),
    Case("given command, on 7 bits, odd parity, flow control, no output processing", "uart",
         "19200 cs7 parenb parodd crtscts -opost", ["portcmd", "{port}", b"AT\n\r", b"ignored"],
         0, ECHO, b"AT\n\r"),
    Case(f"command of {len(LONG)} bytes, more than the driver's buffer", "uart",
         "cs8 -parenb cstopb crtscts", ["portcmd", "{port}", LONG], 0, ECHO, LONG),

    Case("port without a UART", "no-uart", "", ["portcmd", "{port}"], 1,
         ECHO + WRITE_FAILED, line=None),
    # A Raspberry Pi Zero's ttyS0 under Debian's kernel.
    Case("poweron on ttyS0 without a UART", "no-uart", "", ["poweron"], 1, POWERON_WRITE_FAILED,
         line=None, machines=("raspi0",)),
    Case("portcmd --version", "", "", ["portcmd", "--version"], 0, "", out=r"portcmd \d+\.\d+\.\d+\n",
         line=None),

    Case("FTDI adapter: default command", "ftdi", "", ["portcmd", "{port}"], 0, ECHO, POWER_ON),
    Case("FTDI adapter: given command, on 9600 cs7 parenb cstopb -opost", "ftdi",
         "9600 cs7 parenb cstopb -opost", ["portcmd", "{port}", b"AT\n\r"], 0, ECHO, b"AT\n\r"),
    # Its far end takes bytes at a line's pace, and QEMU holds the guest while
    # that is full: the unplug may come seconds into the write.
    Case("FTDI adapter unplugged during a long write: exit 0 only with every byte there", "ftdi",
         "", ["portcmd", "{port}", payload(100000, 2)], (0, 1),
         ECHO + f"({UNPLUGGED_IN_WRITE}|{NOT_SENT})?", payload(100000, 2), line=None,
         during="until_true 10 opened portcmd ttyUSB0; unplug ttyUSB0", after="replug ttyUSB0",
         cut=True, at_most=15),

    Case("ACM gadget with a reader", "acm", "", ["portcmd", "{port}", b"AT+POWER=1\r"], 0, ECHO,
         b"AT+POWER=1\r", before="start_reader", after="stop_reader 0.5"),
    Case("ACM gadget that takes nothing; a reader afterwards receives none of it", "acm", "",
         ["portcmd", "{port}"], 1, ECHO + NOT_TAKEN, at_least=0.9, at_most=HELD_WITHIN,
         before=GADGET_HELD, after="start_reader; stop_reader 1"),
    # Without output processing, the driver takes the whole command at once:
    # the unplug comes while the program waits for it to be sent.
    Case("ACM gadget unplugged 0.4 s into a 5000-byte send that it holds", "acm", "-opost",
         ["portcmd", "{port}", payload(5000, 3)], 1, ECHO + NOT_SENT, line=None, at_most=HELD_WITHIN,
         before=GADGET_HELD, during="sleep 0.4; unplug ttyACM0"),
    Case("ACM node after an unplug", "acm", "", ["portcmd", "{port}"], 1,
         ECHO + re.escape("open_port: Unable to open - /dev/ttyACM0: No such file or directory\n"
                          "portcmd: writing the command failed: Bad file descriptor"),
         line=None, after="replug ttyACM0"),
    Case("ACM gadget at full speed that takes nothing, 30000 bytes: more than the driver's buffer",
         "acm", "-opost", ["portcmd", "{port}", payload(30000, 4)], 1, ECHO + NOT_TAKEN,
         at_least=0.9, at_most=HELD_WITHIN, before="gadget_speed full"),
    Case("ACM gadget at full speed unplugged during that blocked write", "acm", "-opost",
         ["portcmd", "{port}", payload(30000, 5)], 1, ECHO + UNPLUGGED_IN_WRITE, line=None,
         at_most=HELD_WITHIN, before=GADGET_HELD, during="sleep 0.4; unplug ttyACM0",
         after="replug ttyACM0"),
    # At full speed: the driver's queue moves in buffers of 1280 bytes. The
    # reader takes them at a 115200-baud line's pace, so that the first run
    # lasts over 2 s; the queue then goes down every 0.6 s. At high speed it
    # moves in buffers of 10240 bytes, and after the gadget took two at once
    # it stood still for over a second while the reader read what the gadget
    # held: the case sets full speed, even when it runs alone.
    # The gadget's side holds some 10 kB more than the driver: 45000 bytes.
    # A reader late on a loaded machine, or a burst that the gadget takes
    # at once, may hold the port still for a second: the first run then
    # gives up by its rule. Such a give-up is judged by what the port did.
    Case("two runs at once: 45000 bytes, then a second run 0.4 s in: the ACM gadget", "acm",
         "-opost", ["portcmd", "{port}", payload(45000, 12)], 0, ECHO,
         payload(45000, 12) + SECOND_RUN, at_least=2.0, at_most=15,
         second=["portcmd", "{port}", SECOND_RUN], second_at_most=15,
         before="gadget_at full; usb_record ttyACM0; start_slow_reader",
         after="stop_reader_when_quiet; usb_record_end", held_by_usb=True),
    # The first run's give-up throws away what the driver held of it before
    # the second run's turn, and the driver had passed nothing on: once a
    # reader comes, 1.6 s in (the first gave up at about 1 s, the second
    # waits for a second from there), only the second's command arrives.
    Case("two runs at once on an ACM gadget that takes nothing until a reader comes after the "
         "first gave up: only the second's command arrives", "acm", "-opost",
         ["portcmd", "{port}", payload(30000, 13)], 1, ECHO + NOT_TAKEN, SECOND_RUN,
         at_least=0.9, at_most=HELD_WITHIN, second=["portcmd", "{port}", SECOND_RUN],
         second_at_most=HELD_WITHIN, before=f"{GADGET_HELD}; : >/tmp/far; far=/tmp/far",
         during="sleep 1.6; read_for 1.5"),
]


def le32(value):
    """A 32-bit field of a request as a chip's log shows it."""
    return value.to_bytes(4, "little").hex()


# What each driver asks its chip for 115200 baud, the frame kept: cp210x's
# SET_BAUDRATE and SET_LINE_CTL (data bits, parity, stop bits); ch341's
# divisor registers 0x12 and 0x13 (0xcc83: 115384 baud, the chip's nearest)
# and line control register 0x18 (receiver, transmitter, parity, stop bits,
# size); pl2303's SET_LINE (rate, stop bits, parity, data bits).
AT_115200 = {
    "8N1": {"cp2102": (f"SET_BAUDRATE 0000 0000 {le32(115200)}", "SET_LINE_CTL 0800 0000"),
            "ch340": ("WRITE_REG 1312 cc83", "WRITE_REG 2518 00c3"),
            "pl2303": (f"SET_LINE 0000 0000 {le32(115200)}000008",)},
    "7E2": {"cp2102": (f"SET_BAUDRATE 0000 0000 {le32(115200)}", "SET_LINE_CTL 0722 0000"),
            "ch340": ("WRITE_REG 1312 cc83", "WRITE_REG 2518 00de"),
            "pl2303": (f"SET_LINE 0000 0000 {le32(115200)}020207",)},
}
CHIPS = ("cp2102", "ch340", "pl2303")
# cp210x asks the chip what it still holds (GET_COMM_STATUS) before a drain
# ends; ch341 and pl2303 cannot.
REPORTS_TRANSMITTER = ("cp2102",)
# cp210x: flow control is a CTS handshake in SET_FLOW's first field (0x08);
# the chip says what holds it and how much in GET_COMM_STATUS; a close purges.
CTS_HANDSHAKE = "SET_FLOW 0000 0000 .[89a-f].*"
PURGED = "PURGE 000f 0000"


def held_by_cts(queued):
    return f"GET_COMM_STATUS 0000 0000 <00000000{le32(1)}00000000{le32(queued)}000000"


CASES += [
    *(Case(f"{chip.upper()} adapter: {what}", chip, f"9600 {settings} -crtscts", command, 0, ECHO,
           sent, before=f"chip_case {chip}", after=f"settle {chip}", asked=AT_115200[frame][chip],
           drained=chip in REPORTS_TRANSMITTER)
      for chip in CHIPS for what, settings, frame, command, sent in [
          ("default command", "cs8 -parenb -cstopb", "8N1", ["portcmd", "{port}"], POWER_ON),
          ("given command, on 9600 cs7 parenb cstopb", "cs7 parenb cstopb", "7E2",
           ["portcmd", "{port}", b"AT\r"], b"AT\r")]),
    *(Case(f"CP2102 with flow control on, CTS low: {what}", "cp2102", "crtscts -opost", command, 1,
           err, at_least=0.9, at_most=HELD_WITHIN, before=f"chip_case cp2102 low{bind}",
           after=f"{unbind}settle cp2102", asked=asked)
      for what, command, err, bind, unbind, asked in [
          ("portcmd", ["portcmd", "{port}", b"AT\r"], ECHO + NOT_TAKEN, "", "",
           (CTS_HANDSHAKE, held_by_cts(3), PURGED)),
          # The driver holds most of them: it asks the chip nothing until its own are out.
          ("portcmd with 5000 bytes", ["portcmd", "{port}", payload(5000, 6)], ECHO + NOT_TAKEN,
           "", "", (CTS_HANDSHAKE, PURGED)),
          ("poweron, its /dev/ttyS0 the adapter", ["poweron"], POWERON_NOT_TAKEN,
           "; mount --bind /dev/ttyUSB1 /dev/ttyS0", "umount /dev/ttyS0; ",
           (CTS_HANDSHAKE, held_by_cts(10), PURGED))]),
    Case("CP2102 with flow control on, CTS low for 0.5 s, then high: every byte sent before the end",
         "cp2102", "crtscts -opost", ["portcmd", "{port}", payload(3000, 7)], 0, ECHO,
         payload(3000, 7), at_least=0.5, before="chip_case cp2102 low",
         during="sleep 0.5; cts cp2102 high", after="settle cp2102", asked=("cts high",),
         drained=True),
    Case("PL2303 with flow control on, CTS low: 5000 bytes", "pl2303", "crtscts -opost",
         ["portcmd", "{port}", payload(5000, 8)], 1, ECHO + NOT_TAKEN, at_least=0.9,
         at_most=HELD_WITHIN, before="chip_case pl2303 low", after="settle pl2303",
         asked=("VENDOR_WRITE 0000 006.",)),  # RTS/CTS in bits 4-7 of register 0
    # ch341 never asks its chip for flow control, and the chip sends anyway,
    # although the driver was told that CTS is low.
    Case("CH340 with flow control on, CTS low: sent all the same", "ch340", "crtscts -opost",
         ["portcmd", "{port}", payload(2000, 9)], 0, ECHO, payload(2000, 9),
         before="chip_case ch340 low", after="settle ch340", asked=("READ_REG 0706 0000 <f500",)),
    *(Case(f"{chip.upper()} unplugged 0.4 s into a {what}", chip, settings,
           ["portcmd", "{port}", payload(size, 10)], (0, 1),
           ECHO + f"({UNPLUGGED_IN_WRITE}|{NOT_SENT})?", payload(size, 10), line=None,
           at_most=HELD_WITHIN, before=f"chip_case {chip} {cts}",
           during=f"sleep 0.4; unplug {node}", after=f"replug {node}; settle {chip}", cut=True)
      for chip, node, what, settings, cts, size in [
          ("cp2102", "ttyUSB1", "held send", "crtscts -opost", "low", 5000),
          ("pl2303", "ttyUSB3", "held send", "crtscts -opost", "low", 5000),
          ("ch340", "ttyUSB2", "20000-byte send", "-crtscts -opost", "high", 20000)]),
]


# Two runs at once, on every driver: the first sends for over 2 s at a
# 115200-baud line's pace, the second starts 0.4 s in; both exit 0 and the far
# end has the first command whole, then the second. How each port gets that
# pace: the UARTs and the FTDI adapter from their far end, a FIFO read at
# that pace (machines.LineEnd; QEMU sends as fast as its far end takes); the
# chips from chip.c, which sends at the line rate that the driver set; the
# ACM gadget from a reader of ttyGS0 at that pace (USB itself is faster);
# ttyS0 from its far end, which reads 1 KiB every 0.5 s, so that its queue
# moves in steps, for about 5 s, the second run 0.3 s in. QEMU's PL011 and
# FTDI adapter wait for a full far end with the whole guest stopped, its
# timers too, so that a second run sees a tick only now and then: the
# PL011's first run is 120000 bytes, about 10 s, for the second to see over
# a second of ticks; on the FTDI adapter it sees hardly any however long the
# first runs, and its case shows the turn and the order, not that wait.
TWO_RUNS = payload(30000, 11)
LONG_RUN = payload(120000, 14)
CASES += [
    Case(f"two runs at once: {len(first)} bytes, then a second run "
         f"{f'{at} s in' if at else 'once the first has the port'}: {what}", role,
         "-crtscts -opost", ["portcmd", "{port}", first], 0, ECHO, first + SECOND_RUN,
         at_least=2.0, at_most=20, second=["portcmd", "{port}", SECOND_RUN], second_at=at,
         second_at_most=20, before=before, after=after, machines=where)
    for what, role, first, at, before, after, where in [
        ("the 8250", "uart", TWO_RUNS, 0.4, "", "", ("amd64",)),
        ("the PL011", "uart", LONG_RUN, 0.4, "", "", ("arm64", "armhf")),
        # The guest's own sleeps last as long as its far end is full: no time
        # to wait, only the first run's lock.
        ("the FTDI adapter", "ftdi", TWO_RUNS, 0, "", "", ()),
        ("the 8250 behind a slow reader", "ttyS0", TWO_RUNS, 0.3, "", "", ()),
        *((f"the {chip.upper()}", chip, TWO_RUNS, 0.4, f"chip_case {chip}", f"settle {chip}", ())
          for chip in ("cp2102", "ch340", "pl2303"))]]
# Turns are per port: one run on the kernel's node, the other on a second
# node of the same device (mknod) or through a link to that node. The second
# starts once the first has the port, without the guest's sleeps: QEMU's
# PL011 stops the whole guest while its far end is full, and a second run
# 0.4 s in may then start only after the first has ended.
CASES += [
    Case(f"two runs at once on two nodes of one UART: {what}", "uart", "-crtscts -opost",
         ["portcmd", first, TWO_RUNS], 0, ECHO, TWO_RUNS + SECOND_RUN, at_least=2.0, at_most=15,
         second=["portcmd", second, SECOND_RUN], second_at=0, second_at_most=15,
         before='second_node "${port#/dev/}"', machines=("amd64", "arm64", "armhf"))
    for what, first, second in [
        ("the first on a node made with mknod", "second-{port}", "{port}"),
        ("the second through a by-id link to that node", "{port}", "serial/by-id/guest-{port}")]]
# Runs on a second node of a UART whose kernel-named node cannot serve for
# the turn take turns all the same, on the node that they were given: the
# kernel's node missing, or unopenable (on a mount without devices), or
# another device's node bound over its path. Then the turn is not that
# device's either: a run on it that holds its turn, stopped, delays neither.
# On one machine: the port's node is looked for alike on every one.
CASES += [
    Case(f"two runs at once on a second node of one UART whose kernel node is {what}", "uart",
         "-crtscts -opost", ["portcmd", "second-{port}", TWO_RUNS], 0, ECHO,
         TWO_RUNS + SECOND_RUN, at_least=2.0, at_most=15,
         second=["portcmd", "second-{port}", SECOND_RUN], second_at=0, second_at_most=15,
         before=f'{before}hide_kernel_node "${{port#/dev/}}" {how}',
         after=f'show_kernel_node "${{port#/dev/second-}}"{after}', machines=("amd64",))
    for what, before, how, after in [
        ("missing", "", "missing", ""),
        ("on a mount without devices", "", "nodev", ""),
        ("ttyS0's node bound over it, a run on ttyS0 stopped while it has its turn",
         "stopped_run ttyS0; ", "ttyS0", "; go_on_stopped_run")]]
# A run that waits for its turn leaves the line alone: on a CP2102 (whose
# drain waits until the chip has sent all), its set-up's requests come only
# after the last byte of the run before it. The line is made faster while the
# first sends, so that the second's set-up has something to ask for.
CASES += [
    Case("two runs at once on a CP2102, the line changed while the first sends: the second "
         "sets it up only once the first's last byte is out", "cp2102", "-crtscts -opost",
         ["portcmd", "{port}", TWO_RUNS], 0, ECHO, TWO_RUNS + SECOND_RUN, at_least=1.0,
         at_most=20, second=["portcmd", "{port}", SECOND_RUN], second_at=0, second_at_most=20,
         second_before='until_true 10 [ -s "$far" ]; linespeed "$port" 230400',
         second_asked=(f"SET_BAUDRATE 0000 0000 {le32(230400)}",
                       f"SET_BAUDRATE 0000 0000 {le32(115200)}"),
         before="chip_case cp2102", after="settle cp2102")]
# On a port with every modem line low and clocal off, so that a blocking
# open of the port's own node, for the turn, would wait for carrier.
CASES += [
    Case(f"two runs at once on two nodes of one UART, no carrier, clocal off: {what}", "ttyS0",
         "-crtscts -opost -clocal", ["portcmd", first, TWO_RUNS], 0, ECHO,
         TWO_RUNS + SECOND_RUN, at_least=2.0, at_most=20,
         second=["portcmd", second, SECOND_RUN], second_at=0.3, second_at_most=20,
         before='second_node "${port#/dev/}"', machines=("amd64",))
    for what, first, second in [("the first on a node made with mknod", "second-{port}", "{port}")]]
# Many short runs at once: each open may meet the end of another's close,
# which the kernel reports as EAGAIN while a tick is pending.
MANY = 200
CASES += [
    Case(f"{MANY} short runs at once on one UART: each exit 0, each command whole", "uart",
         "-crtscts -opost", ["sh", "-c", f"i=0; while [ $i -lt {MANY} ]; do portcmd {{port}} & "
                             "pids=\"$pids $!\"; i=$((i + 1)); done; s=0; "
                             "for p in $pids; do wait $p || s=1; done; exit $s"],
         0, f"({ECHO}){{{MANY}}}", POWER_ON * MANY, at_most=30, machines=("amd64",)),
]
# Behind a first run that the line holds, the second gives up within 3 s,
# and neither command reaches the far end. Both count a second from the
# first's last progress, and the first has counted from before the second
# started: it gives up first and ends its turn; the second, still waiting,
# takes it and is held itself.
CASES += [
    Case(f"two runs at once, the first held: flow control on, CTS low: {what}", role,
         "crtscts -opost", ["portcmd", "{port}", b"AT+HELD\r"], 1, ECHO + NOT_TAKEN,
         at_least=0.9, at_most=HELD_WITHIN, **HELD_SECOND,
         before=before, after=after)
    for what, role, before, after in [
        ("the 8250", "ttyS0", "", ""),
        ("the CP2102", "cp2102", "chip_case cp2102 low", "settle cp2102")]]


# Ten starts of a program in the guest (the init's `speed`), in seconds, on
# a machine with cores to spare (0.15 to 0.19 s measured on amd64); a guest that takes longer, at the start of its cases or
# at their end, shares its cores or is slower, and its bounds are stretched
# by as much.
SPEED_REFERENCE = 0.2


def held_within(bound, speed):
    return bound * max(1.0, speed / SPEED_REFERENCE)


def bound_text(at_most, speed):
    if speed <= SPEED_REFERENCE:
        return f"{at_most:.2f} s"
    return (f"{at_most:.2f} s (stretched by {speed / SPEED_REFERENCE:.2f}: the guest took "
            f"{speed:.2f} s for ten starts, against {SPEED_REFERENCE} s)")


def role_of(case, machine):
    """The role of the machine's port that the case runs on, or None."""
    wanted = case.port if isinstance(case.port, tuple) else (case.port,)
    return next((role for role in wanted if role == "" or role in
                 (port.role for port in machine.ports)), None)


def runs_on(case, name, machine):
    return (not case.machines or name in case.machines) and role_of(case, machine) is not None


def node(machine, role):
    if role == "":
        return "null"
    return next(port.node for port in machine.ports if port.role == role)


def case_node(machine, case):
    return node(machine, role_of(case, machine))


def shell_word(word, payloads):
    """The word as the guest's shell gets it: long ones from a file."""
    if isinstance(word, str):
        word = word.encode()
    assert b"\0" not in word and not word.endswith(b"\n"), word
    if re.fullmatch(rb"[A-Za-z0-9 :<>/=._;-]*", word):
        return "'" + word.decode() + "'"
    if len(word) > 64:
        name = f"payload{len(payloads)}"
        payloads.append((name, stat.S_IFREG | 0o644, word))
        return f'"$(cat /{name})"'
    return "\"$(printf '" + "".join(f"\\{byte:03o}" for byte in word) + "')\""


def with_port(command, port):
    return [word.replace("{port}", port) if isinstance(word, str) else word for word in command]


def second_script(number, case, port, payloads):
    """The file in the guest that starts the case's second run: it notes
    when, then becomes the run (bounded, as the first)."""
    if not case.second:
        return ""
    words = " ".join(shell_word(word, payloads) for word in with_port(case.second, port))
    payloads.append((f"second{number}", stat.S_IFREG | 0o644,
                     # Then not before the first run has the port (a lock
                     # more than before the case shows; or, taking no turn,
                     # it sends), so that a first run slow to start is not
                     # overtaken: looked for without sleeping, since a guest
                     # held by a full far end sleeps for as long as that lasts.
                     f"uart_sent {port}; sent_before=${{sent:-0}}\n"
                     f"sleep {case.second_at}\n"
                     'i=0; until more_locks_than "$locks_before" || '
                     f'more_sent_than {port} "$sent_before" || [ $i -ge 5000 ]; do\n'
                     "    i=$((i + 1))\ndone\n"
                     f"{case.second_before}\n"
                     "cut -d' ' -f1 /proc/uptime >/tmp/second_start\n"
                     f"exec timeout 40 {words}\n".encode()))
    return f"/second{number}"


def cases_script(machine, cases, payloads):
    lines = []
    for number, case in enumerate(cases):
        port = case_node(machine, case)
        words = [f"case{number}", port, case.settings, case.before, case.during, case.after,
                 second_script(number, case, port, payloads), *with_port(case.command, port)]
        lines.append("run_case " + " ".join(shell_word(word, payloads) for word in words))
    return "\n".join(lines) + "\n"


def settings(field_text):
    fields = [int(field, 16) for field in field_text.split(":")]
    return {"iflag": fields[0], "oflag": fields[1], "cflag": fields[2], "lflag": fields[3],
            "cc": fields[4:]}


def set_up(line):
    speed = termios.CBAUD | termios.CBAUDEX
    return dict(line, cflag=(line["cflag"] & ~speed) | termios.B115200 | termios.CLOCAL | termios.CREAD)


def recorded(data):
    return f"{len(data)}:{hashlib.sha256(data).hexdigest()}"


def echoed(command, port):
    """The node that portcmd echoes: the one that its command names."""
    words = with_port(command, port)
    name = words[1] if words[0] == "portcmd" and len(words) > 1 else port
    return f"/dev/{name}"


def wanted_err(err, command, port):
    return err.replace("{echo}", re.escape(f"{echoed(command, port)}: ") + r"[^\n]*\n")


def check_second(case, port, report, speed):
    """The second run: its status, standard error and time, and that it
    started while the first still ran."""
    if "second" not in report:
        return ["the guest did not report the second run"]
    status, end, start = report["second"].split(":")
    problems = []
    if int(status) != case.second_status:
        problems.append(f"the second run's exit status {status}, not {case.second_status}")
    err = bytes.fromhex(report["err2"]).decode(errors="replace")
    if not re.fullmatch(wanted_err(case.second_err, case.second, port), err):
        problems.append(f"the second run's standard error {err!r}")
    if bytes.fromhex(report["out2"]):
        problems.append(f"the second run's standard output {bytes.fromhex(report['out2'])!r}")
    took, at_most = float(end) - float(start), held_within(case.second_at_most, speed)
    if took > at_most:
        problems.append(f"the second run took {took:.2f} s, not within {bound_text(at_most, speed)}")
    if float(start) >= float(report["end"]):
        problems.append(f"the second run started {float(start) - float(report['start']):.2f} s in, "
                        "after the first had ended: they never met")
    return problems


# The promise: a run gives up on a held line only after a second in which
# the line made no progress.
HELD_AFTER = 1.0


def usb_stall(report):
    """From the port's USB record: the seconds from the port's last progress
    (a transfer out submitted, or one done) to the first run's give-up (its
    flush, the first transfer cut short), or why they cannot be told."""
    events = [(kind, float(at), int(status)) for kind, at, status in
              (event.split(":") for event in report.get("usb", "").split(",") if event)]
    flush = next((at for kind, at, status in events if kind == "C" and status != 0), None)
    if flush is None:
        return None, f"the port's USB record has no transfer cut short by a flush: {events[-5:]}"
    progress = [at for kind, at, status in events if at <= flush and (kind == "S" or status == 0)]
    if not progress:
        return None, "the port's USB record has no transfer before the flush"
    return flush - max(progress), None


def gave_up(case, report):
    """Whether the case's first run gave up on a held line, which the port's
    USB record then judges."""
    return case.held_by_usb and report is not None and int(report["status"]) == 1


def check_give_up(case, report):
    """A give-up only after a second without progress (the first command's
    first transfer, or one done), and the far end has the start of the
    first command, then the second's."""
    problems = []
    stall, why = usb_stall(report)
    if why:
        problems.append(why)
    elif stall < HELD_AFTER:
        problems.append(f"the first run gave up {stall:.2f} s after its port's last transfer, "
                        f"not after at least {HELD_AFTER} s without one: the line still moved")
    if "far" not in report:
        return problems + ["the guest's reader recorded nothing"]
    length, second = int(report["far"].split(":")[0]), case.second[-1]
    want = case.command[-1][:max(0, length - len(second))] + second
    if report["far"] != recorded(want):
        problems.append(f"the far end in the guest recorded {report['far']}, want the start of "
                        f"the first command, then the second's: {recorded(want)}")
    return problems


def check(case, port, report, speed):
    problems = []
    if report is None:
        return ["the guest did not report it"]
    held = gave_up(case, report)
    allowed = case.status if isinstance(case.status, tuple) else (case.status,)
    if int(report["status"]) not in allowed and not held:
        problems.append(f"exit status {report['status']}, not {case.status}")
    err = bytes.fromhex(report["err"]).decode(errors="replace")
    if not re.fullmatch(wanted_err(ECHO + NOT_TAKEN if held else case.err, case.command, port), err):
        problems.append(f"standard error {err!r}")
    out = bytes.fromhex(report["out"]).decode(errors="replace")
    if not re.fullmatch(case.out, out):
        problems.append(f"standard output {out!r}")
    took = float(report["end"]) - float(report["start"])
    at_most = held_within(case.at_most, speed)
    # A give-up is judged by the port's USB record, not by the time.
    at_least = 0.0 if held else case.at_least
    if not at_least <= took <= at_most:
        problems.append(f"took {took:.2f} s, not {at_least}..{bound_text(at_most, speed)}")
    if case.second:
        problems += check_second(case, port, report, speed)
    if case.line is not None:
        if not report["before"] or not report["after"]:
            problems.append("the port's settings could not be read")
        else:
            before, after = settings(report["before"]), settings(report["after"])
            want = set_up(before) if case.line == "set up" else before
            if want != after:
                problems.append(f"line settings {after}, want {want}")
    if held:
        problems += check_give_up(case, report)
    elif "far" in report:
        # Cut short, the start of the bytes, of whatever length arrived.
        cut = case.cut and int(report["status"]) != 0
        want = case.sent[:int(report["far"].split(":")[0])] if cut else case.sent
        if report["far"] != recorded(want):
            problems.append(f"the far end in the guest recorded {report['far']}, "
                            f"want {recorded(want)}")
    if "asked" in report:
        problems += check_chip(case, report)
    return problems


def check_chip(case, report):
    """What the run asked of the chip, and whether it had sent every byte
    before the run ended."""
    log = bytes.fromhex(report["asked"]).decode(errors="replace").splitlines()
    if "@@run" not in log or "@@ran" not in log:
        return [f"the chip's log has no run: {log[:20]}"]
    during = [line.split(None, 1)[-1] for line in log[log.index("@@run") + 1:log.index("@@ran")]]
    problems = []
    requests = iter(during)
    for pattern in case.asked:
        if not any(re.fullmatch(pattern, line) for line in requests):
            problems.append(f"the chip was not asked {pattern!r} (in this order); the run's log:")
            problems += [f"  {line}" for line in during[:60]]
            break
    # "sent N": the chip's buffer ran empty with N bytes on the wire.
    sent = [int(line.split()[1]) for line in during if line.startswith("sent ")]
    if case.drained and sent[-1:] != [len(case.sent)]:
        problems.append(f"the chip had sent {sent[-1:] or 'none'} of {len(case.sent)} bytes "
                        "when the run ended")
    if case.second_asked:
        since = [line.split(None, 1)[-1] for line in log[log.index("@@run") + 1:]]
        problems += check_second_asked(case, [line for line in since if not line.startswith("@@")])
    return problems


def check_second_asked(case, log):
    """The second run's set-up, in the chip's log from the first run's start
    on: after the change made for it, and only once the chip had sent the
    first command's last byte (its buffer ran empty with that on the wire)."""
    change, *patterns = case.second_asked
    at = next((at for at, line in enumerate(log) if re.fullmatch(change, line)), None)
    if at is None:
        return [f"the chip was not asked {change!r} before the second run; its log:",
                *(f"  {line}" for line in log[:60])]
    first, sent = len(case.command[-1]), 0
    for line in log[at + 1:]:
        if line.startswith("sent "):
            sent = int(line.split()[1])
        elif patterns and re.fullmatch(patterns[0], line):
            if sent < first:
                return [f"the second run asked {line!r} before the chip had sent the first "
                        f"command's last byte (its buffer last ran empty with {sent or 'none'} "
                        f"of those {first} bytes out); the log from the change on:",
                        *(f"  {line}" for line in log[at:at + 40])]
            patterns.pop(0)
    if patterns:
        return [f"the second run did not ask {patterns[0]!r} (in this order) after the change; "
                "the log from the change on:", *(f"  {line}" for line in log[at:at + 40])]
    return []


def check_far_end(machine, role, arrived, cases, reports):
    """What reached a far end of the host's: the cases' bytes, in order; of
    a case that may be cut short (one on a port), only the start when it
    failed."""
    want = b""
    for at, (number, case) in enumerate(cases):
        if case.cut:
            status = int(reports.get(f"case{number}", {}).get("status", -1))
            rest = b"".join(later.sent for _, later in cases[at + 1:])
            cut = arrived[len(want):len(arrived) - len(rest)]
            if (arrived.startswith(want) and arrived.endswith(rest) and
                    len(arrived) >= len(want) + len(rest) and
                    (cut == case.sent if status == 0 else case.sent.startswith(cut))):
                return f"ok   far end of {node(machine, role)}: {len(arrived)} bytes, as sent" + (
                    "" if status == 0 else f" (the unplugged case's first {len(cut)})")
            break
        want += case.sent
    else:
        if arrived == want:
            return f"ok   far end of {node(machine, role)}: {len(want)} bytes, exactly those sent"
    return (f"FAIL far end of {node(machine, role)}: {arrived[:100]!r}... ({len(arrived)} bytes),"
            f" want {want[:100]!r}... ({len(want)} bytes and the cut case)")


def main():
    name, portcmd, poweron, cache = sys.argv[1:5]
    helpers = sys.argv[5:7]
    machine = machines.MACHINES[name]
    chips = any(port.role in CHIPS for port in machine.ports)
    if chips and len(helpers) != 2:
        fail(f"the {name} machine plays the adapters' chips: give chip.c's and linespeed.c's "
             "programs")
    for program in (portcmd, poweron, *(helpers if chips else [])):
        if not machines.is_static(program):
            fail(f"{program} is not static: the guest has no C library to run it")
    # PORTCMD_GUEST_CASES, a regular expression: only the cases whose names
    # it finds, to work on some.
    only = re.compile(os.environ.get("PORTCMD_GUEST_CASES", ""))
    cases = [case for case in CASES if runs_on(case, name, machine) and only.search(case.name)]
    where = machines.fetch(machine, cache)

    with tempfile.TemporaryDirectory(prefix="portcmd-guest-") as work:
        payloads = []
        script = cases_script(machine, cases, payloads)
        image = os.path.join(work, "initramfs.gz")
        machines.initramfs(image, where, os.path.join(here, "init"), [
            ("cases", stat.S_IFREG | 0o644, script.encode()),
            ("ports", stat.S_IFREG | 0o644, "".join(
                f"{port.node}\n" for port in machine.ports if port.far != "console").encode()),
            ("bin/portcmd", stat.S_IFREG | 0o755, machines.read(portcmd)),
            ("bin/poweron", stat.S_IFREG | 0o755, machines.read(poweron)),
            *((f"bin/{helper}", stat.S_IFREG | 0o755, machines.read(program))
              for helper, program in zip(("chip", "linespeed"), helpers) if chips),
            *(machine.timer.FILES if machine.timer else []),
            *payloads,
        ], machine.modules)
        far_ends = {}
        for port in machine.ports:
            if port.far == "pty":
                far_ends[port.node] = machines.FarEnd(chunk=1024, pause=0.5)
            elif port.far == "line":
                far_ends[port.node] = machines.LineEnd(os.path.join(work, port.node))
            elif port.far in ("file", "console"):
                far_ends[port.node] = machines.own_file(os.path.join(work, port.node))
        # Every far end is the test's own: never a serial node of this machine.
        for far in far_ends.values():
            if not (far.is_own() if isinstance(far, machines.FarEnd) else far.is_own(work)
                    if isinstance(far, machines.LineEnd) else machines.is_own_file(far, work)):
                fail("a far end is not the test's own pty or file: the guest is not started")

        # Nothing shows on the console during a case: its bound, with room
        # for the boot before the first.
        quiet = 2 * max(60, *(case.at_most for case in cases))
        timer = machine.timer(os.path.join(work, "timer.trace")) if machine.timer else None
        qemu_run, stopped, took = machines.boot(machine, where, image,
                                                machines.port_options(machine, far_ends),
                                                far_ends[machine.console()], quiet, timer)
        console = machines.read(far_ends[machine.console()])
        log = console.decode(errors="replace").replace("\r\n", "\n")
        arrived = {port.role: (machines.read(far) if isinstance(far, str) else far.finish())
                   for port in machine.ports if port.far in ("pty", "line", "file")
                   for far in [far_ends[port.node]]}
    # The firmware's banner on ttyS0, before the kernel starts, is none of the cases'.
    banner = re.match(machine.banner.encode(), arrived.get("ttyS0", b"")) if machine.banner else None
    if banner:
        arrived["ttyS0"] = arrived["ttyS0"][banner.end():]

    if qemu_run is None or qemu_run.returncode != 0 or "@@done" not in log:
        how = stopped or f"exit {qemu_run.returncode}: {qemu_run.stderr.decode()}"
        fail(f"the {name} guest did not run to its end ({how}); its console:\n{log[-3000:]}")

    reports = {}
    # Not only at the start of a line: QEMU's mini UART sends a stray byte or
    # two whenever the kernel sets the line up (the first line of init's own).
    for match in re.finditer(r"@@case (\S+) (.*)$", log, re.MULTILINE):
        reports[match[1]] = dict(field.split("=", 1) for field in match[2].split())
    speeds = [float(end) - float(start) for start, end in
              re.findall(r"@@speed \S+ (\S+) (\S+)$", log, re.MULTILINE)]
    speed = max(speeds, default=SPEED_REFERENCE)
    print(f"guest {name}: ten starts of a program took {' and '.join(f'{s:.2f}' for s in speeds)} s")
    if timer and (counted := timer.counted(log)) is not None:
        print(f"guest {name}: a loop held still by the host for {timer.HOLD} s took "
              f"{counted:.2f} s more of the guest's time than the same loop unheld")
    failures = 0
    for number, case in enumerate(cases):
        report = reports.get(f"case{number}")
        problems = check(case, case_node(machine, case), report, speed)
        # The console's far end is no case's: a command sent there must not be in it.
        command, on_console = case.command[-1], case_node(machine, case) == machine.console()
        if on_console and isinstance(command, bytes) and command in console:
            problems.append("the command reached the console's far end")
        seconds = (f" ({float(report['end']) - float(report['start']):.1f} s)"
                   if report and "end" in report else "")
        print(f"{'FAIL' if problems else 'ok  '} {case_node(machine, case)}: {case.name}{seconds}")
        if not problems and gave_up(case, report):
            stall = usb_stall(report)[0]
            print(f"       the first run gave up {stall:.2f} s after its port's last transfer")
        for problem in problems:
            print(f"       {problem}")
        failures += bool(problems)
    for role, data in arrived.items():
        verdict = check_far_end(machine, role, data,
                                [(n, case) for n, case in enumerate(cases)
                                 if role_of(case, machine) == role], reports)
        print(verdict)
        failures += verdict.startswith("FAIL")
    if len(speeds) != 2:  # the bounds come from both
        print(f"FAIL the guest's speed was measured {len(speeds)} times, not before and after "
              "its cases")
        failures += 1
    for line in log.splitlines():
        if line.startswith("@@setup"):
            print(f"FAIL {line}")
            failures += 1
    if timer and (problem := timer.clock_problem(log)):
        print(f"FAIL {problem}")
        failures += 1
    print(f"guest {name}: Linux {machines.kernel_version(where)}, one boot, {took:.1f} s")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
