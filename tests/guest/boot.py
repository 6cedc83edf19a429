"""A real boot: a Debian userland with systemd and udev in a guest machine
(QEMU, software emulation), the built .deb installed and its units enabled
as the README says, and what a user relies on checked by a probe inside.

Three boots run side by side on one image (written to a snapshot, never to
the image itself):
  boot     two FTDI adapters there at boot (ONE becomes ttyUSB0, TWO ttyUSB1)
  plug     no adapter at boot; the host plugs them in, out and in again (QMP)
  unready  no adapter; ttyS0 never ready for systemd (SYSTEMD_READY=0, as
           systemd's own udev rules set it on an 8250 slot without a UART);
           at the end the package is purged
In each, ttyS0's far end is a file of the test's own and the console is on
ttyS1. The enabled units are poweron.service, portcmd@ttyUSB0.service and a
by-id instance for TWO, and the init script. The probe's checks are in
probe; the host checks the bytes that reached each far end: exactly one
command each, two on ONE after its replug, none in the unready boot; and
that the unready boot reached multi-user.target as soon as the plug boot,
which has no adapter at boot either.

RELEASE is the Debian release whose userland and default kernel (the one
that linux-image-amd64 depends on) boot. The userland (mmdebstrap, minbase
with systemd, udev and kmod) and the kernel's modules are cached in
CACHE_DIR by release and kernel version.

usage: boot.py RELEASE DEB CACHE_DIR    (as root: it builds a root file system)
       boot.py --base RELEASE CACHE_DIR    (only the cached userland and kernel)
"""
import dataclasses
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
import releases  # noqa: E402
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
    "unready": {"ttyS0": 0, "one": 0, "two": 0},
}
# In the unready boot, the test's own udev rule: its name is not the
# package's, which a purge must leave nothing of.
UNREADY_RULE = """\
# The test's unready boot: ttyS0 is there but never ready for systemd.
SUBSYSTEM=="tty", KERNEL=="ttyS0", IMPORT{cmdline}="portcmd_test"
SUBSYSTEM=="tty", KERNEL=="ttyS0", ENV{portcmd_test}=="unready", ENV{SYSTEMD_READY}="0"
"""
ROOT_MODULES = ("virtio_pci", "virtio_blk", "crc32c_generic", "ext4")


def run(*command, **options):
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode:
        fail(f"{' '.join(command)}: {done.stderr.strip()[-2000:]}")
    return done.stdout


def base(machine, where, cache):
    """The userland with the kernel's modules, as a tarball (cached)."""
    version = machines.kernel_version(where)

    def add_modules(root):
        # The modules that the adapters and the root disk need, as the
        # package has them (xz-compressed from Debian 13 on), and what depmod
        # needs besides.
        source = machines.modules_dir(where, version)
        for _, path, _ in machines.modules(where, machine.modules + ROOT_MODULES):
            into = os.path.join(root, "lib/modules", version, os.path.relpath(path, source))
            os.makedirs(os.path.dirname(into), exist_ok=True)
            shutil.copy(path, into)
        for name in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
            shutil.copy(os.path.join(source, name), os.path.join(root, "lib/modules", version))
        run("chroot", root, "depmod", "-a", version)

    return releases.tarball(os.path.join(cache, f"boot-base-{machine.suite}-{version}.tar.gz"),
                            machine.suite, "--variant=minbase",
                            "--include=systemd,systemd-sysv,udev,kmod", adjust=add_modules)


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
    run("chroot", root, "update-rc.d", "poweron", "enable")
    os.makedirs(os.path.join(root, "etc/udev/rules.d"), exist_ok=True)
    with open(os.path.join(root, "etc/udev/rules.d/99-zz-unready-ttyS0.rules"), "w") as rule:
        rule.write(UNREADY_RULE)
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


# The probe's longest wait, in its paces (the seconds that the guest took to
# reach basic.target): a guest quiet for longer than that after its first
# report has stopped; before it, the boot may take this long, stretched by
# the machine's load.
LONGEST_WAIT = 10
BOOT_WITHIN = 400


def quiet_too_long(log, watch):
    """Why the guest is stopped, or "": its console (log, watched by a
    machines.Quiet) has shown nothing for longer than its bound."""
    pace = re.search(r"^@@up \S+, pace (\d+) s", log, re.MULTILINE)
    quiet, most = watch.seen(len(log)), watch.most
    if pace and quiet > 2 * LONGEST_WAIT * int(pace[1]) * most:
        return (f"its console showed nothing for {quiet:.0f} s, over twice the probe's longest "
                f"wait of {LONGEST_WAIT} paces of {pace[1]} s, stretched x{most:.1f} by the load")
    if not pace and quiet > BOOT_WITHIN * most:
        return (f"it did not report within {BOOT_WITHIN} s of its start, stretched x{most:.1f} "
                "by the machine's load")
    return ""


