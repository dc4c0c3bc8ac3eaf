"""Credentials: service login, stored-token use and renewal, logout with
revocation, profile removal and one-command service clients, against the fake
portal and the private Secret Service.

Every secret and token of these cases starts with "CANARY-"; after every run
of the binary, none may appear in its output, in any file under its HOME, or
in its arguments (secrets travel only through standard input)."""
import base64
import hashlib
import http.client
import json
import re
import time
from datetime import datetime, timezone
from urllib.parse import parse_qs, urlsplit

import pytest

from conftest import credential_key
from portal import PUBLIC_CLIENT, TOKEN_PATH, sized_json, token_answer

CANARY = b"CANARY-"
SECRET = "CANARY-SECRET-1f3a"
TOKEN = "CANARY-TOKEN-9b2c"
REFRESH = "CANARY-REFRESH-77d1"
TOKEN2 = "CANARY-TOKEN-2e4f"
REFRESH2 = "CANARY-REFRESH-5a08"
CODE = "CANARY-CODE-c3d9"

ME = "/api/v1/me?limit=100"
ME_BODY = {"data": {"id": "service:0b7e6c1e-6a4e-4c1c-9d55-0f4a3a2b1c0d"}}

USE_STDIN = "Use --client-id ID --secret-stdin; secrets are never accepted as command-line arguments.\n"
USE_BOTH = "Use both --service-client-id ID and --service-secret-stdin.\n"
NO_SECRET = "No service secret was provided on stdin.\n"
BAD_SECRET = "No valid service secret was provided on stdin.\n"
SECRET_LIMIT = "Service secret exceeds the input limit.\n"
OUTSIDE = "Authorization endpoint is outside the trusted server origin.\n"
INVALID_CONFIG = "Invalid authorization configuration.\n"
NO_PUBLIC_CLIENT = "This server has no public CLI client configured.\n"
REFUSED = "Authorization was refused or expired. Sign in again; no credentials were printed.\n"
INVALID_TOKEN = "Server returned an invalid token.\n"
LONG_LIVED = "Server returned an invalid or excessively long-lived token.\n"
UNEXPECTED_REFRESH = "Machine authentication returned an unexpected refresh token.\n"
NO_CREDENTIALS = "No credentials in the system keychain for this profile and server. Run orvanta login.\n"
SERVICE_EXPIRED = "Service token expired. Obtain a new token with auth login-service using your secret manager.\n"
NOT_CONFIRMED = ("Local credentials removed; server revocation was not confirmed. "
                 "Revoke this connection in the portal.\n")
NOT_ROTATED = "The server did not rotate the refresh token. Sign in again.\n"
CLIENT_CHANGED = "The server's CLI client changed. Sign in again.\n"
APPROVED_PAGE = b"Orvanta connection approved. Return to your terminal."



def assert_no_canary(run, home):
    """No secret in the output of a run, nor in any file under its HOME."""
    assert CANARY not in run.out.encode() and CANARY not in run.err.encode(), run
    for path in home.rglob("*"):
        if path.is_file() and not path.is_symlink():
            assert CANARY not in path.read_bytes(), f"a secret was written to {path}"


@pytest.fixture
def orvanta(cli, portal, keychain):
    """orvanta(*args) runs `orvanta --endpoint PORTAL *args` without an
    environment token, then checks that no secret leaked; .start(*args) runs
    it in the background (a Popen; check it with .leaks(out, err))."""
    def checked_args(args):
        assert not any(CANARY in str(a).encode() for a in args), "secrets go through stdin only"
        return ["--endpoint", portal.origin, *args]

    def run(*args, input=None, env=None):
        r = cli(*checked_args(args), input=input, env={"ORVANTA_ACCESS_TOKEN": None, **(env or {})})
        assert_no_canary(r, cli.home)
        return r

    def start(*args, env=None):
        return cli.start(*checked_args(args), env={"ORVANTA_ACCESS_TOKEN": None, **(env or {})})

    class Done:
        def __init__(self, proc, out, err):
            self.code, self.out, self.err = proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

        def __repr__(self):
            return f"exit {self.code}\n--- stdout\n{self.out}\n--- stderr\n{self.err}"

    def finish(proc, out, err):
        done = Done(proc, out, err)
        assert_no_canary(done, cli.home)
        return done

    run.start, run.finish = start, finish
    return run


