"""The guest machines that the real-driver tiers boot under QEMU (software
emulation), and what they share: fetching a kernel and a static busybox
(apt-get download into a cache of the test's own, never installed), kernel
modules with their dependencies, the initramfs, the far ends of the guest's
ports and the run of QEMU itself.

Every far end is the test's own: a pty that it made or a regular file in its
own folder, checked before QEMU starts; never a serial node of this machine.
"""
import dataclasses
import fcntl
import glob
import gzip
import lzma
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import threading
import time
import tty

import releases


@dataclasses.dataclass
class Port:
    node: str  # the guest's node below /dev/
    role: str  # what the cases know it as
    # "pty" (every modem line low), "line" (a FIFO read at a line's pace, CTS, DSR and DCD
    # high), "file" (at once, the same lines high), "console", "none"
    far: str
    qemu: list  # QEMU's options for it; {id} and {path} are filled in


@dataclasses.dataclass
class Machine:
    arch: str  # Debian's name for its kernel's and busybox's architecture
    qemu: list  # the emulator and the machine's own options
    kernel: str  # the kernel package, a regular expression whose group is the version
    ports: list
    modules: tuple = ()  # loaded in the guest, with what they depend on
    suite: str = ""  # Debian's suite to take them from; this machine's own when empty
    default: str = ""  # a kernel metapackage: its kernel, not the newest, when set
    dtb: str = ""  # the kernel package's device tree for the board, if it needs one
    dtb_edits: tuple = ()  # fdtput's arguments to fit that tree to QEMU's board
    banner: str = ""  # a regular expression: what the firmware writes on ttyS0 first
    timer: type = None  # a watch of the guest's timer while it runs (SystemTimer)

    def console(self):
        return next(port.node for port in self.ports if port.far == "console")


def _serial(kind):
    return ["-chardev", kind + ",id={id},path={path}", "-serial", "chardev:{id}"]


# QEMU's pipe: it writes into {path}.out and reads {path}.in.
_line = ["-chardev", "pipe,id={id},path={path}"]
_line_serial = [*_line, "-serial", "chardev:{id}"]


_virtio_console = ["-device", "virtio-serial-pci", "-chardev", "file,id={id},path={path}",
                   "-device", "virtconsole,chardev={id}"]
_pci_serial = ["-chardev", "serial,id={id},path={path}", "-device", "pci-serial,chardev={id}"]
_arm_ports = [
    Port("hvc0", "console", "console", _virtio_console),
    Port("ttyAMA0", "uart", "line", _line_serial),  # the PL011; QEMU's model ignores CTS
    Port("ttyS0", "ttyS0", "pty", _pci_serial),  # a 16550 on PCI
]


class SystemTimer:
    """QEMU's BCM2835 system timer, and the guest's clock that it counts.
    The timer matches its 32-bit counter of microseconds only when equal,
    so that a compare written behind the counter matches after it wraps,
    71 min later. Linux's driver reads the counter and writes a compare at
    least 15 us on: on the host's clock, a QEMU thread taken off its core
    between the two loses the guest's next timer interrupt, and the guest
    idles for ever (seen: its console stopped anywhere, its CPU in WFI, the
    compare behind). Hence a guest clock that counts instructions (-icount),
    checked here: the host holds QEMU still (SIGSTOP) in the second of two
    equal loops that the guest computes (init's compute), and the guest's
    clock must not count it. QEMU's trace of each compare (its delay to the
    match) shows one written behind: the boot is stopped then."""

    EVENT = "bcm2835_systmr_run"
    BEHIND = 1 << 31  # a delay past half the counter: a compare behind it
    HOLD = 2.0  # seconds
    FILES = [("hold", stat.S_IFREG | 0o644, b"")]  # in the initramfs: init computes its loops

    def __init__(self, path):
        self.path, self.offset, self.held = path, 0, None

    def options(self):
        return ["-trace", self.EVENT, "-D", self.path]

    def problem(self):
        """Why the guest cannot go on, from the compares written since the
        last call; None while none is behind."""
        try:
            with open(self.path, "rb") as trace:
                trace.seek(self.offset)
                lines = trace.read()
        except FileNotFoundError:  # QEMU has not started yet
            return None
        lines = lines[:lines.rfind(b"\n") + 1]
        self.offset += len(lines)
        behind = [delay for delay in map(int, re.findall(rb"expiring in (\d+) us", lines))
                  if delay >= self.BEHIND]
        return (f"it wrote its system timer's compare {2**32 - behind[0]} us behind the "
                "counter: its next timer interrupt comes 71 min later") if behind else None

    def hold(self, qemu, console):
        """Once the guest has started its held loop, and only once: holds
        QEMU still, and notes whether that loop was running then."""
        if self.held is not None or b"@@hold " not in read(console):
            return
        os.kill(qemu.pid, signal.SIGSTOP)
        try:
            self.held = b"@@hold-end " not in read(console)
            time.sleep(self.HOLD)
        finally:
            os.kill(qemu.pid, signal.SIGCONT)

    @staticmethod
    def counted(log):
        """The seconds that the guest's clock counted of the hold, or None
        without the loops' marks."""
        marks = {name: float(at) for name, at in re.findall(r"@@(\S+) (\d+\.\d+)", log)}
        if not {"loop", "loop-end", "hold", "hold-end"} <= marks.keys():
            return None
        return marks["hold-end"] - marks["hold"] - (marks["loop-end"] - marks["loop"])

    def clock_problem(self, log):
        """Whether the guest's clock counted the host's hold."""
        counted = self.counted(log)
        if not self.held:
            return ("the host could not hold QEMU still in the guest's loop: "
                    + ("the guest never started it" if self.held is None else "it had ended"))
        if counted is None:
            return "the guest's loops did not both end: its clock's hold was not measured"
        if counted > self.HOLD / 2:
            return (f"the guest's clock counted {counted:.2f} s of the {self.HOLD} s that the "
                    "host held QEMU still: it is the host's time, on which the guest's timer "
                    "can be lost (no -icount?)")
        return None


