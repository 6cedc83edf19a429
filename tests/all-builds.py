"""Writes DIR/CTestTestfile.cmake: the tests of every build tree named, for
one CTest run over them all (ctest --test-dir DIR), so that the tests of
every build share the machine's cores at once under one count of them.

Each test keeps its command and properties, under the name TREE/TEST
(armhf/install): the builds' tests share their names, and CTest sets a
property on every test of the name given. Fixtures, resource locks and
dependencies are renamed alike, so that they stay within their tree. The
trees' own CTest files are left as they are, for `ctest --preset`.

usage: all-builds.py DIR TREE...
"""
import json
import os
import subprocess
import sys

# Properties whose values name other tests' fixtures, locks or tests.
WITHIN_TREE = ("FIXTURES_SETUP", "FIXTURES_REQUIRED", "FIXTURES_CLEANUP", "RESOURCE_LOCK",
               "DEPENDS")


def quoted(text):
    """text as one CMake bracket argument, whatever it holds."""
    text = str(text)
    equals = "="
    while f"]{equals}]" in text:
        equals += "="
    return f"[{equals}[{text}]{equals}]"


def value(name, raw, tree):
    """A property's value from CTest's JSON, as set_tests_properties takes it."""
    if name == "RESOURCE_GROUPS":
        raw = [",".join(f"{need['.type']}:{need['slots']}" for need in group["requirements"])
               for group in raw]
    if isinstance(raw, bool):
        return "ON" if raw else "OFF"
    if not isinstance(raw, list):
        return raw
    if name in WITHIN_TREE:
        raw = [f"{tree}/{item}" for item in raw]
    return ";".join(map(str, raw))


def tests_of(tree):
    shown = subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1"],
                           capture_output=True, text=True)
    if shown.returncode:
        sys.exit(f"all-builds: ctest --show-only in {tree}: {shown.stderr.strip()}")
    return json.loads(shown.stdout)["tests"]


def main():
    out, *trees = sys.argv[1:]
    lines = []
    for tree in trees:
        name = os.path.basename(os.path.normpath(tree))
        for test in tests_of(tree):
            full = f"{name}/{test['name']}"
            lines.append(f"add_test({quoted(full)} {' '.join(map(quoted, test['command']))})")
            properties = [f"{prop['name']} {quoted(value(prop['name'], prop['value'], name))}"
                          for prop in test.get("properties", [])]
            if properties:
                lines.append(f"set_tests_properties({quoted(full)} PROPERTIES {' '.join(properties)})")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "CTestTestfile.cmake"), "w") as file:
        file.write("# Written by tests/all-builds.py: every build's tests, for one run.\n")
        file.write("".join(line + "\n" for line in lines))


if __name__ == "__main__":
    main()
