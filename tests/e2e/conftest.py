import hashlib
import os
import re
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "portal"))

from portal import Portal  # noqa: E402

BIN = os.environ.get("ORVANTA_BIN") or os.path.join(HERE, "..", "..", "build", "orvanta")

# Set by tests/unit/with-secret-service.sh: the session bus of a private,
# throw-away Secret Service. Only then is the binary given a bus; otherwise it
# finds no keychain and never reaches the user's own.
PRIVATE_BUS = (os.environ.get("DBUS_SESSION_BUS_ADDRESS")
               if os.environ.get("ORVANTA_PRIVATE_SECRET_SERVICE") == "1" else None)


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
        if PRIVATE_BUS:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = PRIVATE_BUS

    @property
    def config_dir(self):
        return self.home / ".config" / "orvanta"

    def environment(self, env=None):
        e = dict(self.env)
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        return e

    def __call__(self, *args, input=None, env=None, timeout=60):
        data = input.encode() if isinstance(input, str) else input
        proc = subprocess.run([BIN, *args], input=data if data is not None else b"",
                              capture_output=True, env=self.environment(env), timeout=timeout)
        return Run(proc)

    def start(self, *args, env=None):
        """Starts the binary without waiting: a Popen with piped standard
        streams (bytes). The caller waits for it (communicate with a timeout)."""
        return subprocess.Popen([BIN, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.environment(env))


def credential_key(profile, endpoint, client_id=""):
    """The keychain key of a connection: SHA-256 of the profile name, the
    endpoint and the client id joined by NUL bytes, in lower-case hex."""
    return hashlib.sha256(f"{profile}\0{endpoint}\0{client_id}".encode()).hexdigest()


class Keychain:
    """Reads which items the binary keeps in the private Secret Service (its
    service attribute is "orvanta-cli"), without reading any secret."""

    SERVICE = "orvanta-cli"

    def __init__(self, bus):
        self.env = {"PATH": "/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS": bus}

    def _call(self, path, method, *args):
        proc = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                               "--object-path", path, "--method", method, *args],
                              capture_output=True, env=self.env, timeout=30, check=True)
        return proc.stdout.decode()

    def accounts(self):
        """The account attribute of every item, sorted: a connection's key for
        its main item, "KEY:..." for the items that belong to it."""
        found = self._call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                           "{'service': '%s'}" % self.SERVICE)
        out = []
        for item in re.findall(r"'(/org/freedesktop/secrets/[^']*)'", found):
            attrs = self._call(item, "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Item", "Attributes")
            out += re.findall(r"'account': '([^']*)'", attrs)
        return sorted(out)

    def holds(self, key):
        """True while any item of the connection with this key is stored."""
        return any(a == key or a.startswith(key + ":") for a in self.accounts())


@pytest.fixture
def keychain():
    """The private Secret Service shared by the whole run; skips the case when
    the suite does not run under tests/unit/with-secret-service.sh."""
    if not PRIVATE_BUS:
        pytest.skip("needs the private Secret Service of tests/unit/with-secret-service.sh")
    return Keychain(PRIVATE_BUS)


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
