"""Changes that carry protected values leave nothing derived from them on
disk: after a lost answer the private directory holds neither the values nor
a digest of them or of a body that holds them. Such a change is sent again
only under its pending key, named by the user."""
import hashlib
import json
import os

from portal import PEOPLE_VERSION, people_change, people_company, server_change
from test_mutations import intent_name

ACCOUNT = "/api/v1/accounts/42"
CAPS = ("GET", ACCOUNT + "/capabilities")
ME = ("GET", "/api/v1/me")
SERVERS = ACCOUNT + "/admin/hosting/servers"
PASSWORD_PATH = ACCOUNT + "/admin/users/5/actions/set-password"
COMPANY = ACCOUNT + "/admin/companies/12"

SERVER_PASSWORD = "Canary-Server-Pw-5f1c0e9a"
USER_PASSWORD = "Canary-User-Pw-b74d22e8"
BANK = "NL69INGB0123456789"


def private_file(path, document):
    path.write_text(json.dumps(document))
    os.chmod(path, 0o600)
    return str(path)


def derived(values, bodies):
    """Every text a careless client could keep of these values and bodies:
    the values, their SHA-256 in hex and raw, and the same of each body in
    the usual JSON spellings."""
    texts = [v.encode() for v in values]
    for body in bodies:
        texts.append(body)
        doc = json.loads(body)
        for sort in (True, False):
            for separators in ((",", ":"), (", ", ": ")):
                texts.append(json.dumps(doc, sort_keys=sort, separators=separators).encode())
    out = list(texts)
    for t in texts:
        out += [hashlib.sha256(t).hexdigest().encode(), hashlib.sha256(t).digest()]
    return out


def test_protected_values_leave_no_trace_and_are_resent_only_under_the_named_key(orv, cli, portal, tmp_path):
    portal.allow(42, "POST", "/accounts/{account}/admin/hosting/servers")
    portal.allow(42, "POST", "/accounts/{account}/admin/users/{id}/actions/set-password")
    portal.allow(42, "PATCH", "/accounts/{account}/admin/companies/{id}")
    portal.capabilities(42, times=6)
    portal.me(times=6)
    server_change(portal, 42, "hosting", "POST", fault="drop")
    people_change(portal, 42, "POST", PASSWORD_PATH, None, fault="drop")
    people_change(portal, 42, "PATCH", COMPANY, people_company(12), fault="drop")
    server_change(portal, 42, "hosting", "POST")

    server = private_file(tmp_path / "server.json", {"hostname": "web1.example.com", "ipv4": "192.0.2.10",
                                                     "username": "root", "password": SERVER_PASSWORD})
    password = private_file(tmp_path / "password.json", {"password": USER_PASSWORD})
    company = private_file(tmp_path / "company.json", {"bank_account_number": BANK, "city": "Delft"})
    changes = [
        ("admin", "hosting", "servers", "create", "--from-file", server, "--yes"),
        ("admin", "users", "set-password", "5", "--confirm-user", "5", "--version", PEOPLE_VERSION, "--from-file",
         password, "--yes"),
        ("admin", "companies", "update", "12", "--version", PEOPLE_VERSION, "--from-file", company, "--yes"),
    ]
    for args in changes:
        r = orv("--account", "42", "-o", "json", *args)
        assert r.code == 1 and r.out == "", r
    writes = [req for req in portal.log if req.method != "GET"]
    assert [(req.method, req.path) for req in writes] == [("POST", SERVERS), ("POST", PASSWORD_PATH),
                                                          ("PATCH", COMPANY)]

    # Three pending intents, and nothing anywhere that gives a value back.
    files = [p for p in cli.config_dir.rglob("*") if p.is_file()]
    assert {intent_name(portal.origin, req.method, req.path) for req in writes} <= {p.name for p in files}
    traces = derived([SERVER_PASSWORD, USER_PASSWORD, BANK], [req.body for req in writes])
    for path in files:
        content = path.read_bytes()
        for trace in traces:
            assert trace not in content, (path.name, trace)
            assert trace.lower() not in content.lower(), (path.name, trace)
            assert trace not in str(path.relative_to(cli.config_dir)).encode(), (path.name, trace)

    # The same change again is refused until its pending key is named, also
    # where a command words every other failure its own way; then it settles
    # the pending intent.
    for args, write in zip(changes[:2], writes):
        key = write.headers["idempotency-key"]
        again = orv("--account", "42", "-o", "json", *args)
        assert (again.code, again.out) == (6, ""), again
        assert again.err == (f"A pending request with protected values already holds key {key}. No request was "
                             f"submitted; check it, or repeat the same change with --idempotency-key {key}.\n")
    key = writes[0].headers["idempotency-key"]
    named = orv("--account", "42", "-o", "json", *changes[0], "--idempotency-key", key)
    assert (named.code, named.err) == (0, ""), named
    assert [r.headers.get("idempotency-key") for r in portal.log if (r.method, r.path) == ("POST", SERVERS)] == \
        [key, key]
    assert not (cli.config_dir / intent_name(portal.origin, "POST", SERVERS)).exists()
    assert portal.requests()[-5:] == [CAPS, ME, CAPS, ME, ("POST", SERVERS)]


def test_a_protected_change_is_not_resent_under_another_spelling_of_the_portal(orv, cli, portal, tmp_path):
    portal.allow(42, "POST", "/accounts/{account}/admin/users/{id}/actions/set-password")
    portal.capabilities(42, times=3)
    portal.me(times=3)
    people_change(portal, 42, "POST", PASSWORD_PATH, None, fault="drop")
    password = private_file(tmp_path / "password.json", {"password": USER_PASSWORD})
    change = ("--account", "42", "-o", "json", "admin", "users", "set-password", "5", "--confirm-user", "5",
              "--version", PEOPLE_VERSION, "--from-file", password, "--yes")
    r = orv(*change)
    assert r.code == 1 and r.out == "", r
    key = portal.log[-1].headers["idempotency-key"]

    port = portal.origin.rsplit(":", 1)[1]
    for endpoint in (f"HTTP://127.0.0.1:{port}/", f"http://[::ffff:127.0.0.1]:{port}"):
        again = cli("--endpoint", endpoint, *change, env={"ORVANTA_ACCESS_TOKEN": "tok"})
        assert (again.code, again.out) == (6, ""), again
        assert again.err == (f"A pending request with protected values already holds key {key}. No request was "
                             f"submitted; check it, or repeat the same change with --idempotency-key {key}.\n")
    assert [req.path for req in portal.log if req.method == "POST"] == [PASSWORD_PATH]
