"""A one-time secret, the bearer that fetched it and the answer's headers, a
refused client secret or token answer, and a protected body sent over HTTPS
are gone from the process's memory when it ends: the command runs in
tests/driver/wipe_check.cpp (the program with a search of its own writable
memory after every exit handler), which fails on any copy left in a buffer,
freed or not, or on the stack."""
import functools
import json
import os
import subprocess

import pytest

from conftest import BIN
from portal import PEOPLE_VERSION, Portal, token_answer

WIPE_CHECK = os.path.join(os.path.dirname(BIN), "wipe_check")

A = "/api/v1/accounts/42"
CLAIM = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f"
TOKEN = "wipeTokenK4jH6gF1dS0aZ2xC5vB8nMq7Rt2Ws9"
SECRET = "wipeSecretQ7wXz9Lm2Pt5Rv8Ny3Hb6Jk1Df4Gs"
HEADER = "wipeHeaderT3kR8sD1fG6hJ0lZ4xCv9Bn2Mq5Wp"


def bearer(req):
    assert req.headers.get("authorization") == "Bearer " + TOKEN


@pytest.mark.parametrize("reply", [
    {},
    # Refused for its repeated member: the secret arrived all the same.
    {"raw": ('{"data": {"transfer_code": "%s", "transfer_code": "%s"}}' % (SECRET, SECRET)).encode()},
], ids=["saved", "refused"])
def test_a_delivery_leaves_no_secret_bearer_or_header_in_memory(cli, portal, tmp_path, reply):
    for route in ("/accounts/{account}/domains/credential-claims/{claim}/consume",
                  "/accounts/{account}/domains/{domain}/actions/transfer-code"):
        portal.allow(42, "POST", route)
    portal.capabilities(42)
    portal.me()
    portal.claim_issuer(f"{A}/domains/17/actions/transfer-code", CLAIM, check=bearer)
    portal.claim_consume(f"{A}/domains/credential-claims", CLAIM, {"transfer_code": SECRET}, check=bearer,
                         headers={"X-Trace": HEADER}, **reply)
    target = tmp_path / "code.txt"
    # Their tails: a freed block's first 16 bytes are overwritten by the allocator.
    env = cli.environment({"ORVANTA_ACCESS_TOKEN": TOKEN,
                           "WIPE_CHECK_NEEDLES": "\n".join(text[16:] for text in (SECRET, TOKEN, HEADER))})

    proc = subprocess.run([WIPE_CHECK, "--endpoint", portal.origin, "--account", "42", "-o", "json", "domains",
                           "transfer-code", "17", "--version", "e1", "--file", str(target), "--yes"],
                          capture_output=True, env=env, timeout=60)

    err = proc.stderr.decode()
    assert "wipe check: needle" not in err, err
    assert err.endswith(" bytes\n") and "wipe check: clean, " in err, err
    if reply:
        assert proc.returncode == 4, err
        assert not target.exists() or SECRET.encode() not in target.read_bytes()
    else:
        assert proc.returncode == 0, err
        assert target.read_text() == SECRET + "\n"


# Short enough that the whole of it sits in a block the form outgrows.
SERVICE_SECRET = "wipeClientSecretP8mN3bV6cX1zL4"
REFRESH = "wipeRefreshY5tR2eW9qA6sD3fG8hJ1kL4zX7cV0"
PASSWORD = "wipePasswordU6iO3pA9sD2fG5hJ8kL1zX4cV7bN"
REFUSED = "Authorization was refused or expired. Sign in again; no credentials were printed.\n"
UNEXPECTED_REFRESH = "Machine authentication returned an unexpected refresh token.\n"
PROTECTED = ("Protected identity administration was not confirmed. Inspect the original request intent or mail "
             "deliveries before submitting another password or recovery-message action.\n")


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A throw-away self-signed certificate for 127.0.0.1: (certificate, key)."""
    where = tmp_path_factory.mktemp("tls")
    cert, key = str(where / "cert.pem"), str(where / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=30)
    return cert, key


@pytest.fixture
def tls_portal(certificate):
    p = Portal(tls=certificate).start()
    yield p
    p.stop()
    assert not p.unexpected, f"unexpected requests: {p.unexpected}"
    assert not p.failures, f"request checks failed: {p.failures}"
    assert not p.unmet(), f"expected requests never came: {p.unmet()}"


def service_login(portal, _, **answer):
    portal.discovery()
    portal.client_credentials_grant("svc", SERVICE_SECRET, **answer)
    return ["auth", "login-service", "--client-id", "svc", "--secret-stdin"], SERVICE_SECRET + "\n"


def set_password(portal, tmp_path):
    portal.allow(42, "POST", "/accounts/{account}/admin/users/{id}/actions/set-password")
    portal.capabilities(42)
    portal.me()
    portal.expect("POST", f"{A}/admin/users/5/actions/set-password", status=500, body={"title": "down"},
                  check=bearer)
    document = tmp_path / "password.json"
    document.write_text(json.dumps({"password": PASSWORD}))
    document.chmod(0o600)
    return ["--account", "42", "admin", "users", "set-password", "5", "--confirm-user", "5", "--version",
            PEOPLE_VERSION, "--from-file", str(document), "--yes"], None


@pytest.mark.parametrize("case,tls,code,err", [
    # The client secret, in the form that carried it.
    (functools.partial(service_login, status=400, body={"error": "invalid_client"}), False, 3, REFUSED),
    # A token answer refused for the refresh token it should not carry.
    (functools.partial(service_login, answer=token_answer(TOKEN, refresh=REFRESH)), False, 3, UNEXPECTED_REFRESH),
    # A password, and the bearer sent with it, through OpenSSL.
    (set_password, True, 1, PROTECTED),
], ids=["refused-secret", "refused-token", "protected-send"])
def test_a_refused_exchange_or_send_leaves_no_secret_in_memory(cli, portal, tls_portal, certificate, tmp_path, case,
                                                               tls, code, err):
    server = tls_portal if tls else portal
    args, stdin = case(server, tmp_path)
    env = cli.environment({"ORVANTA_ACCESS_TOKEN": None if stdin else TOKEN, "WIPE_CHECK_CA": certificate[0],
                           "WIPE_CHECK_NEEDLES": "\n".join(text[16:] for text in (SERVICE_SECRET, TOKEN, REFRESH,
                                                                                  PASSWORD))})

    proc = subprocess.run([WIPE_CHECK, "--endpoint", server.origin, *args], input=(stdin or "").encode(),
                          capture_output=True, env=env, timeout=60)

    out = proc.stderr.decode()
    assert "wipe check: needle" not in out, out
    assert out.endswith(" bytes\n") and (err + "wipe check: clean, ") in out, out
    assert proc.returncode == code, out