# A kernel's version in its package's name, 6.12.121+deb12 or 6.1.0-47; not
# the -rt or -cloud flavours where the generic one is wanted.
_version = r"\d[\w.+]*(?:-\d+)?"

MACHINES = {
    # The generic kernel: the 8250 built in, USB as modules.
    "amd64": Machine(
        "amd64", ["qemu-system-x86_64", "-device", "qemu-xhci,id=xhci"],
        rf"linux-image-({_version})-amd64-unsigned", [
            Port("ttyS0", "ttyS0", "pty", _serial("serial")),
            Port("ttyS1", "uart", "line", _line_serial),
            Port("ttyS2", "console", "console", _serial("file")),
            Port("ttyS3", "no-uart", "none", []),
            # QEMU's emulated FTDI adapter, on ftdi_sio.
            Port("ttyUSB0", "ftdi", "line", [*_line, "-device", "usb-serial,chardev={id},bus=xhci.0"]),
            # A CDC ACM gadget inside the guest (dummy_hcd, g_serial), on cdc_acm.
            Port("ttyACM0", "acm", "none", []),
            # The cheap adapters' chips, gadgets inside the guest too (FunctionFS,
            # played by chip.c), on cp210x, ch341 and pl2303.
            Port("ttyUSB1", "cp2102", "none", []),
            Port("ttyUSB2", "ch340", "none", []),
            Port("ttyUSB3", "pl2303", "none", []),
        ],
        # The gadget's function is loaded by name, so it goes before g_serial.
        # usbmon records a port's USB transfers, for a case that judges a
        # give-up by them.
        modules=("xhci-pci", "ftdi_sio", "dummy_hcd", "usb_f_acm", "g_serial", "cdc-acm",
                 "usb_f_fs", "cp210x", "ch341", "pl2303", "usbmon")),
    "arm64": Machine(
        "arm64", ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57"],
        rf"linux-image-({_version})-cloud-arm64-unsigned", _arm_ports),
    # Without highmem=off the kernel, which has no LPAE, cannot reach the PCI host.
    "armhf": Machine(
        "armhf", ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15"],
        rf"linux-image-({_version})-armmp", _arm_ports),
    # A Raspberry Pi Zero (ARMv6, ARM1176) on Debian's armel kernel for the
    # board. Its PL011 comes first, then the mini UART, which the kernel
    # takes as ttyS1 behind an 8250 slot that has no UART (ttyS0). Its clock
    # counts its instructions, not the host's time (see SystemTimer): 8 ns
    # each, about the pace at which QEMU runs its programs on a spare core.
    "raspi0": Machine(
        "armel", ["qemu-system-arm", "-M", "raspi0", "-icount", "shift=3"],
        rf"linux-image-({_version})-rpi", [
            Port("ttyAMA0", "uart", "file", _serial("file")),  # QEMU's PL011 ignores CTS
            # The mini UART: QEMU's reads CTS low, so it holds the line.
            Port("ttyS1", "held", "console", _serial("file")),
            Port("ttyS0", "no-uart", "none", []),
        ],
        dtb="bcm2835-rpi-zero.dtb", dtb_edits=(
            # QEMU 7.2 has no power domains' bus block (the second range):
            # the kernel faults probing it.
            ["-t", "x", "/soc/watchdog@7e100000", "reg", "7e100000", "114"],
            # The Zero's tree switches the mini UART off.
            ["-t", "s", "/soc/serial@7e215040", "status", "okay"],
            # QEMU 7.2 has no I2C controllers: each divider reads as 0, and
            # the kernel's clock for it reports a division by zero, twice.
            *(["-t", "s", f"/soc/i2c@{at}", "status", "disabled"]
              for at in ("7e205000", "7e804000", "7e805000")),
        ), timer=SystemTimer),
    # QEMU's own OpenSBI as firmware: it writes its banner on the UART.
    "riscv64": Machine(
        "riscv64", ["qemu-system-riscv64", "-M", "virt", "-bios", "default"],
        rf"linux-image-({_version})-riscv64", [
            Port("hvc0", "console", "console", _virtio_console),
            Port("ttyS0", "ttyS0", "pty", _serial("serial")),  # the ns16550a
        ],
        suite="trixie", banner=r"(?s)\r?\nOpenSBI v.*?\nBoot HART MEDELEG\s*: 0x[0-9a-f]+\r\n"),
}


