"""Makes a virtual serial line (a pseudo-terminal), runs portcmd on it and
shows each command as it would be typed in bash, what portcmd said and what
arrived at the far end."""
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

NAMED = {"\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\r": "\\r", "\x1b": "\\e",
         "\\": "\\\\", "'": "\\'"}


def quoted(text):
    """text as bash reads it back: plain, in '...', or in $'...' when it
    holds a byte that cannot be typed."""
    if text and all(c.isalnum() or c in "/._-=+:,@%" for c in text):
        return text
    if text.isprintable():
        return "'" + text.replace("'", "'\\''") + "'"
    return "$'" + "".join(NAMED.get(c, c if c.isprintable() else f"\\x{ord(c):02x}")
                          for c in text) + "'"


def show(*arguments):
    print("$ " + " ".join(["portcmd", *map(quoted, arguments)]))
    done = subprocess.run([portcmd, *arguments], stderr=subprocess.PIPE, text=True)
    arrived = b""
    while select.select([master], [], [], 0.2)[0]:
        arrived += os.read(master, 4096)
    print(f"  exit status: {done.returncode}")
    print("  standard error:")
    for line in done.stderr.splitlines():
        print(f"    {line}")
    print(f"  arrived: {quoted(arrived.decode('latin-1')) if arrived else 'nothing'}")
    print()


print(f"The virtual serial line is /dev/{name}; this demo reads its far end.\n")
show(name)
show(name, "AT\r")
show(f"/dev/{name}")
settings = termios.tcgetattr(slave)
speed = "115200" if settings[5] == termios.B115200 else str(settings[5])
flags = [flag for flag in ("CLOCAL", "CREAD") if settings[2] & getattr(termios, flag)]
print(f"The line is now set to {speed} baud, with {' and '.join(flags)} on.")