def config_of(cli):
    path = cli.config_dir / "config.json"
    return json.loads(path.read_text()) if path.exists() else None


def rfc3339_seconds(text):
    """Seconds since the epoch of a UTC RFC 3339 time written with "Z" and
    none, 3, 6 or 9 fractional digits."""
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{3}|\d{6}|\d{9}))?Z", text)
    assert m, text
    whole = datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc).timestamp()
    return whole + (int(m.group(2)) / 10 ** len(m.group(2)) if m.group(2) else 0)


def service_login(orvanta, portal, *flags, expires_in=300):
    """A successful `auth login-service --client-id svc` that stores TOKEN."""
    portal.discovery()
    portal.client_credentials_grant("svc", SECRET, token_answer(TOKEN, expires_in))
    r = orvanta(*flags, "auth", "login-service", "--client-id", "svc", "--secret-stdin", "-o", "json",
                input=SECRET + "\n")
    assert (r.code, r.err) == (0, ""), r
    return r


def me(portal, token, **kw):
    return portal.expect("GET", ME, body=ME_BODY, check=bearer(token), **kw)


def bearer(token):
    def check(req):
        assert req.headers.get("authorization") == f"Bearer {token}", "another bearer was sent"
    return check


# --- service login ------------------------------------------------------------

def test_service_login_stores_the_token_that_later_commands_send(orvanta, cli, portal, keychain):
    key = credential_key("default", portal.origin, "svc")
    before = time.time()
    r = service_login(orvanta, portal)
    after = time.time()
    result = json.loads(r.out)
    assert result == {"connected": True, "profile": "default", "account": "", "authentication": "service_account",
                      "expires_at": result["expires_at"]}
    assert before + 300 <= rfc3339_seconds(result["expires_at"]) <= after + 300
    assert portal.requests() == [("GET", "/api/v1/auth/config"), ("POST", TOKEN_PATH)]
    assert config_of(cli) == {"active": "default",
                              "profiles": {"default": {"endpoint": portal.origin, "client_id": "svc"}}}
    assert keychain.holds(key)

    me(portal, TOKEN)
    r = orvanta("whoami", "-o", "json")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == ME_BODY
    assert portal.requests()[2:] == [("GET", ME)]


def test_service_login_sends_requested_scopes_only_when_asked(orvanta, portal):
    portal.discovery()
    portal.token_grant({"grant_type": "client_credentials", "client_id": "svc", "client_secret": SECRET,
                        "scope": "dns.records:read account:read"}, token_answer(TOKEN))
    r = orvanta("auth", "login-service", "--client-id", "svc", "--secret-stdin", "--scope", "dns.records:read",
                "--scope", "account:read,dns.records:read", "-o", "json", input=SECRET)
    assert (r.code, r.err) == (0, ""), r


def test_stored_service_token_is_not_renewed(orvanta, portal):
    # 30 seconds or less left: due, and a service token has no refresh token.
    service_login(orvanta, portal, expires_in=30)
    r = orvanta("whoami")
    assert (r.code, r.out, r.err) == (3, "", SERVICE_EXPIRED)
    assert len(portal.log) == 2


@pytest.mark.parametrize("args,input", [
    (["--client-id", "svc"], SECRET),
    (["--secret-stdin"], SECRET),
    (["--client-id", "", "--secret-stdin"], SECRET),
])
def test_service_login_takes_the_secret_from_stdin_only(orvanta, cli, portal, keychain, args, input):
    held = keychain.accounts()
    r = orvanta("auth", "login-service", *args, input=input)
    assert (r.code, r.out, r.err) == (2, "", USE_STDIN)
    assert portal.log == [] and config_of(cli) is None and keychain.accounts() == held


