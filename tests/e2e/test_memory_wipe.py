"""A one-time secret, the bearer that fetched it and the answer's headers are
gone from the process's memory when it ends: the command runs in
tests/driver/wipe_check.cpp (the program with a search of its own writable
memory after every exit handler), which fails on any copy left in a buffer,
freed or not."""
import os
import subprocess

import pytest

from conftest import BIN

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