def fail(message):
    print(f"guest: {message}", file=sys.stderr)
    sys.exit(1)


# Fetching: packages of any architecture, with an apt state of their own, so
# that no foreign architecture is ever added to this machine's dpkg. Another
# suite comes through a sources list of that state's own.

def _sources(state, suite):
    os.makedirs(os.path.join(state, "sources.list.d"), exist_ok=True)
    with open(os.path.join(state, "sources.list"), "w") as sources:
        sources.write("".join(line + "\n" for line in releases.sources(suite)))
    return ["-o", f"Dir::Etc::SourceList={state}/sources.list",
            "-o", f"Dir::Etc::SourceParts={state}/sources.list.d"]


def _apt(arch, state, command, *args, cwd=None, sources=()):
    options = ["-o", f"APT::Architecture={arch}", "-o", f"APT::Architectures={arch}",
               "-o", f"Dir::State::Lists={state}/lists", "-o", f"Dir::Cache={state}/cache",
               "-o", "Dir::State::status=/dev/null", *sources]
    return subprocess.run([command, *options, *args], cwd=cwd, capture_output=True, text=True)


def _download(machine, state, extra, into):
    """Downloads the machine's kernel package, and extra: the newest, or the
    next newest when the mirror lacks a file that its list names."""
    for folder in ("lists/partial", "cache/archives/partial"):
        os.makedirs(os.path.join(state, folder), exist_ok=True)
    sources = _sources(state, machine.suite) if machine.suite else []
    arch, pattern = machine.arch, machine.kernel

    def apt(command, *args, cwd=None):
        return _apt(arch, state, command, *args, cwd=cwd, sources=sources)

    updated = apt("apt-get", "update")
    if updated.returncode:
        fail(f"apt-get update for {arch}: {updated.stderr.strip()}")
    if machine.default:
        # The suite's own default kernel: the one that its metapackage names.
        depends = re.search(r"^\s*Depends: (linux-image-\S+)$",
                            apt("apt-cache", "depends", machine.default).stdout, re.MULTILINE)
        if not depends:
            fail(f"{machine.default} depends on no kernel in {machine.suite or 'this suite'}")
        pattern = f"({re.escape(depends[1])})"
    names = apt("apt-cache", "pkgnames").stdout.split()
    candidates = [(name, re.fullmatch(pattern, name)) for name in names]
    candidates = sorted(((version_key(match[1]), name) for name, match in candidates if match),
                        reverse=True)
    if not candidates:
        fail(f"no package for {arch} matches {pattern}")
    os.makedirs(into, exist_ok=True)
    errors = []
    for _, kernel in candidates[:3]:
        got = apt("apt-get", "download", kernel, *extra, cwd=into)
        if got.returncode == 0:
            return
        errors.append(f"apt-get download {kernel} {' '.join(extra)}: {got.stderr.strip()}")
    fail("\n".join(errors))


def version_key(version):
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", version)]