def test_a_secret_flag_does_not_exist(orvanta, portal):
    r = orvanta("auth", "login-service", "--client-id", "svc", "--client-secret", "x")
    assert (r.code, r.out) == (2, "")
    assert r.err == 'Error: unknown flag "--client-secret"\nRun \'orvanta auth login-service --help\' for usage.\n'
    assert portal.log == []


@pytest.mark.parametrize("input,err", [
    ("", NO_SECRET),
    (" \t\n", NO_SECRET),
    (b"CANARY-\xff\xfe", BAD_SECRET),
    ("CANARY-" + "s" * 8186, SECRET_LIMIT),  # 8193 bytes
])
@pytest.mark.parametrize("command", [
    ["auth", "login-service", "--client-id", "svc", "--secret-stdin"],
    ["--service-client-id", "svc", "--service-secret-stdin", "whoami"],
])
def test_unusable_secrets_are_refused_before_anything_is_sent(orvanta, cli, portal, keychain, command, input, err):
    held = keychain.accounts()
    r = orvanta(*command, input=input)
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == [] and config_of(cli) is None and keychain.accounts() == held


ENDPOINT_REFUSALS = [
    ({"token_endpoint": "http://localhost:{port}/oauth/token"}, OUTSIDE),
    ({"token_endpoint": "http://127.0.0.1:1/oauth/token"}, OUTSIDE),
    ({"token_endpoint": "https://127.0.0.1:{port}/oauth/token"}, OUTSIDE),
    ({"token_endpoint": "{origin}/oauth/token?"}, OUTSIDE),
    ({"token_endpoint": "{origin}/oauth/token#"}, OUTSIDE),
    ({"token_endpoint": "{origin}/OAuth/token"}, OUTSIDE),
    ({"token_endpoint": "{origin}/oauth"}, OUTSIDE),
    ({"token_endpoint": "{origin}/oauth/../token"}, OUTSIDE),
    # Parsers read another host here than the text after the first "://".
    ({"token_endpoint": "http:/127.0.0.2://127.0.0.1:{port}/../../oauth/token"}, OUTSIDE),
    ({"token_endpoint": "http:127.0.0.2://127.0.0.1:{port}/oauth/token"}, OUTSIDE),
    ({"revocation_endpoint": "http:/127.0.0.2://127.0.0.1:{port}/oauth/revoke"}, OUTSIDE),
    ({"revocation_endpoint": "http://localhost:{port}/oauth/revoke"}, OUTSIDE),
    ({"authorization_endpoint": "{origin}/login"}, OUTSIDE),
    ({"token_endpoint": "/oauth/token"}, INVALID_CONFIG),
    ({"revocation_endpoint": None}, INVALID_CONFIG),
    ({"token_endpoint": 5}, INVALID_CONFIG),
    ({"scopes": "account:read"}, INVALID_CONFIG),
    ({"client_id": None}, NO_PUBLIC_CLIENT),
]


@pytest.mark.parametrize("members,err", ENDPOINT_REFUSALS)
def test_service_login_refuses_a_configuration_that_leaves_the_server(orvanta, cli, portal, keychain, members, err):
    port = portal.origin.rsplit(":", 1)[1]
    fill = {k: v.format(origin=portal.origin, port=port) if isinstance(v, str) else v for k, v in members.items()}
    held = keychain.accounts()
    portal.discovery(portal.auth_config(**fill))
    r = orvanta("auth", "login-service", "--client-id", "svc", "--secret-stdin", input=SECRET)
    assert (r.code, r.out, r.err) == (3, "", err)
    assert portal.requests() == [("GET", "/api/v1/auth/config")]
    assert config_of(cli) is None and keychain.accounts() == held


