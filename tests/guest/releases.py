"""The Debian releases that the package is tried on: this machine's own and
Debian 13. Each comes from its own sources list, on the mirrors that this
machine's apt takes its own suite and its security fixes from, given on the
command line or in an apt state of the test's own: this machine's apt
configuration is never changed.

bootstrap() makes a release's tree with mmdebstrap. A tree must never reach
this machine's serial ports: mmdebstrap's /dev/console (5:1) in the tree is
this machine's console, ttyS0, so it becomes an empty regular file before
any package is unpacked; mmdebstrap makes no other serial node.
"""
import fcntl
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

# Debian 12's archive keyring has Debian 13's keys too.
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def _fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def host():
    """This machine's Debian suite."""
    with open("/etc/os-release") as release:
        return re.search(r"^VERSION_CODENAME=(\S+)", release.read(), re.MULTILINE)[1]


def mirror(part=""):
    """The mirror that this machine's apt takes its own suite from, or with
    part "-security", its security fixes."""
    targets = subprocess.run(["apt-get", "indextargets", "--format", "$(REPO_URI) $(RELEASE)"],
                             capture_output=True, text=True).stdout.split("\n")
    mirrors = [line.split()[0] for line in targets if line.split()[1:] == [host() + part]]
    if not mirrors:
        _fail(f"no Debian mirror for {host() + part} in this machine's apt sources")
    return mirrors[0].rstrip("/")


def sources(suite):
    """apt's source lines for the suite with its updates and security fixes,
    as a system of that release has them."""
    signed = f"deb [signed-by={KEYRING}]"
    return [f"{signed} {mirror()} {suite} main", f"{signed} {mirror()} {suite}-updates main",
            f"{signed} {mirror('-security')} {suite}-security main"]


def bootstrap(suite, target, *options):
    """mmdebstrap of the suite into target (a folder), from its own sources,
    in a session of its own: no controlling terminal is reachable as
    /dev/tty in the tree."""
    done = subprocess.run(
        ["mmdebstrap", "--quiet", "--mode=root", f"--keyring={KEYRING}",
         "--setup-hook=rm -f \"$1/dev/console\" && : >\"$1/dev/console\"",
         *options, suite, target, *sources(suite)],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, start_new_session=True)
    if done.returncode:
        _fail(f"mmdebstrap {suite}: {done.stderr.strip()[-2000:]}")
    console = os.lstat(os.path.join(target, "dev/console"))
    if not stat.S_ISREG(console.st_mode) or console.st_size:
        _fail(f"mmdebstrap {suite}: the tree's /dev/console is not an empty file")


def cached(path, make):
    """path, which make(part) builds once at part; later runs, and other
    tests at the same time, find it there."""
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(path):
            part = path + ".part"
            shutil.rmtree(part, ignore_errors=True)
            make(part)
            os.rename(part, path)
    return path


def tarball(path, suite, *options, adjust=lambda root: None):
    """A tree of the suite (bootstrap with options), then adjust(root), as a
    tarball at path (cached)."""
    def make(part):
        with tempfile.TemporaryDirectory(prefix="portcmd-tree-") as work:
            root = os.path.join(work, "root")
            bootstrap(suite, root, "--format=directory", *options)
            adjust(root)
            packed = subprocess.run(["tar", "-C", root, "--numeric-owner", "-czf", part, "."],
                                    capture_output=True, text=True)
            if packed.returncode:
                _fail(f"tar of the {suite} tree: {packed.stderr.strip()}")
    return cached(path, make)
