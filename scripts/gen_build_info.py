#!/usr/bin/env python3
"""Writes the build record: a read-only section of the program image that
holds a marker, the JSON length, the compact JSON and its SHA-256."""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys

MARKER = b"orvanta public build record v1"  # 30 bytes
assert len(MARKER) == 30

# The Debian packages the build links or compiles against; their exact
# versions form the dependency lock whose digest the record carries.
LOCKED_PACKAGES = [
    "g++-12", "libstdc++-12-dev", "libc6-dev", "libssl-dev", "libpcre2-dev",
    "libcurl4-openssl-dev", "libsecret-1-dev", "libhowardhinnant-date-dev",
]


def run(cmd, cwd=None):
    try:
        return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None


def lock_text():
    lines = []
    for pkg in LOCKED_PACKAGES:
        out = run(["dpkg-query", "-W", "-f", "${Package}=${Version}", pkg])
        lines.append(out.strip() if out else pkg + "=unknown")
    return "".join(line + "\n" for line in sorted(lines))


def compiler_build_id(compiler):
    prog = run([compiler, "-print-prog-name=cc1plus"])
    target = prog.strip() if prog else compiler
    notes = run(["readelf", "-n", target]) or run(["readelf", "-n", os.path.realpath(compiler)]) or ""
    m = re.search(r"Build ID:\s*([0-9a-f]{40})\b", notes)
    if m:
        return m.group(1)
    with open(os.path.realpath(compiler), "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--compiler", required=True)
    ap.add_argument("--target", default="")
    a = ap.parse_args()

    rev = (run(["git", "rev-parse", "HEAD"], cwd=a.source) or "").strip()
    if not re.fullmatch(r"[0-9a-f]{40}", rev):
        rev = "0" * 40
    status = run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=a.source)
    dirty = bool(status and status.strip())
    release = (run([a.compiler, "-dumpfullversion"]) or "0").strip()
    target = (run([a.compiler, "-dumpmachine"]) or a.target or "unknown").strip()

    lock = lock_text()
    out_dir = os.path.dirname(a.out)
    with open(os.path.join(out_dir, "dependencies.lock"), "w") as f:
        f.write(lock)

    record = {
        "language": "c++",
        "lock_sha256": hashlib.sha256(lock.encode()).hexdigest(),
        "package_name": "orvanta-cli",
        "producer_commit": compiler_build_id(a.compiler),
        "producer_release": release,
        "schema_version": 1,
        "source_dirty": dirty,
        "source_revision": rev,
        "target": target,
        "version": a.version,
    }
    text = json.dumps(record, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()
    section = MARKER + b"\0\0" + len(text).to_bytes(4, "little") + text + hashlib.sha256(text).digest()
    body = ",".join(str(b) for b in section)
    src = (
        "// Generated at build time; do not edit.\n"
        "#include <cstddef>\n"
        f'extern "C" {{\n'
        f"extern const unsigned char orvanta_build_record[{len(section)}];\n"
        "extern const std::size_t orvanta_build_json_length;\n"
        f'__attribute__((section("__ovnbuild"), used, aligned(1)))\n'
        f"const unsigned char orvanta_build_record[{len(section)}] = {{{body}}};\n"
        f"const std::size_t orvanta_build_json_length = {len(text)};\n"
        "}\n"
    )
    old = None
    if os.path.exists(a.out):
        with open(a.out) as f:
            old = f.read()
    if old != src:
        with open(a.out, "w") as f:
            f.write(src)


if __name__ == "__main__":
    sys.exit(main())
