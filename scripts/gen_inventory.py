#!/usr/bin/env python3
"""Checks the command inventory and turns it into static C++ tables.

    gen_inventory.py data/inventory.json build/generated/inventory_data.cpp

The program never parses the inventory at run time, so every rule the tree
relies on is checked here and a document that breaks one fails the build.
"""

import json
import re
import sys

WORD = re.compile(r"[a-z0-9][a-z0-9-]*\Z")
FLAG_NAME = re.compile(r"[a-z0-9][a-z0-9-]*\Z")

COMMAND_KEYS = {
    "command": str,
    "short": str,
    "long": str,
    "runnable": bool,
    "hidden": bool,
    "flags": list,
    "accepted_arg_counts_through_8": list,
}
FLAG_KEYS = {
    "name": str,
    "short": str,
    "type": str,
    "default": str,
    "usage": str,
    "hidden": bool,
    "persistent": bool,
    "inherited": bool,
}


class Invalid(Exception):
    pass


def no_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise Invalid(f"key {key!r} given twice")
        seen[key] = value
    return seen


def reject_constant(name):
    raise Invalid(f"{name} is not JSON")


def check_text(value, where):
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise Invalid(f"{where}: not valid UTF-8 (lone surrogate)") from None


def check_type(value, kind, where):
    # bool is a subclass of int in Python; keep the JSON types apart.
    if kind is int:
        ok = isinstance(value, int) and not isinstance(value, bool)
    else:
        ok = isinstance(value, kind)
    if not ok:
        raise Invalid(f"{where}: expected {kind.__name__}, got {type(value).__name__}")
    if kind is str:
        check_text(value, where)


def check_object(obj, keys, where):
    check_type(obj, dict, where)
    for key, kind in keys.items():
        if key not in obj:
            raise Invalid(f"{where}: missing {key!r}")
        check_type(obj[key], kind, f"{where}.{key}")


def check_flag(flag, where):
    check_object(flag, FLAG_KEYS, where)
    if not FLAG_NAME.match(flag["name"]) or flag["name"] == "help":
        raise Invalid(f"{where}: bad flag name {flag['name']!r}")
    short = flag["short"]
    # -h is the automatic help flag.
    if short and (not (short[0].isascii() and short[0].isalpha()) or short[0] == "h"):
        raise Invalid(f"{where}: bad short form {short!r}")


def check_command(cmd, where):
    check_object(cmd, COMMAND_KEYS, where)
    aliases = cmd.get("aliases")
    if aliases is not None:
        check_type(aliases, list, f"{where}.aliases")
        for i, alias in enumerate(aliases):
            check_type(alias, str, f"{where}.aliases[{i}]")
            if not WORD.match(alias):
                raise Invalid(f"{where}: bad alias {alias!r}")
    for i, flag in enumerate(cmd["flags"]):
        check_flag(flag, f"{where}.flags[{i}]")
    counts = cmd["accepted_arg_counts_through_8"]
    for i, n in enumerate(counts):
        check_type(n, int, f"{where}.accepted_arg_counts_through_8[{i}]")
        if not 0 <= n <= 8:
            raise Invalid(f"{where}: argument count {n} outside 0..8")
    if any(a >= b for a, b in zip(counts, counts[1:])):
        raise Invalid(f"{where}: argument counts not ascending")


