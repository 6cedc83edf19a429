"""Runs the built static portcmd and poweron inside a guest machine (QEMU,
software emulation) on Linux's own 8250 UART driver, for what a pseudo-terminal
cannot show: parity, 7 bits, stop bits, carrier, flow control and the driver's
output queue.

The guest's ports, in order of the -serial options:
  ttyS0  far end a pty that this test made and reads: every modem line reads low
  ttyS1  far end a file that records every byte: CTS, DSR and DCD read high
  ttyS2  the guest's console, where it reports each case
  ttyS3  no UART behind it

One boot runs every case of the table below, in order; each reports its exit
status, standard output and error, run time and the port's settings before
and after. The bytes that reach a far end are checked against the cases of
that port, in order.

usage: run.py PORTCMD POWERON CACHE_DIR
"""
import dataclasses
import gzip
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

here = os.path.dirname(os.path.abspath(__file__))
portcmd, poweron, cache = sys.argv[1:4]

POWER_ON = b"\r*pow=on#\r"
LONG = b"".join(b"line %04d of a command longer than the driver's buffer\r" % i for i in range(100))
NOT_TAKEN = ("portcmd: the command was not sent: the line did not take it "
             "(is flow control on and the device not ready?)\n")


def echo(port):
    """portcmd's echo of the path: the description is of whatever errno is current."""
    return re.escape(f"/dev/{port}: ") + r"[^\n]*\n"


@dataclasses.dataclass
class Case:
    name: str
    port: str  # the guest's port, set to `settings` just before the run
    settings: str
    command: list  # of bytes or str
    status: int
    err: str  # a regular expression
    sent: bytes = b""  # what reaches the far end
    # "set up": 115200, clocal and cread, the rest kept; "untouched"; None: not checked
    line: str = "set up"
    at_most: float = 5.0  # seconds the run may take
    at_least: float = 0.0


CASES = [
    Case("poweron on the real ttyS0 keeps 7 bits, odd parity, 2 stop bits", "ttyS0",
         "9600 cs7 parenb parodd cstopb -clocal -cread -crtscts", ["poweron"], 0, "", POWER_ON),
    Case("portcmd, default command, on 7 bits, even parity, 2 stop bits, flow control", "ttyS1", "9600 cs7 parenb cstopb crtscts -clocal",
         ["portcmd", "ttyS1"], 0, echo("ttyS1"), POWER_ON),
    Case("portcmd, given command, on 7 bits, odd parity, flow control", "ttyS1", "19200 cs7 parenb parodd crtscts",
         ["portcmd", "ttyS1", b"AT\r", b"ignored"], 0, echo("ttyS1"), b"AT\r"),
    Case(f"portcmd, command of {len(LONG)} bytes, more than the driver's buffer", "ttyS1", "cs8 -parenb cstopb crtscts",
         ["portcmd", "ttyS1", LONG], 0, echo("ttyS1"), LONG),
    Case("port without a UART", "ttyS3", "",
         ["portcmd", "ttyS3"], 1, echo("ttyS3") + "portcmd: writing the command failed: "
         "Input/output error", line=None),
    Case("no carrier: a blocking open waits", "ttyS0", "-clocal -crtscts",
         ["timeout", "2", "sh", "-c", ": <>/dev/ttyS0"], 143, r"(Terminated\n)?", line="untouched",
         at_least=1.9),
    Case("no carrier: portcmd does not wait", "ttyS0", "-clocal -crtscts",
         ["portcmd", "ttyS0", b"ATZ\r"], 0, echo("ttyS0"), b"ATZ\r", at_most=1.0),
    Case("flow control on, CTS low: portcmd", "ttyS0", "crtscts",
         ["portcmd", "ttyS0", b"AT\r"], 1, echo("ttyS0") + re.escape(NOT_TAKEN), at_most=2.0),
    Case("flow control on, CTS low: poweron", "ttyS0", "crtscts", ["poweron"], 1,
         re.escape("poweron: the command was not sent: the line did not take it\n"), at_most=2.0),
    # What a plain write and close does on that line: close waits the kernel's
    # closing time, 30 s, throws the bytes away and reports success.
    Case("flow control on, CTS low: write and close alone", "ttyS0", "crtscts",
         ["sh", "-c", "printf 'AT\\r' >/dev/ttyS0"], 0, "", line="untouched", at_least=29, at_most=35),
]