TOKEN_REFUSALS = [
    ({"body": token_answer(TOKEN, 301)}, LONG_LIVED),
    ({"body": token_answer(TOKEN, 0)}, LONG_LIVED),
    ({"body": token_answer(TOKEN, -5)}, LONG_LIVED),
    ({"body": token_answer(TOKEN, token_type="Bearer ")}, LONG_LIVED),
    ({"body": token_answer(TOKEN, token_type="mac")}, LONG_LIVED),
    ({"body": token_answer("")}, LONG_LIVED),
    ({"body": token_answer(TOKEN, "300")}, INVALID_TOKEN),
    ({"body": token_answer(TOKEN, expires_at="tomorrow")}, INVALID_TOKEN),
    ({"raw": '{"access_token":"%s","access_token":"x","token_type":"Bearer","expires_in":300}' % TOKEN},
     INVALID_TOKEN),
    ({"status": 400, "body": {"error": "invalid_client", "error_description": f"bad secret {SECRET}"}}, REFUSED),
    ({"status": 401, "body": token_answer(TOKEN)}, REFUSED),
    ({"status": 201, "body": token_answer(TOKEN)}, REFUSED),
    ({"body": token_answer(TOKEN, refresh=REFRESH)}, UNEXPECTED_REFRESH),
    ({"fault": "drop"}, "Authorization request failed; verify the server and try login again.\n"),
    ({"raw": sized_json(1048577)}, "Authorization response exceeds its safe limit.\n"),
]


@pytest.mark.parametrize("reply,err", TOKEN_REFUSALS)
def test_service_login_refuses_what_the_token_endpoint_answers(orvanta, cli, portal, keychain, reply, err):
    held = keychain.accounts()
    portal.discovery()
    portal.client_credentials_grant("svc", SECRET, **reply)
    r = orvanta("auth", "login-service", "--client-id", "svc", "--secret-stdin", input=SECRET)
    assert (r.code, r.out, r.err) == (3, "", err)
    assert portal.requests() == [("GET", "/api/v1/auth/config"), ("POST", TOKEN_PATH)]
    assert config_of(cli) is None and keychain.accounts() == held


@pytest.mark.parametrize("token_type,expires_in", [("bearer", 300), ("BEARER", 1)])
def test_short_lived_bearer_tokens_in_any_case_are_accepted(orvanta, portal, token_type, expires_in):
    portal.discovery()
    portal.client_credentials_grant("svc", SECRET, token_answer(TOKEN, expires_in, token_type=token_type))
    r = orvanta("auth", "login-service", "--client-id", "svc", "--secret-stdin", "-o", "json", input=SECRET)
    assert (r.code, r.err) == (0, ""), r


# --- logout and profile removal ----------------------------------------------

@pytest.mark.parametrize("status", [200, 204])
def test_logout_revokes_and_removes_the_stored_token(orvanta, cli, portal, keychain, status):
    service_login(orvanta, portal)
    saved = config_of(cli)
    portal.discovery()
    portal.revocation(TOKEN, "svc", status=status)
    r = orvanta("logout", "-o", "json")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"disconnected": True, "profile": "default", "revoked": True}
    assert portal.requests()[2:] == [("GET", "/api/v1/auth/config"), ("POST", "/oauth/revoke")]
    assert not keychain.holds(credential_key("default", portal.origin, "svc"))
    assert config_of(cli) == saved  # the profile stays

    r = orvanta("whoami")
    assert (r.code, r.out, r.err) == (3, "", NO_CREDENTIALS)
    assert len(portal.log) == 4


