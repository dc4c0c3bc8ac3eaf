"""The request engine's protected sends, original-request commits and paged
reads, driven directly against the fake portal."""
import json
import os
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.environ.get("ORVANTA_ENGINE_DRIVER") or os.path.join(HERE, "..", "..", "build", "engine_driver")
PRINCIPAL = "user:0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"
OTHER = "user:11111111-2222-4333-8444-555555555555"
CAPS = "/api/v1/accounts/42/capabilities"
ME = "/api/v1/me"
THINGS = "/api/v1/accounts/42/things"
NOT_CONFIRMED = ("The protected request was not confirmed. Inspect the original intent; "
                 "no confidential response was displayed.")
CONTENT_TYPE = "The protected response had an unexpected content type; inspect the original intent."
MALFORMED = "The protected response was malformed; inspect the original intent."


def drive(cli, portal, *args):
    env = cli.environment() if hasattr(cli, "environment") else dict(cli.env)
    env["ORVANTA_ACCESS_TOKEN"] = "tok"
    proc = subprocess.run([DRIVER, portal.origin, "42", *args], capture_output=True, env=env, timeout=60)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def capabilities(portal, method, path, read_only=False):
    portal.expect("GET", CAPS, body={"data": {"operations": [
        {"enabled": True, "method": method, "path": path, "read_only": read_only}]}})


def me(portal, principal=PRINCIPAL):
    portal.expect("GET", ME, body={"data": {"principal_id": principal, "account_ids": [42]}})


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


@pytest.mark.parametrize("status,headers,raw,code,message", [
    (200, {"Content-Type": "text/html"}, b"{}", 1, CONTENT_TYPE),
    (200, {"Content-Type": "application/json"}, b"", 1, MALFORMED),
    (200, {"Content-Type": "application/json"}, b"{\"secret\": ", 1, MALFORMED),
    (409, {"Content-Type": "application/json"}, b"{\"detail\": \"SECRET-DETAIL\"}", 6, NOT_CONFIRMED),
    (401, {"Content-Type": "application/json"}, b"{}", 3, NOT_CONFIRMED),
    (502, {"Content-Type": "application/json"}, b"{\"code\": \"batch_requires_reconciliation\"}", 1, NOT_CONFIRMED),
])
def test_protected_reply_table_keeps_the_intent_and_shows_nothing(cli, portal, status, headers, raw, code, message):
    capabilities(portal, "POST", "/accounts/{account}/things")
    me(portal)
    portal.expect("POST", THINGS, status=status, headers=headers, raw=raw)
    rc, out, err = drive(cli, portal, "protected", "POST", "/things", '{"name": "x"}')
    assert (rc, out) == (code, "")
    key = portal.log[-1].headers["idempotency-key"]
    assert err == f"Request intent: {key}. Reuse it when checking or retrying an uncertain outcome.\n{message}\n"
    assert "SECRET" not in err
    assert len(intents(cli)) == 1


def test_batch_needing_reconciliation_is_held(cli, portal):
    path = "/api/v1/accounts/42/order-batches"
    capabilities(portal, "POST", "/accounts/{account}/order-batches")
    me(portal)
    portal.expect("POST", path, status=502, raw=b'{"code": "batch_requires_reconciliation"}')
    rc, out, err = drive(cli, portal, "protected", "POST", "/order-batches", "{}")
    assert (rc, out) == (4, "")
    assert err.endswith(NOT_CONFIRMED + "\n")


def test_protected_send_passes_a_good_reply(cli, portal):
    capabilities(portal, "POST", "/accounts/{account}/things")
    me(portal)
    portal.expect("POST", THINGS, body={"data": {"id": 7}, "operation": {"id": "op1", "status": "succeeded"}})
    rc, out, err = drive(cli, portal, "protected", "POST", "/things", "{}")
    assert (rc, err) == (0, "")
    assert json.loads(out)["data"] == {"id": 7}
    assert intents(cli) == []


@pytest.mark.parametrize("method,path", [("PATCH", "/dns/change-plans"), ("POST", "/dns/change-plans/5"),
                                         ("post", "/dns/change-plans")])
def test_dns_proposal_refuses_other_routes_before_any_request(cli, portal, method, path):
    rc, out, err = drive(cli, portal, "proposal", method, path, "{}")
    assert (rc, out, err) == (2, "", "Only the canonical local DNS proposal route may use this review workflow.\n")
    assert portal.log == []


def test_read_pages_collects_in_order(cli, portal):
    base = "/api/v1/accounts/42/things"
    for n, (target, meta) in enumerate([(base, {"next_cursor": "c2"}), (base + "?cursor=c2", {"next_cursor": "c3"}),
                                        (base + "?cursor=c3", {"total": 300})]):
        portal.expect("GET", target, body={"data": [{"id": n * 100 + i} for i in range(100)], "meta": meta})
    rc, out, err = drive(cli, portal, "pages", "/things", "all")
    assert rc == 0, err
    result = json.loads(out)
    assert [item["id"] for item in result["data"]] == list(range(300))
    assert result["meta"] == {"total": 300}


@pytest.mark.parametrize("second_meta,message", [
    ({"next_cursor": "c2"}, "Server repeated a pagination cursor."),
    ({"next_cursor": 5}, "Invalid pagination cursor."),
])
def test_read_pages_refuses_bad_cursors(cli, portal, second_meta, message):
    portal.expect("GET", "/api/v1/accounts/42/things", body={"data": [1], "meta": {"next_cursor": "c2"}})
    portal.expect("GET", "/api/v1/accounts/42/things?cursor=c2", body={"data": [2], "meta": second_meta})
    rc, out, err = drive(cli, portal, "pages", "/things", "all")
    assert (rc, out, err) == (1, "", message + "\n")


def test_read_pages_limits_the_collection(cli, portal):
    portal.expect("GET", "/api/v1/accounts/42/things",
                  body={"data": list(range(60000)), "meta": {"next_cursor": "c2"}})
    portal.expect("GET", "/api/v1/accounts/42/things?cursor=c2", body={"data": list(range(40001)), "meta": {}})
    rc, out, err = drive(cli, portal, "pages", "/things", "all")
    assert (rc, out, err) == (1, "", "Collection exceeds safe export limit; use pagination.\n")


def test_original_bound_refuses_a_malformed_key_before_anything(cli, portal):
    rc, out, err = drive(cli, portal, "original-bound", "POST", "/things", "short", PRINCIPAL, "{}")
    assert (rc, out) == (2, "")
    assert err == ("The original authenticated identity or request key is invalid. Preserve the original "
                   "metadata; no mutation was submitted.\n")
    assert portal.log == []


def test_original_bound_refuses_another_principal_without_inspection(cli, portal):
    capabilities(portal, "POST", "/accounts/{account}/things")
    me(portal, OTHER)
    rc, out, err = drive(cli, portal, "original-bound", "POST", "/things", "k" * 20, PRINCIPAL, "{}")
    assert (rc, out) == (6, "")
    assert err == ("The authenticated connection changed. Inspect the original workflow receipt; "
                   "no mutation was submitted under a new grant.\n")
    assert [r.path for r in portal.log] == [CAPS, ME]