def fetch(machine, cache):
    """The machine's kernel, its modules and a static busybox, unpacked into
    cache/ARCH, or cache/ARCH-SUITE[-default] from another suite or for the
    default kernel (once; later runs find them there). Returns that folder."""
    name = "-".join(filter(None, (machine.arch, machine.suite, machine.default and "default")))
    os.makedirs(cache, exist_ok=True)

    def unpack(where):
        debs = os.path.join(where, "debs")
        _download(machine, os.path.join(where, "apt"), ["busybox-static"], debs)
        for deb in glob.glob(os.path.join(debs, "*.deb")):
            unpacked = subprocess.run(["dpkg-deb", "-x", deb, os.path.join(where, "root")],
                                      capture_output=True, text=True)
            if unpacked.returncode:
                fail(f"dpkg-deb -x {deb}: {unpacked.stderr}")
        shutil.rmtree(os.path.join(where, "apt"))
        shutil.rmtree(debs)
        if machine.dtb:
            _fit_device_tree(machine, where)

    # Absolute: apt takes relative paths as below /var.
    return releases.cached(os.path.join(os.path.abspath(cache), name), unpack)


def _fit_device_tree(machine, where):
    """The board's device tree from the kernel package, as QEMU's board needs
    it, in where."""
    trees = glob.glob(os.path.join(where, "root/usr/lib/linux-image-*/**", machine.dtb),
                      recursive=True)
    if len(trees) != 1:
        fail(f"not one {machine.dtb} in the kernel package: {trees}")
    shutil.copy(trees[0], os.path.join(where, machine.dtb))
    for edit in machine.dtb_edits:
        done = subprocess.run(["fdtput", os.path.join(where, machine.dtb), *edit],
                              capture_output=True, text=True)
        if done.returncode:
            fail(f"fdtput {' '.join(edit)}: {done.stderr.strip()} (device-tree-compiler has it)")


def kernel_image(where):
    images = glob.glob(os.path.join(where, "root/boot/vmlinu[xz]-*"))
    if len(images) != 1:
        fail(f"not one kernel in {where}: {images}")
    return images[0]


def kernel_version(where):
    return os.path.basename(kernel_image(where)).split("-", 1)[1]


# Reading ELF files: the programs (static?) and kernel modules (.modinfo).

def _elf(image):
    if image[:4] != b"\x7fELF" or image[5] != 1:
        raise ValueError("not a little-endian ELF file")
    wide = image[4] == 2
    header = struct.unpack_from("<16xHHIQQQIHHHHHH" if wide else "<16xHHIIIIIHHHHHH", image)
    return wide, header


def is_static(program):
    """No program interpreter (PT_INTERP) among the ELF program headers."""
    with open(program, "rb") as elf:
        image = elf.read()
    wide, header = _elf(image)
    offset, size, count = header[4], header[8], header[9]
    return all(struct.unpack_from("<I", image, offset + i * size)[0] != 3 for i in range(count))


def _section(image, wanted):
    wide, header = _elf(image)
    offset, size, count, names = header[5], header[10], header[11], header[12]
    form = "<IIQQQQ" if wide else "<IIIIII"

    def entry(index):
        return struct.unpack_from(form, image, offset + index * size)

    strings = entry(names)
    for index in range(count):
        name, _, _, _, at, length = entry(index)
        start = strings[4] + name
        if image[start:image.index(b"\0", start)].decode() == wanted:
            return image[at:at + length]
    return b""


def _unpacked(where, what, *paths):
    """The first of paths below where that the package has: Debian 13 has
    them below /usr."""
    for path in paths:
        if os.path.exists(os.path.join(where, path)):
            return os.path.join(where, path)
    fail(f"no {what} in {where}")


def modules_dir(where, version):
    """The kernel package's modules."""
    return _unpacked(where, f"modules for {version}", f"root/lib/modules/{version}",
                     f"root/usr/lib/modules/{version}")


def module_name(name):
    return name.replace("-", "_")


