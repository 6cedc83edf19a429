"""A real boot: a Debian userland with systemd and udev in a guest machine
(QEMU, software emulation), the built .deb installed and its units enabled
as the README says, and what a user relies on checked by a probe inside.

Two boots run side by side on one image (written to a snapshot, never to the
image itself):
  boot  two FTDI adapters there at boot (ONE becomes ttyUSB0, TWO ttyUSB1)
  plug  no adapter at boot; the host plugs them in, out and in again (QMP)
In both, ttyS0's far end is a file of the test's own and the console is on
ttyS1. The enabled units are poweron.service, portcmd@ttyUSB0.service and a
by-id instance for TWO. The probe's checks are in probe; the host checks
the bytes that reached each far end: exactly one command each, two on ONE
after its replug.

The userland (mmdebstrap, minbase with systemd, udev and kmod) and the
kernel's modules are cached in CACHE_DIR by suite and kernel version.

usage: boot.py DEB CACHE_DIR    (as root: it builds a root file system)
"""
import dataclasses
import fcntl
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machines  # noqa: E402
from machines import fail  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
POWER_ON = b"\r*pow=on#\r"
BY_ID = r"portcmd@serial-by\x2did-usb\x2dQEMU_QEMU_USB_SERIAL_TWO\x2dif00\x2dport0.service"
ADAPTERS = {"one": "ONE", "two": "TWO"}
# Per scenario, the commands that reach each far end: ttyS0's and each
# adapter's.
SENT = {
    "boot": {"ttyS0": 1, "one": 1, "two": 1},
    "plug": {"ttyS0": 1, "one": 2, "two": 1},
}
ROOT_MODULES = ("virtio_blk", "crc32c_generic", "ext4")


def run(*command, **options):
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode:
        fail(f"{' '.join(command)}: {done.stderr.strip()[-2000:]}")
    return done.stdout


