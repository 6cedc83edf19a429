"""Debian 13's own tools on the built .deb, in a Debian 13 tree of the test's
own (mmdebstrap, cached in CACHE_DIR):
  piuparts  install, remove and purge in a chroot on a base of RELEASE
            (mmdebstrap, cached too), with nothing left behind. Debian 13's
            piuparts 1.6: Debian 12's 1.1.7 fails on a Debian 13 base.
  lintian   tests/lintian.sh with Debian 13's lintian: nothing found, and
            every override still matches.

The tool runs in a private mount namespace in which the tree's /dev is the
test's own: null, zero, full, random, urandom, tty, a devpts of its own, and
as /dev/ttyS0 a canary file, which piuparts mounts into each of its chroots
too. Nothing comes from this machine's /dev; that is checked before the
tool starts. The canary must stay empty, and piuparts-checks shows at each
step of piuparts that nothing asked to start poweron or portcmd and that
the package enables nothing.

usage: trixie-tools.py piuparts RELEASE DEB CACHE_DIR    (as root)
       trixie-tools.py lintian DEB CACHE_DIR
       trixie-tools.py tree CACHE_DIR    (only the tree, which the others make if need be)
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "guest"))
import releases  # noqa: E402

TOOL_RELEASE = "trixie"
NODES = {"null": (1, 3), "zero": (1, 5), "full": (1, 7), "random": (1, 8), "urandom": (1, 9),
         "tty": (5, 0)}
LINKS = {"fd": "/proc/self/fd", "stdin": "/proc/self/fd/0", "stdout": "/proc/self/fd/1",
         "stderr": "/proc/self/fd/2", "ptmx": "pts/ptmx"}
STEPS = ("post_setup", "post_install", "post_remove", "post_purge")


def fail(message):
    print(f"trixie-tools: {message}", file=sys.stderr)
    sys.exit(1)


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode:
        fail(f"{' '.join(command)}: {done.stderr.strip()[-2000:]}")


def own_dev(dev, canary):
    """The tree's /dev, made of the test's own nodes, covering what was there."""
    run("mount", "-t", "tmpfs", "-o", "mode=755,nosuid", "portcmd-dev", dev)
    for name, (major, minor) in NODES.items():
        os.mknod(os.path.join(dev, name), stat.S_IFCHR | 0o666, os.makedev(major, minor))
        os.chmod(os.path.join(dev, name), 0o666)
    for name, target in LINKS.items():
        os.symlink(target, os.path.join(dev, name))
    os.mkdir(os.path.join(dev, "pts"))
    run("mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=620,gid=5", "devpts",
        os.path.join(dev, "pts"))
    os.mkdir(os.path.join(dev, "shm"))
    run("mount", "-t", "tmpfs", "-o", "nosuid,nodev", "shm", os.path.join(dev, "shm"))
    open(os.path.join(dev, "ttyS0"), "x").close()
    run("mount", "--bind", canary, os.path.join(dev, "ttyS0"))


def check_dev(dev, canary):
    """Fails unless every entry of the tree's /dev is one that own_dev made:
    no other node, and ttyS0 the canary file."""
    if os.stat(dev).st_dev == os.stat("/dev").st_dev:
        fail("the tree's /dev is on this machine's /dev: piuparts is not started")
    own = os.stat(canary)
    found = set()
    for entry in os.scandir(dev):
        info = entry.stat(follow_symlinks=False)
        found.add(entry.name)
        if stat.S_ISCHR(info.st_mode) or stat.S_ISBLK(info.st_mode):
            good = (stat.S_ISCHR(info.st_mode) and entry.name in NODES
                    and info.st_rdev == os.makedev(*NODES[entry.name]))
        elif stat.S_ISREG(info.st_mode):
            good = entry.name == "ttyS0" and (info.st_dev, info.st_ino) == (own.st_dev, own.st_ino)
        elif stat.S_ISLNK(info.st_mode):
            good = os.readlink(entry.path) == LINKS.get(entry.name)
        else:
            good = stat.S_ISDIR(info.st_mode) and entry.name in ("pts", "shm")
        if not good:
            fail(f"the tree's /dev/{entry.name} is not the test's own: piuparts is not started")
    if found != {*NODES, *LINKS, "pts", "shm", "ttyS0"}:
        fail(f"the tree's /dev holds {sorted(found)}: piuparts is not started")


def inside(tree, work, *command):
    """In the private mount namespace: the tree's own /dev, /proc, /tmp (the
    test's folder, with every file of it that is a mount point for one of
    this machine's, read-only), then the command in the tree."""
    canary = os.path.join(work, "ttyS0")
    dev = os.path.join(tree, "dev")
    own_dev(dev, canary)
    check_dev(dev, canary)
    run("mount", "-t", "proc", "proc", os.path.join(tree, "proc"))
    run("mount", "--bind", os.path.join(work, "tmp"), os.path.join(tree, "tmp"))
    binds = {os.path.join(tree, "tmp/base.tar.gz"): os.path.join(work, "base"),
             os.path.join(tree, "etc/resolv.conf"): "/etc/resolv.conf"}
    for into, source in binds.items():
        if os.path.exists(source):
            if not os.path.lexists(into):
                open(into, "x").close()
            run("mount", "--bind", "-o", "ro", os.path.realpath(source), into)
    os.execv("/usr/sbin/chroot", ["chroot", tree, *command])