def modules(where, wanted):
    """The modules named and all they depend on, in an order to load them:
    (name, the package's file, the module's bytes, uncompressed). Those that
    the kernel has built in need no loading (virtio_pci from 6.12 on)."""
    files = {}
    folder = modules_dir(where, kernel_version(where))
    for path in glob.glob(os.path.join(folder, "kernel/**/*.ko*"), recursive=True):
        files[module_name(os.path.basename(path).split(".ko")[0])] = path
    with open(os.path.join(folder, "modules.builtin")) as builtin:
        seen = {module_name(os.path.basename(line.strip())[:-len(".ko")]) for line in builtin}
    ordered = []

    def visit(name):
        name = module_name(name)
        if name in seen:
            return
        seen.add(name)
        if name not in files:
            fail(f"no module {name} in the kernel package")
        with open(files[name], "rb") as module:
            image = module.read()
        if files[name].endswith(".xz"):
            image = lzma.decompress(image)
        info = dict(field.split("=", 1) for field in
                    _section(image, ".modinfo").decode(errors="replace").split("\0") if "=" in field)
        for dependency in filter(None, info.get("depends", "").split(",")):
            visit(dependency)
        ordered.append((name, files[name], image))

    for name in wanted:
        visit(name)
    return ordered


# The initramfs: a cpio archive (newc), written here so that no root is
# needed for its device nodes.

def cpio(entries):
    """entries: (name, mode, data, or a device's (major, minor))."""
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


def read(path):
    with open(path, "rb") as source:
        return source.read()


def initramfs(path, where, init, files=(), module_names=()):
    """busybox as the shell, init as /init, files as (name, mode, data), and
    the modules with what they need in /lib/modules, listed in load order
    in /modules."""
    loaded = modules(where, module_names) if module_names else []
    entries = [
        ("bin", stat.S_IFDIR | 0o755, b""),
        ("dev", stat.S_IFDIR | 0o755, b""),
        ("dev/console", stat.S_IFCHR | 0o600, (5, 1)),
        ("proc", stat.S_IFDIR | 0o755, b""),
        ("sys", stat.S_IFDIR | 0o755, b""),
        ("lib", stat.S_IFDIR | 0o755, b""),
        ("lib/modules", stat.S_IFDIR | 0o755, b""),
        ("init", stat.S_IFREG | 0o755, read(init)),
        ("bin/busybox", stat.S_IFREG | 0o755, read(_unpacked(where, "busybox", "root/bin/busybox", "root/usr/bin/busybox"))),
        ("modules", stat.S_IFREG | 0o644, "".join(f"{name}\n" for name, _, _ in loaded).encode()),
        *((f"lib/modules/{name}.ko", stat.S_IFREG | 0o644, image) for name, _, image in loaded),
        *files,
    ]
    with gzip.open(path, "wb", compresslevel=1) as out:
        out.write(cpio(entries))


# Far ends.

class PacedEnd:
    """A far end whose reader thread pauses between reads (self.pause)."""

    def finish(self):
        """Reads at full speed what is still on the way, until it is quiet."""
        self.pause = 0
        while True:
            had = len(self.bytes)
            time.sleep(0.5)
            if len(self.bytes) == had:
                return self.bytes


class FarEnd(PacedEnd):
    """A pty of the test's own, read for as long as the guest runs, at the
    pace of a slow device when chunk and pause are given."""

    def __init__(self, chunk=65536, pause=0.0):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # no translation at this end
        self.path = os.ttyname(self.slave)
        self.bytes = b""
        self.chunk, self.pause = chunk, pause
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        while True:
            try:
                chunk = os.read(self.master, self.chunk)
            except OSError:
                return
            if not chunk:
                return
            self.bytes += chunk
            time.sleep(self.pause)

    def is_own(self):
        node = os.stat(self.path)
        return (stat.S_ISCHR(node.st_mode) and node.st_rdev == os.fstat(self.slave).st_rdev
                and self.path.startswith("/dev/pts/"))


class LineEnd(PacedEnd):
    """A far end that takes bytes as a 115200-baud line would, about 11.5 kB
    a second: QEMU's emulated UARTs and FTDI adapter send as fast as their
    far end takes, so a far end that takes at once (a file) gives them no
    line rate. Two FIFOs of the test's own, which QEMU's pipe opens: it
    writes into path.out, read here at that pace through a buffer of one
    page, and reads path.in, never written. Like a file and unlike a pty, a
    FIFO gives QEMU no modem lines: CTS, DSR and DCD read high."""

    RATE = 11520  # bytes a second: 115200 baud, 10 bits a byte
    CHUNK = 512

    def __init__(self, path):
        self.path = path
        for end in (".in", ".out"):
            os.mkfifo(path + end, 0o600)
        # Read and write, so that the FIFO never reads as ended before
        # QEMU opens it, nor between the guest's writes.
        self.fifo = os.open(path + ".out", os.O_RDWR)
        fcntl.fcntl(self.fifo, fcntl.F_SETPIPE_SZ, 4096)
        self.bytes = b""
        self.pause = self.CHUNK / self.RATE
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        while True:
            chunk = os.read(self.fifo, self.CHUNK)
            self.bytes += chunk
            time.sleep(self.pause * len(chunk) / self.CHUNK)

    def is_own(self, folder):
        return all(stat.S_ISFIFO(os.lstat(self.path + end).st_mode) and
                   os.path.dirname(self.path) == folder for end in (".in", ".out"))