def base(where, cache):
    """The userland with the kernel's modules, as a tarball (cached)."""
    version = machines.kernel_version(where)
    tarball = os.path.join(cache, f"boot-base-{machines.suite()}-{version}.tar.gz")
    with open(tarball + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(tarball):
            return tarball
        with tempfile.TemporaryDirectory(prefix="portcmd-base-") as work:
            root = os.path.join(work, "root")
            run("mmdebstrap", "--quiet", "--variant=minbase",
                "--include=systemd,systemd-sysv,udev,kmod", machines.suite(), root)
            # The modules that the adapters and the root disk need, as the
            # package has them, and what depmod needs besides.
            source = os.path.join(where, "root/lib/modules", version)
            for _, path, _ in machines.modules(where, MACHINE.modules + ROOT_MODULES):
                into = os.path.join(root, "lib/modules", version, os.path.relpath(path, source))
                os.makedirs(os.path.dirname(into), exist_ok=True)
                shutil.copy(path, into)
            for name in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
                shutil.copy(os.path.join(source, name), os.path.join(root, "lib/modules", version))
            run("chroot", root, "depmod", "-a", version)
            run("tar", "-C", root, "-czf", tarball + ".part", ".")
            os.rename(tarball + ".part", tarball)
    return tarball


def image(deb, tarball, work):
    """The root disk: the userland, the package installed, its units and
    the probe's enabled, getty off the console."""
    root = os.path.join(work, "root")
    os.makedirs(root)
    run("tar", "-C", root, "-xzf", tarball)
    shutil.copy(deb, os.path.join(root, "tmp/portcmd.deb"))
    run("chroot", root, "dpkg", "-i", "/tmp/portcmd.deb")
    os.remove(os.path.join(root, "tmp/portcmd.deb"))
    shutil.copy(os.path.join(here, "probe"), os.path.join(root, "usr/local/sbin/portcmd-probe"))
    shutil.copy(os.path.join(here, "probe.service"), os.path.join(root, "etc/systemd/system"))
    # As the README says.
    run("chroot", root, "systemctl", "enable", "poweron.service", "portcmd@ttyUSB0.service",
        BY_ID, "probe.service")
    run("chroot", root, "systemctl", "set-default", "multi-user.target")
    run("chroot", root, "systemctl", "mask", "serial-getty@ttyS1.service")
    with open(os.path.join(root, "etc/fstab"), "w") as fstab:
        fstab.write("/dev/vda / ext4 defaults 0 1\n")
    disk = os.path.join(work, "root.img")
    run("mke2fs", "-q", "-t", "ext4", "-d", root, disk, "1G")
    shutil.rmtree(root)
    return disk


class Qmp:
    """QEMU's monitor protocol, just enough to plug and unplug."""

    def __init__(self, path, qemu):
        self.socket = socket.socket(socket.AF_UNIX)
        for _ in range(300):
            try:
                self.socket.connect(path)
                break
            except OSError:
                if qemu.poll() is not None:
                    raise
                time.sleep(0.1)
        self.socket.settimeout(60)
        self.stream = self.socket.makefile("rw")
        self.events = []
        self.stream.readline()  # the greeting
        self.call("qmp_capabilities")

    def call(self, command, **arguments):
        self.stream.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self.stream.flush()
        while True:
            reply = json.loads(self.stream.readline())
            if "event" not in reply:
                return reply
            self.events.append(reply["event"])

    def wait_event(self, name):
        while name not in self.events:
            self.events.append(json.loads(self.stream.readline()).get("event"))
        self.events.remove(name)


def adapter(name, port):
    """The options of an FTDI adapter whose far end is the chardev NAME."""
    return {"driver": "usb-serial", "id": name, "chardev": name, "serial": ADAPTERS[name],
            "bus": "xhci.0", "port": str(port)}


def adapter_option(name, port):
    options = adapter(name, port)
    return ",".join([options.pop("driver")] + [f"{key}={value}" for key, value in options.items()])


def boot(scenario, where, disk, image_initramfs, work, results):
    """One boot of the scenario; fills results[scenario]."""
    folder = os.path.join(work, scenario)
    os.makedirs(folder)
    files = {name: machines.own_file(os.path.join(folder, name))
             for name in ("ttyS0", "console", "one", "two")}
    if not all(machines.is_own_file(path, folder) for path in files.values()):
        results[scenario] = ("a far end is not the test's own file: the guest is not started",
                             "", dict.fromkeys(files, b""), 0)
        return
    monitor = os.path.join(folder, "qmp")
    devices = []
    if scenario == "boot":
        for port, name in enumerate(ADAPTERS, start=1):
            devices += ["-device", adapter_option(name, port)]
    command = machines.qemu_command(MACHINE, where, image_initramfs, [
        "-drive", f"file={disk},format=raw,if=virtio,snapshot=on",
        "-chardev", f"file,id=far,path={files['ttyS0']}", "-serial", "chardev:far",
        "-chardev", f"file,id=console,path={files['console']}", "-serial", "chardev:console",
        "-chardev", f"file,id=one,path={files['one']}", "-chardev", f"file,id=two,path={files['two']}",
        "-qmp", f"unix:{monitor},server=on,wait=off", *devices,
    ], f"systemd.show_status=0 portcmd_test={scenario}", memory=1024)
    started = time.monotonic()
    qemu = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    qmp = Qmp(monitor, qemu)
    done, seen = False, 0
    while qemu.poll() is None and time.monotonic() - started < 400:
        log = machines.read(files["console"]).decode(errors="replace")
        for request in re.findall(r"^@@host (\w+) (\w+)\r?$", log, re.MULTILINE)[seen:]:
            seen += 1
            action, name = request
            if action == "plug":
                reply = qmp.call("device_add", **adapter(name, 1 if name == "one" else 2))
            else:
                reply = qmp.call("device_del", id=name)
                if "return" in reply:
                    qmp.wait_event("DEVICE_DELETED")
            if "error" in reply:
                print(f"guest boot {scenario}: QMP {action} {name}: {reply['error']}")
        done = done or "@@done" in log
        time.sleep(0.1)
    if qemu.poll() is None:
        qemu.kill()
    qemu.wait()
    log = machines.read(files["console"]).decode(errors="replace").replace("\r\n", "\n")
    arrived = {name: machines.read(files[name]) for name in ("ttyS0", "one", "two")}
    took = time.monotonic() - started
    problem = "" if done else f"the guest did not run to its end (QEMU: {qemu.stderr.read().decode()[-500:]})"
    results[scenario] = (problem, log, arrived, took)


def main():
    deb, cache = sys.argv[1:3]
    if os.geteuid() != 0:
        print("SKIP: the real boot builds a root file system, which needs root")
        sys.exit(77)
    for tool, package in (("mmdebstrap", "mmdebstrap"), ("mke2fs", "e2fsprogs")):
        if shutil.which(tool) is None:
            fail(f"no {tool}: install {package} (scripts/deps does)")
    where = machines.fetch(MACHINE, cache)
    tarball = base(where, cache)
    with tempfile.TemporaryDirectory(prefix="portcmd-boot-") as work:
        disk = image(deb, tarball, work)
        initramfs = os.path.join(work, "initramfs.gz")
        machines.initramfs(initramfs, where, os.path.join(here, "boot-init"),
                           module_names=ROOT_MODULES)
        results = {}
        boots = [threading.Thread(target=boot, args=(scenario, where, disk, initramfs, work, results))
                 for scenario in SENT]
        for thread in boots:
            thread.start()
        for thread in boots:
            thread.join()

    failures = 0
    for scenario, sent in SENT.items():
        problem, log, arrived, took = results[scenario]
        checks = re.findall(r"^@@check (.*) (ok|FAIL)$", log, re.MULTILINE)
        for name, verdict in checks:
            print(f"{'ok  ' if verdict == 'ok' else 'FAIL'} {scenario}: {name}")
        bad = problem or not checks or any(verdict != "ok" for _, verdict in checks)
        for name, count in sent.items():
            if arrived[name] == POWER_ON * count:
                print(f"ok   {scenario}: far end of {name}: the command {count} time(s), no more")
            else:
                print(f"FAIL {scenario}: far end of {name}: {arrived[name]!r}, want {count} command(s)")
                bad = True
        if problem:
            print(f"FAIL {scenario}: {problem}")
        if bad:
            failures += 1
            print(f"--- {scenario}'s console:\n{log[-6000:]}")
        print(f"guest boot {scenario}: {took:.1f} s")
    sys.exit(1 if failures else 0)


# The amd64 machine of the real-driver tier, with the console on ttyS1: its
# ttyS0 and ttyS1 are the two serial ports that QEMU is given here.
MACHINE = dataclasses.replace(machines.MACHINES["amd64"], ports=[
    machines.Port("ttyS0", "ttyS0", "file", []), machines.Port("ttyS1", "console", "console", [])])
if __name__ == "__main__":
    main()
