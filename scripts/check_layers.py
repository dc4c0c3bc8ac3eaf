#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer, or a module
includes another module at all, except along an edge listed below and then
only through that module's public header.

usage: check_layers.py [SRC_DIR]     (default: the src/ beside this script)
"""
import os
import re
import sys

# Lowest first. A file may include its own layer and the ones before it.
LAYERS = ["core", "cli", "state", "net", "plugins", "app", "engine", "modules", "dispatch"]
RANK = {name: i for i, name in enumerate(LAYERS)}
TOP = len(LAYERS)  # main.cpp
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

# Command modules stand side by side on the engine: what several of them need
# lives below them (engine/validators, engine/reviewed_import). A module
# includes another one only where its command really runs the other's, and
# each such edge is listed here with its reason.
MODULE_EDGES = {
    ("profile_csv", "mail_signatures"): "profile CSV imports review and send the signature profile changes",
    ("portal_admin_tools", "admin_reads"): "a portal settings update answers with the settings record admin reads show",
}


def layer_of(rel):
    """The rank of a path relative to src/, or None for an unknown folder."""
    first = rel.split("/", 1)[0]
    if "/" not in rel:
        return TOP if rel == "main.cpp" else None
    return RANK.get(first)


def check(src):
    faults = []
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            own = layer_of(rel)
            if own is None:
                faults.append(f"{rel}:1: file outside the layer folders ({', '.join(LAYERS)})")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    theirs = layer_of(target)
                    where = f"{rel}:{number}"
                    if theirs is None:
                        faults.append(f'{where}: include "{target}" does not name a layer folder')
                    elif theirs > own:
                        faults.append(f'{where}: {LAYERS[own] if own < TOP else "main"} includes the higher layer '
                                      f'"{target}"')
                    elif own == theirs == RANK["modules"]:
                        mine = rel.split("/")[1]
                        parts = target.split("/")
                        other = parts[1] if len(parts) > 2 else None
                        if other == mine:
                            continue
                        if target != f"modules/{other}/{other}.hpp":
                            faults.append(f'{where}: module {mine} includes "{target}", which is not the public '
                                          f'header of module {other}')
                        elif (mine, other) not in MODULE_EDGES:
                            faults.append(f'{where}: module {mine} includes module {other} ("{target}"), an edge '
                                          f'not listed in MODULE_EDGES of {os.path.basename(__file__)}')
    return faults


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    faults = check(src)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    print(f"layers: every include points down or sideways; {len(MODULE_EDGES)} listed module edges")
    return 0


if __name__ == "__main__":
    sys.exit(main())