def shell_word(word):
    if isinstance(word, str):
        word = word.encode()
    assert b"\0" not in word and not word.endswith(b"\n"), word
    if re.fullmatch(rb"[A-Za-z0-9 :<>/=._-]*", word):
        return "'" + word.decode() + "'"
    return "\"$(printf '" + "".join(f"\\{byte:03o}" for byte in word) + "')\""


def cases_script():
    lines = []
    for number, case in enumerate(CASES):
        words = [f"case{number}", case.port, case.settings, *case.command]
        lines.append("run_case " + " ".join(shell_word(word) for word in words))
    return "\n".join(lines) + "\n"


def cpio(entries):
    """A cpio archive, newc format: (name, mode, data or a device's (major, minor))."""
    out = bytearray()

    def entry(number, name, mode, data=b"", device=(0, 0)):
        name = name.encode() + b"\0"
        fields = [number, mode, 0, 0, 1, 0, len(data), 0, 0, *device, len(name), 0]
        out.extend(b"070701" + b"".join(b"%08X" % field for field in fields) + name)
        out.extend(b"\0" * (-len(out) % 4) + data)
        out.extend(b"\0" * (-len(out) % 4))

    for number, (name, mode, content) in enumerate(entries, start=1):
        if stat.S_ISCHR(mode):
            entry(number, name, mode, device=content)
        else:
            entry(number, name, mode, content)
    entry(0, "TRAILER!!!", 0)
    return bytes(out)


def initramfs(path):
    def file(name):
        with open(name, "rb") as source:
            return source.read()

    entries = [
        ("bin", stat.S_IFDIR | 0o755, b""),
        ("dev", stat.S_IFDIR | 0o755, b""),
        ("dev/console", stat.S_IFCHR | 0o600, (5, 1)),
        ("proc", stat.S_IFDIR | 0o755, b""),
        ("sys", stat.S_IFDIR | 0o755, b""),
        ("init", stat.S_IFREG | 0o755, file(os.path.join(here, "init"))),
        ("cases", stat.S_IFREG | 0o644, cases_script().encode()),
        ("bin/busybox", stat.S_IFREG | 0o755, file(os.path.join(cache, "busybox"))),
        ("bin/portcmd", stat.S_IFREG | 0o755, file(portcmd)),
        ("bin/poweron", stat.S_IFREG | 0o755, file(poweron)),
    ]
    with gzip.open(path, "wb", compresslevel=1) as out:
        out.write(cpio(entries))


def is_static(program):
    """No program interpreter (PT_INTERP) among the ELF program headers."""
    with open(program, "rb") as elf:
        image = elf.read()
    offset, = struct.unpack_from("<Q", image, 0x20)
    size, count = struct.unpack_from("<HH", image, 0x36)
    return all(struct.unpack_from("<I", image, offset + i * size)[0] != 3 for i in range(count))


def fail(message):
    print(f"guest: {message}", file=sys.stderr)
    sys.exit(1)


