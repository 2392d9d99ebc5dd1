#!/usr/bin/env python3
"""Fails when a shipped binary holds test machinery.

usage: check_product_symbols.py [--nm NM] [--objdump OBJDUMP] FILE...

Reads each file's symbols (nm -C: the whole table, and for a shared
library its dynamic one too), the exports and imports objdump -p lists,
and its printable strings, and names every one that belongs to the tests:
the child-process layer, the seams of old that tests set through globals
("...ForTesting"), the Wine-only lookup of Unix paths, and the test build
of the host's settings. A file that cannot be read fails too, so that a
missing or renamed binary is never taken for a clean one.
"""

import argparse
import re
import subprocess
import sys

# What must not appear, and where it is looked for. The lookup of
# wine_get_unix_file_name goes by its name (a string), as do the host's
# environment settings.
FORBIDDEN_SYMBOLS = re.compile(r"ChildProcess|subprocess|ForTesting",
                               re.IGNORECASE)
FORBIDDEN_STRINGS = re.compile(
    r"ChildProcess|ForTesting|wine_get_unix_file_name|NSC_STANDIN")


def run(command):
    """The output of `command`, or None when it fails."""
    try:
        done = subprocess.run(command, capture_output=True, text=True,
                              errors="replace", check=False)
    except OSError as error:
        print(f"{command[0]}: {error}", file=sys.stderr)
        return None
    if done.returncode != 0:
        print(f"{' '.join(command)}: {done.stderr.strip()}", file=sys.stderr)
        return None
    return done.stdout


def printable_strings(path, least=6):
    """The runs of at least `least` printable ASCII bytes in the file, and
    of as many UTF-16LE characters (Windows keeps its wide texts so)."""
    with open(path, "rb") as f:
        data = f.read()
    found = [m.group().decode("ascii")
             for m in re.finditer(rb"[\x20-\x7e]{%d,}" % least, data)]
    found += [m.group().decode("utf-16-le")
              for m in re.finditer(rb"(?:[\x20-\x7e]\x00){%d,}" % least,
                                   data)]
    return found


def findings(path, nm, objdump):
    """The forbidden names in `path`, each with where it was seen; None
    when the file's symbols cannot be read."""
    tables = []
    whole = run([nm, "-C", path])
    if whole is None:
        return None
    tables.append(("symbol", whole))
    if path.endswith(".so") or ".so." in path:
        dynamic = run([nm, "-C", "-D", path])
        if dynamic is None:
            return None
        tables.append(("dynamic symbol", dynamic))
    if objdump is not None:
        headers = run([objdump, "-p", path])
        if headers is None:
            return None
        tables.append(("header entry", headers))
    found = set()
    for kind, text in tables:
        for line in text.splitlines():
            if FORBIDDEN_SYMBOLS.search(line):
                found.add(f"{kind}: {line.strip()}")
    for text in printable_strings(path):
        if FORBIDDEN_STRINGS.search(text):
            found.add(f"string: {text.strip()}")
    return sorted(found)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--objdump", default=None)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    failed = False
    for path in args.files:
        try:
            found = findings(path, args.nm, args.objdump)
        except OSError as error:
            print(f"{path}: {error}")
            failed = True
            continue
        if found is None:
            print(f"{path}: its symbols could not be read")
            failed = True
        elif found:
            print(f"{path} holds test machinery:")
            for line in found:
                print(f"  {line}")
            failed = True
        else:
            print(f"{path}: no test machinery")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