@pytest.mark.parametrize("discovery,revocation", [
    ({"status": 404, "body": {"title": "Not Found"}}, None),
    ({"config": "outside"}, None),
    ({}, {"status": 503}),
    ({}, {"status": 400, "body": {"error": "invalid_token"}}),
    ({}, {"status": 302, "redirect": "/oauth/revoked"}),
    ({}, {"fault": "drop"}),
])
def test_logout_without_confirmed_revocation_still_removes_the_token(orvanta, cli, portal, keychain,
                                                                     discovery, revocation):
    service_login(orvanta, portal)
    if discovery.get("config") == "outside":
        discovery = {"config": portal.auth_config(revocation_endpoint="http://localhost:1/oauth/revoke")}
    portal.discovery(**discovery)
    if revocation is not None:
        portal.revocation(TOKEN, "svc", **revocation)
    r = orvanta("logout")
    assert (r.code, r.out, r.err) == (1, "", NOT_CONFIRMED)
    assert len(portal.log) == 3 + (revocation is not None)
    assert not keychain.holds(credential_key("default", portal.origin, "svc"))

    r = orvanta("whoami")
    assert (r.code, r.out, r.err) == (3, "", NO_CREDENTIALS)
    assert len(portal.log) == 3 + (revocation is not None)


def test_logout_without_a_stored_token_sends_nothing(orvanta, cli, portal):
    r = orvanta("logout")
    assert (r.code, r.out, r.err) == (3, "", "Credential not found.\n")
    assert portal.log == []


def test_profiles_remove_deletes_the_profile_and_its_token(orvanta, cli, portal, keychain):
    service_login(orvanta, portal, "--profile", "work")
    me(portal, TOKEN)
    assert orvanta("--profile", "work", "whoami").code == 0
    assert config_of(cli)["active"] == "work"

    r = orvanta("profiles", "remove", "work")
    assert (r.code, r.out, r.err) == (0, "", "")
    assert config_of(cli) == {"active": "default", "profiles": {}}
    assert not keychain.holds(credential_key("work", portal.origin, "svc"))

    r = orvanta("--profile", "work", "whoami")
    assert (r.code, r.out, r.err) == (3, "", NO_CREDENTIALS)
    assert portal.requests()[2:] == [("GET", ME)]  # removal asks the server nothing


def test_profiles_remove_of_an_unknown_profile(orvanta, cli, portal, keychain):
    service_login(orvanta, portal)
    saved = config_of(cli)
    r = orvanta("profiles", "remove", "other")
    assert (r.code, r.out, r.err) == (2, "", "Unknown profile.\n")
    assert config_of(cli) == saved and keychain.holds(credential_key("default", portal.origin, "svc"))


# --- one-command service clients ---------------------------------------------

@pytest.mark.parametrize("input", [SECRET + "\n", "CANARY-" + "s" * 8185])  # the second exactly 8192 bytes
@pytest.mark.parametrize("env_token", [None, "env-token"])
def test_service_client_authenticates_one_command_and_stores_nothing(orvanta, cli, portal, keychain,
                                                                     input, env_token):
    held = keychain.accounts()
    portal.discovery()
    portal.client_credentials_grant("svc", input.strip(), token_answer(TOKEN))
    me(portal, TOKEN)
    r = orvanta("--service-client-id", "svc", "--service-secret-stdin", "whoami", "-o", "json", input=input,
                env={"ORVANTA_ACCESS_TOKEN": env_token})
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == ME_BODY
    assert portal.requests() == [("GET", "/api/v1/auth/config"), ("POST", TOKEN_PATH), ("GET", ME)]
    assert config_of(cli) is None and keychain.accounts() == held


