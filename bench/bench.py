"""Whole-process wall time of portcmd on a pseudo-terminal, against a static C
program making the same system calls and the one-liners people write instead.

Each round runs every command under hyperfine, side by side; a ratio is the
median over the rounds of the ratio of the round's medians."""
import json
import os
import platform
import shlex
import statistics
import subprocess
import sys
import tempfile
import threading
import tty

portcmd, baseline = (os.path.abspath(path) for path in sys.argv[1:3])
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
runs = int(sys.argv[4]) if len(sys.argv) > 4 else 200

master, slave = os.openpty()  # held open: no hang-up between runs
tty.setraw(slave)
device = os.ttyname(slave)
name = device[len("/dev/"):]


def drain():
    while True:
        try:
            os.read(master, 65536)
        except OSError:
            return


threading.Thread(target=drain, daemon=True).start()

commands = {
    "portcmd": [portcmd, name],
    "static C, same calls": [baseline, name],
    "stty && printf": ["sh", "-c", f"stty -F {device} 115200 clocal cread && printf '\\r*pow=on#\\r' > {device}"],
    "socat": ["socat", "-u", "EXEC:printf \\\\r*pow=on#\\\\r", f"{device},b115200,clocal=1,cread=1"],
    "pyserial": ["/usr/bin/python3", "-c",
                 f"import serial; serial.Serial({device!r}, 115200).write(b'\\r*pow=on#\\r')"],
}

for label, command in commands.items():  # every command must really work
    done = subprocess.run(command, capture_output=True)
    if done.returncode != 0:
        sys.exit(f"{label} failed: {done.stderr.decode().strip()}")

medians = {label: [] for label in commands}
with tempfile.TemporaryDirectory() as scratch:
    for round_number in range(rounds):
        export = os.path.join(scratch, f"round{round_number}.json")
        hyperfine = ["hyperfine", "--shell=none", "--warmup", "20", "--runs", str(runs),
                     "--style", "none", "--export-json", export]
        for label, command in commands.items():
            hyperfine += ["--command-name", label, shlex.join(command)]
        subprocess.run(hyperfine, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(export) as results:
            for result in json.load(results)["results"]:
                medians[result["command"]].append(result["median"])


def ratio(label, reference):
    return statistics.median(a / b for a, b in zip(medians[label], medians[reference]))


cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
            if line.startswith("model name")), platform.machine())
print(f"machine: {cpu}, {os.cpu_count()} cores, Linux {platform.release()}")
print(f"{rounds} rounds of {runs} runs each, on {device}\n")
print("| command | median wall time | portcmd's time as a share of it |")
print("|---|---|---|")
for label in commands:
    print(f"| {label} | {statistics.median(medians[label]) * 1e6:.0f} µs | {ratio('portcmd', label):.2f} |")

to_shell = ratio("portcmd", "stty && printf")
to_floor = ratio("portcmd", "static C, same calls")
print(f"\nportcmd / stty && printf: {to_shell:.2f} (target at most 0.50)")
print(f"portcmd / static C:       {to_floor:.2f} (target at most 1.10)")
met = to_shell <= 0.5 and to_floor <= 1.10
print("targets met" if met else "targets NOT met")
sys.exit(0 if met else 1)