def own_file(path):
    """A new, empty regular file in the test's own folder."""
    open(path, "xb").close()
    return path


def is_own_file(path, folder):
    info = os.lstat(path)
    return stat.S_ISREG(info.st_mode) and os.path.dirname(path) == folder


def emulator(machine):
    qemu = shutil.which(machine.qemu[0])
    if qemu is None:
        package = {"amd64": "qemu-system-x86", "riscv64": "qemu-system-misc"}.get(
            machine.arch, "qemu-system-arm")
        fail(f"no {machine.qemu[0]}: install {package} (scripts/deps does)")
    return [qemu, *machine.qemu[1:]]


def port_options(machine, far_ends):
    """QEMU's options for the machine's ports; far_ends maps each node that
    has one to its pty or file."""
    options = []
    for number, port in enumerate(machine.ports):
        if port.qemu:
            path = far_ends[port.node]
            path = path.path if isinstance(path, (FarEnd, LineEnd)) else path
            options += [word.format(id=f"port{number}", path=path) for word in port.qemu]
    return options


def qemu_command(machine, where, image, options, append="", memory=512):
    """QEMU's command line: the machine with its kernel and initramfs under
    software emulation, nothing but the devices in options, and the console
    on the machine's console port."""
    return [
        *emulator(machine), "-accel", "tcg", "-m", str(memory), "-nodefaults", "-nic", "none",
        "-display", "none", "-monitor", "none", "-no-reboot", "-kernel", kernel_image(where),
        "-initrd", image,
        "-append", f"console={machine.console()} panic=-1 quiet {append}".strip(),
        *(["-dtb", os.path.join(where, machine.dtb)] if machine.dtb else []),
        *options,
    ]


def stretch():
    """How many times slower than when alone this machine runs the guest
    now: the load on the cores that this process may use, at least 1."""
    return max(1.0, os.getloadavg()[0] / len(os.sched_getaffinity(0)))


class Quiet:
    """How long a guest's console has shown nothing, and the most that the
    machine's load has stretched the guest so far."""

    def __init__(self):
        self.size, self.last, self.most = -1, time.monotonic(), 1.0

    def seen(self, size):
        """The console's size now; returns the seconds since it last grew."""
        now = time.monotonic()
        if size != self.size:
            self.size, self.last = size, now
        self.most = max(self.most, stretch())
        return now - self.last


def boot(machine, where, image, options, console, quiet, timer=None):
    """Boots the machine on its kernel and image until it powers off, while
    its console (a file) keeps growing: the guest reports as it goes, and a
    guest that shows nothing for `quiet` seconds, stretched by the machine's
    load, is stopped; so is one whose timer is lost (timer, the machine's
    timer watch, which holds QEMU still once). Returns (QEMU's run, or None
    with why it was stopped; seconds)."""
    started = time.monotonic()
    qemu = subprocess.Popen(qemu_command(machine, where, image,
                                         [*options, *(timer.options() if timer else [])]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stderr = []
    reader = threading.Thread(target=lambda: stderr.append(qemu.stderr.read()), daemon=True)
    reader.start()
    watch = Quiet()

    def stop(why):
        qemu.kill()
        qemu.wait()
        return None, why, time.monotonic() - started

    while qemu.poll() is None:
        # Often until the hold: the guest's loop must still run when it comes.
        time.sleep(0.05 if timer and timer.held is None else 0.5)
        silent = watch.seen(os.path.getsize(console))
        if silent > quiet * watch.most:
            return stop(f"its console showed nothing for {silent:.0f} s, over its bound of "
                        f"{quiet:.0f} s stretched x{watch.most:.1f} by the machine's load")
        if timer:
            timer.hold(qemu, console)
            if why := timer.problem():
                return stop(why)
    reader.join()
    return subprocess.CompletedProcess(qemu.args, qemu.returncode, b"", b"".join(stderr)), \
        None, time.monotonic() - started