@pytest.mark.parametrize("expires_in,exchanges", [(300, 1), (33, 1), (30, 3)])
def test_service_client_exchanges_again_only_when_the_token_is_due(orvanta, portal, expires_in, exchanges):
    # The command asks for its token once before it starts and once for each
    # of its two page requests; the secret is read from stdin once.
    portal.discovery(times=exchanges)
    portal.client_credentials_grant("svc", SECRET, token_answer(TOKEN, expires_in), times=exchanges)
    portal.pages("/api/v1/accounts", [[{"id": 1}], [{"id": 2}]])
    r = orvanta("--service-client-id", "svc", "--service-secret-stdin", "accounts", "list", "--all", "-o", "json",
                input=SECRET)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"] == [{"id": 1}, {"id": 2}]
    exchange = [("GET", "/api/v1/auth/config"), ("POST", TOKEN_PATH)]
    page1, page2 = ("GET", "/api/v1/accounts?limit=100"), ("GET", "/api/v1/accounts?limit=100&cursor=c2")
    want = exchange + [page1, page2] if exchanges == 1 else exchange * 2 + [page1] + exchange + [page2]
    assert portal.requests() == want
    assert all(req.headers.get("authorization") == f"Bearer {TOKEN}" for req in portal.log if "accounts" in req.path)


@pytest.mark.parametrize("flags", [
    ["--service-client-id", "svc"],
    ["--service-secret-stdin"],
    ["--service-client-id", "", "--service-secret-stdin"],
])
def test_service_client_needs_both_flags(orvanta, portal, flags):
    r = orvanta(*flags, "whoami", input=SECRET)
    assert (r.code, r.out, r.err) == (2, "", USE_BOTH)
    assert portal.log == []


def test_service_client_refuses_a_refresh_token(orvanta, cli, portal, keychain):
    held = keychain.accounts()
    portal.discovery()
    portal.client_credentials_grant("svc", SECRET, token_answer(TOKEN, refresh=REFRESH))
    r = orvanta("--service-client-id", "svc", "--service-secret-stdin", "whoami", input=SECRET)
    assert (r.code, r.out, r.err) == (3, "", UNEXPECTED_REFRESH)
    assert portal.requests() == [("GET", "/api/v1/auth/config"), ("POST", TOKEN_PATH)]
    assert config_of(cli) is None and keychain.accounts() == held


# --- stored tokens that can be renewed ---------------------------------------

def browser_login(orvanta, portal, answer):
    """A browser login that stores the token `answer`: the test plays the
    browser, coming back to the program's callback with CODE and the state."""
    portal.discovery()
    sent = {}

    def code_grant(req):
        form = req.form()
        sent.update(form)
        assert "authorization" not in req.headers
        assert sorted(form) == ["client_id", "code", "code_verifier", "grant_type", "redirect_uri"], sorted(form)
        assert (form["grant_type"], form["client_id"], form["code"]) == ("authorization_code", PUBLIC_CLIENT, CODE)

    portal.expect("POST", TOKEN_PATH, body=answer, check=code_grant)
    portal.expect("GET", "/api/v1/accounts", body={"data": [{"id": 7}, {"id": 8}]})
    proc = orvanta.start("login", "--no-browser", "--timeout", "60s")
    lines = [proc.stderr.readline() for _ in range(2)]
    assert lines[0] == b"Approve the connection in your browser. Check the company and requested permissions.\n"
    query = {k: v[0] for k, v in parse_qs(urlsplit(lines[1].decode().strip()).query).items()}
    callback = urlsplit(query["redirect_uri"])
    conn = http.client.HTTPConnection(callback.hostname, callback.port, timeout=10)
    conn.request("GET", f"/callback?code={CODE}&state={query['state']}")
    page = conn.getresponse()
    assert (page.status, page.read()) == (200, APPROVED_PAGE)
    conn.close()
    out, err = proc.communicate(timeout=60)
    done = orvanta.finish(proc, out, b"".join(lines) + err)
    assert done.code == 0, done
    challenge = base64.urlsafe_b64encode(hashlib.sha256(sent["code_verifier"].encode()).digest()).rstrip(b"=")
    assert (query["code_challenge"], query["code_challenge_method"]) == (challenge.decode(), "S256")
    assert sent["redirect_uri"] == query["redirect_uri"]
    return done