class FarEnd:
    """A pty of the test's own, read for as long as the guest runs."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # no translation at this end
        self.path = os.ttyname(self.slave)
        self.bytes = b""
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.bytes += chunk

    def is_own(self):
        node = os.stat(self.path)
        return (stat.S_ISCHR(node.st_mode) and node.st_rdev == os.fstat(self.slave).st_rdev
                and self.path.startswith("/dev/pts/"))


def settings(field_text):
    fields = [int(field, 16) for field in field_text.split(":")]
    return {"iflag": fields[0], "oflag": fields[1], "cflag": fields[2], "lflag": fields[3],
            "cc": fields[4:]}


def set_up(line):
    speed = termios.CBAUD | termios.CBAUDEX
    return dict(line, cflag=(line["cflag"] & ~speed) | termios.B115200 | termios.CLOCAL | termios.CREAD)


def check(case, report):
    problems = []
    if report is None:
        return ["the guest did not report it"]
    if int(report["status"]) != case.status:
        problems.append(f"exit status {report['status']}, not {case.status}")
    err = bytes.fromhex(report["err"]).decode(errors="replace")
    if not re.fullmatch(case.err, err):
        problems.append(f"standard error {err!r}")
    if report["out"]:
        problems.append(f"standard output {bytes.fromhex(report['out'])!r}")
    took = float(report["end"]) - float(report["start"])
    if not case.at_least <= took <= case.at_most:
        problems.append(f"took {took:.2f} s, not {case.at_least}..{case.at_most} s")
    if case.line is not None:
        before, after = settings(report["before"]), settings(report["after"])
        want = set_up(before) if case.line == "set up" else before
        if want != after:
            problems.append(f"line settings {after}, want {want}")
    return problems


def main():
    for program in (portcmd, poweron):
        if not is_static(program):
            fail(f"{program} is not static: the guest has no C library to run it")
    qemu = shutil.which("qemu-system-x86_64")
    if qemu is None:
        fail("no qemu-system-x86_64: install qemu-system-x86 (scripts/deps does)")
    if subprocess.run([os.path.join(here, "fetch"), cache]).returncode:
        fail("cannot fetch the guest's kernel and busybox")

    with tempfile.TemporaryDirectory(prefix="portcmd-guest-") as work:
        image = os.path.join(work, "initramfs.gz")
        initramfs(image)
        far0 = FarEnd()
        far1 = os.path.join(work, "ttyS1")
        console = os.path.join(work, "console")
        for name in (far1, console):
            open(name, "wb").close()
        # Every far end is the test's own: never a serial node of this machine.
        if not far0.is_own() or not all(stat.S_ISREG(os.lstat(name).st_mode) for name in (far1, console)):
            fail("a far end is not the test's own pty or file: the guest is not started")

        started = time.monotonic()
        command = [
            qemu, "-accel", "tcg", "-m", "256", "-nodefaults", "-display", "none",
            "-monitor", "none", "-no-reboot", "-kernel", os.path.join(cache, "vmlinuz"),
            "-initrd", image, "-append", "console=ttyS2 panic=-1 quiet",
            "-chardev", f"serial,id=far0,path={far0.path}", "-serial", "chardev:far0",
            "-chardev", f"file,id=far1,path={far1}", "-serial", "chardev:far1",
            "-chardev", f"file,id=console,path={console}", "-serial", "chardev:console",
        ]
        try:
            qemu_run = subprocess.run(command, capture_output=True, timeout=300)
        except subprocess.TimeoutExpired:
            qemu_run = None
        took = time.monotonic() - started
        time.sleep(0.2)  # the last bytes on the pty
        with open(console, "rb") as text:
            log = text.read().decode(errors="replace").replace("\r\n", "\n")
        with open(far1, "rb") as recorded:
            far_ends = {"ttyS0": far0.bytes, "ttyS1": recorded.read()}

    if qemu_run is None or qemu_run.returncode != 0 or "@@done" not in log:
        how = "timed out" if qemu_run is None else f"exit {qemu_run.returncode}: {qemu_run.stderr.decode()}"
        fail(f"the guest did not run to its end ({how}); its console:\n{log[-3000:]}")

    reports = {}
    for match in re.finditer(r"^@@case (\S+) (.*)$", log, re.MULTILINE):
        reports[match[1]] = dict(field.split("=", 1) for field in match[2].split())
    failures = 0
    for number, case in enumerate(CASES):
        problems = check(case, reports.get(f"case{number}"))
        print(f"{'FAIL' if problems else 'ok  '} {case.name}")
        for problem in problems:
            print(f"       {problem}")
        failures += bool(problems)
    for port, arrived in far_ends.items():
        want = b"".join(case.sent for case in CASES if case.port == port)
        if arrived == want:
            print(f"ok   far end of {port}: {len(want)} bytes, exactly those sent")
        else:
            print(f"FAIL far end of {port}: {arrived[:200]!r} ({len(arrived)} bytes),"
                  f" want {want[:200]!r} ({len(want)} bytes)")
            failures += 1
    for line in log.splitlines():
        if line.startswith("@@setup"):
            print(f"FAIL {line}")
            failures += 1
    print(f"guest: one boot, {took:.1f} s")
    sys.exit(1 if failures else 0)


main()