def boot(machine, scenario, where, disk, image_initramfs, work, results):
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
    command = machines.qemu_command(machine, where, image_initramfs, [
        "-drive", f"file={disk},format=raw,if=virtio,snapshot=on",
        "-chardev", f"file,id=far,path={files['ttyS0']}", "-serial", "chardev:far",
        "-chardev", f"file,id=console,path={files['console']}", "-serial", "chardev:console",
        "-chardev", f"file,id=one,path={files['one']}", "-chardev", f"file,id=two,path={files['two']}",
        "-qmp", f"unix:{monitor},server=on,wait=off", *devices,
    ], f"systemd.show_status=0 portcmd_test={scenario}", memory=1024)
    started = time.monotonic()
    qemu = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    qmp = Qmp(monitor, qemu)
    done, seen, stopped = False, 0, ""
    watch = machines.Quiet()
    while qemu.poll() is None:
        log = machines.read(files["console"]).decode(errors="replace")
        stopped = quiet_too_long(log, watch)
        if stopped:
            break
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
    problem = "" if done else (f"the guest did not run to its end ({stopped or 'QEMU: '}"
                               f"{'' if stopped else qemu.stderr.read().decode()[-500:]})")
    results[scenario] = (problem, log, arrived, took)


def times(log):
    """The probe's @@time lines: seconds from the kernel's start to each
    target, by target."""
    return {name: float(value) for name, value in re.findall(r"^@@time (\S+) ([\d.]+)$", log, re.MULTILINE)}


def unready_in_time(results):
    """Whether the unready boot reached multi-user.target as soon as the
    plug boot, run beside it: from basic.target on (where the two differ
    by nothing but ttyS0), at most one pace more, a pace being the unready
    guest's own time to basic.target. A unit that waits for ttyS0 there
    waits systemd's device time-out, 90 s from the start."""
    unready, plug = times(results["unready"][1]), times(results["plug"][1])
    if not all("basic.target" in got and "multi-user.target" in got for got in (unready, plug)):
        return False, "a boot did not report its times"
    gaps = [got["multi-user.target"] - got["basic.target"] for got in (unready, plug)]
    pace = unready["basic.target"]
    return gaps[0] <= gaps[1] + pace, (
        f"basic.target to multi-user.target: {gaps[0]:.2f} s unready, {gaps[1]:.2f} s in the plug boot;"
        f" the unready boot's pace: {pace:.2f} s")


def main():
    base_only = sys.argv[1] == "--base"
    release, deb, cache = (sys.argv[2], None, sys.argv[3]) if base_only else sys.argv[1:4]
    # The release's own default kernel.
    machine = dataclasses.replace(MACHINE, suite=release, default="linux-image-amd64")
    if os.geteuid() != 0:
        print("SKIP: the real boot builds a root file system, which needs root")
        sys.exit(77)
    for tool, package in (("mmdebstrap", "mmdebstrap"), ("mke2fs", "e2fsprogs")):
        if shutil.which(tool) is None:
            fail(f"no {tool}: install {package} (scripts/deps does)")
    where = machines.fetch(machine, cache)
    tarball = base(machine, where, cache)
    if base_only:
        print(f"the {release} userland with {machines.kernel_version(where)}'s modules: {tarball}")
        return
    with tempfile.TemporaryDirectory(prefix="portcmd-boot-") as work:
        disk = image(deb, tarball, work)
        initramfs = os.path.join(work, "initramfs.gz")
        machines.initramfs(initramfs, where, os.path.join(here, "boot-init"),
                           module_names=ROOT_MODULES)
        results = {}
        boots = [threading.Thread(target=boot, args=(machine, scenario, where, disk, initramfs, work, results))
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
        print(f"guest boot {scenario} on {release} ({machines.kernel_version(where)}): {took:.1f} s")
    in_time, how = unready_in_time(results)
    print(f"{'ok  ' if in_time else 'FAIL'} unready: multi-user.target as soon as in the plug boot ({how})")
    failures += not in_time
    sys.exit(1 if failures else 0)


# The amd64 machine of the real-driver tier, with the console on ttyS1: its
# ttyS0 and ttyS1 are the two serial ports that QEMU is given here.
MACHINE = dataclasses.replace(machines.MACHINES["amd64"], ports=[
    machines.Port("ttyS0", "ttyS0", "file", []), machines.Port("ttyS1", "console", "console", [])])
if __name__ == "__main__":
    main()