def test_two_processes_renew_a_due_token_once(orvanta, portal):
    browser_login(orvanta, portal, token_answer(TOKEN, 30, refresh=REFRESH))
    seen = len(portal.log)
    portal.discovery()
    # Slow enough that the second process asks while the first is renewing.
    portal.refresh_grant(REFRESH, token_answer(TOKEN2, 300, refresh=REFRESH2), delay=1.0)
    me(portal, TOKEN2, times=2)
    procs = [orvanta.start("whoami", "-o", "json") for _ in range(2)]
    results = [orvanta.finish(p, *p.communicate(timeout=60)) for p in procs]
    for r in results:
        assert (r.code, r.err) == (0, ""), r
        assert json.loads(r.out) == ME_BODY
    assert sorted(portal.requests()[seen:]) == sorted([("GET", "/api/v1/auth/config"), ("POST", TOKEN_PATH),
                                                       ("GET", ME), ("GET", ME)])

    # The renewed token is the stored one now.
    me(portal, TOKEN2)
    r = orvanta("whoami")
    assert r.code == 0, r
    assert len(portal.log) == seen + 5


@pytest.mark.parametrize("config,reply,code,err", [
    ({}, {"body": token_answer(TOKEN2, refresh=REFRESH2)}, 0, ""),
    ({}, {"body": token_answer(TOKEN2, refresh=REFRESH)}, 3, NOT_ROTATED),
    ({}, {"body": token_answer(TOKEN2)}, 3, NOT_ROTATED),
    ({}, {"status": 400, "body": {"error": "invalid_grant"}}, 3, REFUSED),
    ({}, {"body": token_answer(TOKEN2, 301, refresh=REFRESH2)}, 3, LONG_LIVED),
    ({"client_id": "another-cli"}, None, 3, CLIENT_CHANGED),
])
def test_renewal_of_a_due_token(orvanta, portal, config, reply, code, err):
    browser_login(orvanta, portal, token_answer(TOKEN, 30, refresh=REFRESH))
    seen = len(portal.log)
    portal.discovery(portal.auth_config(**config))
    if reply is not None:
        portal.refresh_grant(REFRESH, **reply)
    if code == 0:
        me(portal, TOKEN2)
    r = orvanta("whoami")
    assert (r.code, r.err) == (code, err), r
    assert len(portal.log) == seen + 1 + (reply is not None) + (code == 0)
    if code != 0:
        # Nothing was replaced: the next command renews the same refresh token.
        portal.discovery()
        portal.refresh_grant(REFRESH, token_answer(TOKEN2, refresh=REFRESH2))
        me(portal, TOKEN2)
        assert orvanta("whoami").code == 0


def test_logout_revokes_the_refresh_token(orvanta, portal, keychain):
    browser_login(orvanta, portal, token_answer(TOKEN, 300, refresh=REFRESH))
    portal.discovery()
    portal.revocation(REFRESH, PUBLIC_CLIENT)
    r = orvanta("logout", "-o", "json")
    assert (r.code, r.err) == (0, ""), r
    assert not keychain.holds(credential_key("default", portal.origin, PUBLIC_CLIENT))


def test_concurrent_service_logins_of_different_profiles_all_survive(orvanta, cli, portal):
    names = [f"p{n}" for n in range(8)]
    portal.discovery(times=len(names))
    portal.client_credentials_grant("svc", SECRET, token_answer(TOKEN), times=len(names))
    procs = [orvanta.start("--profile", name, "auth", "login-service", "--client-id", "svc", "--secret-stdin")
             for name in names]
    # Every process gets its secret at the same moment, so their saves overlap.
    for proc in procs:
        proc.stdin.write((SECRET + "\n").encode())
        proc.stdin.flush()
    for proc in procs:
        done = orvanta.finish(proc, *proc.communicate(timeout=60))
        assert done.code == 0, done
    assert sorted(config_of(cli)["profiles"]) == names