def piuparts(release, deb, work, cache):
    """piuparts' command line, and its files in work."""
    base = releases.tarball(os.path.join(cache, f"piuparts-base-{release}.tar.gz"), release,
                            "--variant=minbase")
    os.symlink(base, os.path.join(work, "base"))
    scripts = os.path.join(work, "tmp/scripts")
    os.makedirs(scripts)
    for step in STEPS:
        shutil.copy(os.path.join(here, "piuparts-checks"), os.path.join(scripts, f"{step}_portcmd"))
    return ["piuparts", "--basetgz=/tmp/base.tar.gz", f"--distribution={release}",
            f"--mirror={releases.mirror()}", "--tmpdir=/tmp", "--bindmount=/dev/ttyS0",
            "--scriptsdir=/tmp/scripts", f"/tmp/{os.path.basename(deb)}"]


def lintian(deb, work, cache):
    shutil.copy(os.path.join(here, "lintian.sh"), os.path.join(work, "tmp"))
    return ["sh", "/tmp/lintian.sh", "/tmp"]


def main():
    if sys.argv[1:2] == ["--inside"]:
        inside(*sys.argv[2:])
    tool, *arguments = sys.argv[1:]
    if os.geteuid() != 0:
        print(f"SKIP: {tool} runs in a tree of its own with mounts of its own, which needs root")
        sys.exit(77)
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode:
        print("SKIP: no private mount namespace (unshare --mount failed)")
        sys.exit(77)
    if shutil.which("mmdebstrap") is None:
        fail("no mmdebstrap: install mmdebstrap (scripts/deps does)")
    cache = arguments[-1]
    os.makedirs(cache, exist_ok=True)
    tree = releases.cached(os.path.join(cache, f"tools-{TOOL_RELEASE}"), lambda part: releases.bootstrap(
        TOOL_RELEASE, part, "--variant=minbase", "--include=piuparts,lintian", "--format=directory"))
    if tool == "tree":
        print(f"the Debian {TOOL_RELEASE} tree with piuparts and lintian: {tree}")
        return
    deb = arguments[-2]

    with tempfile.TemporaryDirectory(prefix=f"portcmd-{tool}-") as work:
        canary = os.path.join(work, "ttyS0")
        open(canary, "x").close()
        os.makedirs(os.path.join(work, "tmp"))
        shutil.copy(deb, os.path.join(work, "tmp"))
        command = {"piuparts": piuparts, "lintian": lintian}[tool](*arguments[:-2], deb, work, cache)
        # The checks inside piuparts' chroots know the canary by its identity.
        identity = os.stat(canary)
        os.environ["PORTCMD_CANARY"] = f"{identity.st_dev}:{identity.st_ino}"
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "--", sys.executable,
             os.path.abspath(__file__), "--inside", tree, work, *command],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, start_new_session=True)
        log = done.stdout + done.stderr
        written = os.stat(canary).st_size
    if tool == "piuparts":
        said = [line.strip() for line in log.splitlines()
                if re.search(r"portcmd check|piuparts version|PASS:|FAIL:|ERROR:|^trixie-tools:", line)]
        print("\n".join(dict.fromkeys(said)))
    else:
        print(log.strip())
    if done.returncode or written:
        if written:
            print(f"FAIL: {written} bytes reached the canary /dev/ttyS0")
        if tool == "piuparts":
            print(f"--- piuparts' log, its end:\n{log[-8000:]}")
        sys.exit(1)


if __name__ == "__main__":
    main()
