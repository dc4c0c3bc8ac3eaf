"""Whatever the arguments and wherever the output goes, a command ends by
itself with an exit code, never by a signal."""
import os
import re
import subprocess

from conftest import BIN

# A closed port: whatever tries to connect fails at once.
GLOBALS = ["--endpoint", "http://127.0.0.1:9", "--account", "7", "--no-input"]


def command_paths():
    """Every visible command path, read from the program's own completion
    data, so the commands that modules graft in are covered as they land."""
    script = subprocess.run([BIN, "completion", "bash"], capture_output=True, check=True,
                            env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"}).stdout.decode()
    paths = {""}
    current = None
    for line in script.splitlines():
        case = re.fullmatch(r'\s+"([^"]*)"\)', line)
        if case:
            current = case.group(1)
            continue
        subs = re.fullmatch(r'\s+__orvanta_subs="([^"]*)"', line)
        if subs and current is not None:
            paths.update(f"{current} {word}".strip() for word in subs.group(1).split())
    return sorted(paths)


def test_every_command_without_arguments_ends_with_an_exit_code(cli):
    paths = command_paths()
    assert {"operations watch", "profiles use", "profiles remove", "dns records create"} <= set(paths)
    assert len(paths) > 300
    env = cli.environment()
    by_signal = []
    for path in paths:
        for extra in ([], ["--help"]):
            proc = subprocess.run([BIN, *GLOBALS, *path.split(), *extra], input=b"", capture_output=True,
                                  env=env, timeout=60)
            if proc.returncode < 0 or proc.returncode > 125:
                by_signal.append((path, extra, proc.returncode, proc.stderr[-200:]))
    assert by_signal == []


def run_into_closed_pipe(cli, *args, env=None):
    """Runs with standard output on a pipe whose reader is already gone."""
    read, write = os.pipe()
    os.close(read)
    try:
        proc = subprocess.run([BIN, *args], stdin=subprocess.DEVNULL, stdout=write, stderr=subprocess.PIPE,
                              env=cli.environment(env), timeout=60)
    finally:
        os.close(write)
    return proc.returncode, proc.stderr.decode()


def test_a_reader_that_went_away_leaves_the_exit_code_and_the_message(cli):
    assert run_into_closed_pipe(cli, "version") == (0, "")
    code, err = run_into_closed_pipe(cli, *GLOBALS, "-o", "json", "operations", "watch", "op-1",
                                     env={"ORVANTA_ACCESS_TOKEN": "tok"})
    assert (code, err) == (1, "The original operation status could not be verified. Inspect the original "
                               "operation; no new mutation was submitted.\n")


def test_running_out_of_memory_ends_with_exit_code_1_and_a_message(cli, tmp_path):
    import resource
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "portal"))
    from portal import Portal
    portal = Portal().start()
    try:
        # A page of 450,000 accounts needs far more than the 60 MiB of
        # address space the command is given.
        portal.expect("GET", "/api/v1/accounts?limit=100",
                      body={"data": [{"id": k, "n": "x" * 10} for k in range(450000)], "meta": {}})

        def small_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (60 << 20, 60 << 20))

        proc = subprocess.run([BIN, "--endpoint", portal.origin, "accounts", "list", "-o", "json"],
                              capture_output=True, env=cli.environment({"ORVANTA_ACCESS_TOKEN": "tok"}),
                              preexec_fn=small_address_space, timeout=60)
    finally:
        portal.stop()
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        1, b"", b"Not enough memory to complete the command; it was stopped.\n")
