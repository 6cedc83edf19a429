"""Makes a virtual serial line (a pseudo-terminal), runs portcmd on it and
shows what arrives at the far end and how the line is set afterwards."""
import os
import select
import subprocess
import sys
import termios
import tty

portcmd = sys.argv[1]
master, slave = os.openpty()
tty.setraw(slave)
name = os.ttyname(slave)[len("/dev/"):]


def show(*command):
    shown = " ".join(repr(word) if not word.isprintable() else word for word in command)
    print(f"$ portcmd {shown}")
    done = subprocess.run([portcmd, *command], stderr=subprocess.PIPE)
    print(f"  standard error: {done.stderr.decode()!r}")
    print(f"  exit status:    {done.returncode}")
    arrived = b""
    while select.select([master], [], [], 0.2)[0]:
        arrived += os.read(master, 4096)
    print(f"  bytes on line:  {arrived!r}")


print(f"virtual serial line: /dev/{name}")
show(name)
show(name, "AT\r")
show("no-such-port")
settings = termios.tcgetattr(slave)
speed = {termios.B115200: "115200"}.get(settings[5], str(settings[5]))
clocal = bool(settings[2] & termios.CLOCAL)
cread = bool(settings[2] & termios.CREAD)
print(f"line afterwards: {speed} baud, CLOCAL {clocal}, CREAD {cread}")