def load(path):
    with open(path, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Invalid(f"not UTF-8: {e}") from None
    try:
        doc = json.loads(text, object_pairs_hook=no_duplicates, parse_constant=reject_constant)
    except json.JSONDecodeError as e:
        raise Invalid(f"not JSON: {e}") from None
    check_type(doc, dict, "document")
    for key, kind in (("source_revision", str), ("commands", list)):
        if key not in doc:
            raise Invalid(f"document: missing {key!r}")
        check_type(doc[key], kind, key)
    return doc


def validate(doc):
    """Returns the trimmed paths; raises Invalid on any broken rule."""
    commands = doc["commands"]
    paths = []
    for i, cmd in enumerate(commands):
        check_command(cmd, f"commands[{i}]")
        path = cmd["command"].strip()
        words = path.split(" ") if path else []
        if any(not WORD.match(w) for w in words):
            raise Invalid(f"commands[{i}]: bad command path {cmd['command']!r}")
        paths.append(path)
    index = {}
    for i, path in enumerate(paths):
        if path in index:
            raise Invalid(f"command {path!r} listed twice")
        index[path] = i
    if "" not in index:
        raise Invalid("no root command (empty path)")
    for path in paths:
        if path and path.rpartition(" ")[0] not in index:
            raise Invalid(f"command {path!r} has no parent entry")
    for i, cmd in enumerate(commands):
        names, letters = set(), set()
        for flag in cmd["flags"]:
            if flag["inherited"]:
                continue
            if flag["name"] in names:
                raise Invalid(f"{paths[i]!r}: flag --{flag['name']} declared twice")
            names.add(flag["name"])
            letter = flag["short"][:1]
            if letter:
                if letter in letters:
                    raise Invalid(f"{paths[i]!r}: short form -{letter} declared twice")
                letters.add(letter)
    return paths


def c_string(data):
    """A C string literal of the bytes, in lines of about 100 characters."""
    lines, line = [], ['    "']
    width = 0
    for byte in data:
        ch = chr(byte)
        if ch in '"\\':
            piece = "\\" + ch
        elif 0x20 <= byte < 0x7F:
            piece = ch
        else:
            piece = "\\%03o" % byte  # octal: never swallows a following digit or letter
        line.append(piece)
        width += len(piece)
        if width >= 100:
            line.append('"')
            lines.append("".join(line))
            line, width = ['    "'], 0
    line.append('"')
    lines.append("".join(line))
    return lines


class Blob:
    """Every text once, each named by its offset and length."""

    def __init__(self):
        self.data = bytearray()
        self.seen = {}

    def text(self, value):
        raw = value.encode("utf-8")
        if raw not in self.seen:
            self.seen[raw] = len(self.data)
            self.data += raw
        return f"{{{self.seen[raw]}, {len(raw)}}}"


def boolean(value):
    return "true" if value else "false"


def numbers(values, per_line=20):
    return ["    " + ", ".join(str(v) for v in values[i:i + per_line]) + ","
            for i in range(0, len(values), per_line)]


def emit(doc, paths):
    commands = doc["commands"]
    children = {i: [] for i in range(len(commands))}
    index = {p: i for i, p in enumerate(paths)}
    for i, path in enumerate(paths):
        if path:
            children[index[path.rpartition(" ")[0]]].append(i)

    blob = Blob()
    flags, aliases, counts, kids, rows = [], [], [], [], []
    for i, cmd in enumerate(commands):
        own = [f for f in cmd["flags"] if not f["inherited"]]
        names = cmd.get("aliases") or []
        row = (
            f"    {{{blob.text(paths[i])}, {blob.text(cmd['short'])}, {blob.text(cmd['long'])}, "
            f"{boolean(cmd['runnable'])}, {boolean(cmd['hidden'])}, "
            f"{len(aliases)}, {len(names)}, {len(flags)}, {len(own)}, "
            f"{len(counts)}, {len(cmd['accepted_arg_counts_through_8'])}, "
            f"{len(kids)}, {len(children[i])}}},"
        )
        rows.append(row)
        for f in own:
            flags.append(
                f"    {{{blob.text(f['name'])}, {blob.text(f['short'][:1])}, {blob.text(f['type'])}, "
                f"{blob.text(f['default'])}, {blob.text(f['usage'])}, {boolean(f['hidden'])}, "
                f"{boolean(f['persistent'])}}},"
            )
        aliases.extend(f"    {blob.text(a)}," for a in names)
        counts.extend(cmd["accepted_arg_counts_through_8"])
        kids.extend(children[i])
    revision = blob.text(doc["source_revision"])

    # Every array keeps one trailing element so that none is empty.
    parts = [
        "// Generated by scripts/gen_inventory.py from data/inventory.json; do not edit.",
        '#include "cli/inventory_data.hpp"',
        "",
        "namespace inventory::data {",
        "",
        "const char kText[] =",
        *c_string(bytes(blob.data)),
        ";",
        "const Flag kFlags[] = {",
        *flags,
        "    {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, false, false},",
        "};",
        "const Text kAliases[] = {",
        *aliases,
        "    {0, 0},",
        "};",
        "const unsigned char kArgCounts[] = {",
        *numbers(counts + [0]),
        "};",
        "const unsigned kChildren[] = {",
        *numbers(kids + [0]),
        "};",
        "const Command kCommands[] = {",
        *rows,
        "};",
        f"const unsigned kCount = {len(commands)};",
        f"const unsigned kRoot = {index['']};",
        f"const Text kSourceRevision = {revision};",
        "",
        "}  // namespace inventory::data",
        "",
    ]
    return "\n".join(parts)


def main(argv):
    if len(argv) != 3:
        print("usage: gen_inventory.py INVENTORY.json OUTPUT.cpp", file=sys.stderr)
        return 2
    try:
        doc = load(argv[1])
        paths = validate(doc)
    except Invalid as e:
        print(f"{argv[1]}: invalid command inventory: {e}", file=sys.stderr)
        return 1
    text = emit(doc, paths)
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
