import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "portal"))

from portal import Portal  # noqa: E402

BIN = os.environ.get("ORVANTA_BIN") or os.path.join(HERE, "..", "..", "build", "orvanta")


class Run:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")

    def __repr__(self):
        return f"exit {self.code}\n--- stdout\n{self.out}\n--- stderr\n{self.err}"


class Cli:
    """Runs the real binary with a private HOME and a cleaned environment."""

    def __init__(self, home):
        self.home = home
        self.env = {
            "HOME": str(home),
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
        }

    @property
    def config_dir(self):
        return self.home / ".config" / "orvanta"

    def __call__(self, *args, input=None, env=None, timeout=60):
        e = dict(self.env)
        if env:
            for k, v in env.items():
                if v is None:
                    e.pop(k, None)
                else:
                    e[k] = v
        data = input.encode() if isinstance(input, str) else input
        proc = subprocess.run([BIN, *args], input=data if data is not None else b"",
                              capture_output=True, env=e, timeout=timeout)
        return Run(proc)


@pytest.fixture
def cli(tmp_path):
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    return Cli(home)


@pytest.fixture
def portal():
    p = Portal().start()
    yield p
    p.stop()
    assert not p.unexpected, f"unexpected requests: {p.unexpected}"
    assert not p.failures, f"request checks failed: {p.failures}"
    assert not p.unmet(), f"expected requests never came: {p.unmet()}"


@pytest.fixture
def orv(cli, portal):
    """The binary pointed at the fake portal with ORVANTA_ACCESS_TOKEN=tok:
    orv(*args) runs `orvanta --endpoint PORTAL *args`."""
    def run(*args, env=None, **kw):
        e = {"ORVANTA_ACCESS_TOKEN": "tok"}
        e.update(env or {})
        return cli("--endpoint", portal.origin, *args, env=e, **kw)
    return run
