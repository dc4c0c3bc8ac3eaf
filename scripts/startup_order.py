#!/usr/bin/env python3
"""Lists the functions of the program that short commands run.

    scripts/startup_order.py [build-dir] > data/startup_order.txt

The build lays these functions side by side at the head of the code (see
CMakeLists.txt), so that `orvanta version` or a help text maps a few pages of
code instead of one here and there across all of it. Run under valgrind's
callgrind; a function missing from an old list only costs a page at start.
"""

import os
import re
import subprocess
import sys
import tempfile

COMMANDS = [
    ["version"],
    ["--help"],
    ["dns", "records", "list", "--help"],
    ["completion", "bash"],
]

CALLED = re.compile(r"^c?fn=\(\d+\) (\S+)$")
# Constructors and destructors have a complete-object and a base-object
# symbol; the compiler puts their code in the section of either.
STRUCTOR = re.compile(r"([CD])([12])(?=E|I)")


def executed(program, args, home):
    with tempfile.NamedTemporaryFile(suffix=".callgrind") as out:
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + out.name, program, *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home), check=True)
        with open(out.name, encoding="utf-8", errors="replace") as f:
            return {m.group(1) for m in map(CALLED.match, f) if m}


def main(argv):
    build = argv[1] if len(argv) > 1 else "build"
    program = os.path.join(build, "orvanta")
    defined = set(subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True,
                                 check=True).stdout.split())
    names = set()
    with tempfile.TemporaryDirectory() as home:
        for args in COMMANDS:
            names |= executed(program, args, home)
    chosen = set()
    for name in names & defined:
        chosen.add(name)
        for other in (STRUCTOR.sub(lambda m: m.group(1) + ("2" if m.group(2) == "1" else "1"), name),):
            if other in defined:
                chosen.add(other)
    print("# Functions short commands run, from scripts/startup_order.py; one symbol a line.")
    for name in sorted(chosen):
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
