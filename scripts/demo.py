"""Makes a virtual serial line (a pseudo-terminal), runs portcmd on it and
shows each command as it can be pasted into bash, what portcmd said and what
arrived at the far end. Then, in a terminal, it keeps the line open and
shows what arrives until Ctrl-C, so that the user can send commands of
their own from another terminal.
usage: python3 scripts/demo.py PORTCMD"""
import os
import select
import subprocess
import sys
import termios
import tty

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


def arrived(master, wait):
    """What the far end receives until it has been quiet for wait seconds."""
    data = b""
    while select.select([master], [], [], wait)[0]:
        data += os.read(master, 4096)
    return quoted(data.decode("latin-1")) if data else "nothing"


def show(portcmd, master, what, *arguments):
    print(what)
    print(" ".join(map(quoted, [portcmd, *arguments])))
    done = subprocess.run([portcmd, *arguments], stderr=subprocess.PIPE, text=True)
    print(f"  exit status: {done.returncode}")
    print("  standard error:")
    for line in done.stderr.splitlines():
        print(f"    {line}")
    print(f"  arrived at the far end: {arrived(master, 0.2)}")
    print()


def settings(slave):
    attributes = termios.tcgetattr(slave)
    speed = "115200" if attributes[5] == termios.B115200 else str(attributes[5])
    flags = [flag for flag in ("CLOCAL", "CREAD") if attributes[2] & getattr(termios, flag)]
    return f"{speed} baud, with {' and '.join(flags) or 'neither CLOCAL nor CREAD'} on"


def your_turn(portcmd, master, name):
    print(f"Your turn. The virtual line /dev/{name} stays open until you press Ctrl-C here.")
    print("Open a second terminal and paste one of these, or a command of your own:")
    for command in ("hello", "AT\r", "*pow=off#\r"):
        print("  " + " ".join(map(quoted, [portcmd, name, command])))
    print("Each run prints /dev/" + name + ": Success and exits 0. What arrives shows here.")
    print(flush=True)
    try:
        while True:
            select.select([master], [], [])
            print(f"arrived at the far end: {arrived(master, 0.2)}", flush=True)
    except KeyboardInterrupt:
        print(f"\nThe demo ends, and /dev/{name} with it.")


def main():
    portcmd = sys.argv[1]
    master, slave = os.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)[len("/dev/"):]
    print(f"The virtual serial line is /dev/{name}; portcmd takes its name below /dev/, {name}.")
    print("The demo holds the line's far end and shows what arrives there.")
    print()
    show(portcmd, master, "The power-on command, \\r*pow=on#\\r, portcmd's default:", name)
    show(portcmd, master, "A command of your choice, here AT and a carriage return:", name, "AT\r")
    show(portcmd, master, "A path in place of the name fails, and says what to give:",
         f"/dev/{name}")
    print(f"portcmd set the line to {settings(slave)}.")
    print()
    if sys.stdin.isatty():
        your_turn(portcmd, master, name)
    else:
        print("Standard input is no terminal, so the demo ends here, and the virtual line")
        print("with it. Run scripts/demo in a terminal to send commands of your own.")


if __name__ == "__main__":
    main()
