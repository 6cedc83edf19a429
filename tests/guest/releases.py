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
import os
import re
import stat
import subprocess
import sys

# Debian 12's archive keyring has Debian 13's keys too.
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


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
        print(f"no Debian mirror for {host() + part} in this machine's apt sources", file=sys.stderr)
        sys.exit(1)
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
        print(f"mmdebstrap {suite}: {done.stderr.strip()[-2000:]}", file=sys.stderr)
        sys.exit(1)
    console = os.lstat(os.path.join(target, "dev/console"))
    if not stat.S_ISREG(console.st_mode) or console.st_size:
        print(f"mmdebstrap {suite}: the tree's /dev/console is not an empty file", file=sys.stderr)
        sys.exit(1)
