"""Renewal cancellation, resumption and receipts against the fake portal:
input refused before anything is sent, the one accounting request with its
business UUID, and every later failure reported only as the doubt message."""
import json

import pytest

USAGE = ("Provide the exact service ID, current version, matching confirmation and original business UUID. Read "
         "original renewal receipts before another action.\n")
DOUBT = ("Renewal was not confirmed. Preserve the original business UUID and HTTP key; inspect its cancellation "
         "receipt and operation. Reconcile only the original receipt, never repeat an uncertain accounting "
         "request.\n")

ACCOUNT = "/api/v1/accounts/42"
FILTER = ACCOUNT + "/spam/filters/7"
V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
INTENT = "6f1d2c3b-4a5e-4f60-8718-293a4b5c6d7e"
R1 = "1a2b3c4d-0000-4000-8000-000000000001"
R2 = "1a2b3c4d-0000-4000-8000-000000000002"


def receipt(cid=R1, **changes):
    r = {"cancellation_intent_id": cid, "intent_id": INTENT, "action": "cancel", "state": "completed",
         "account_id": 42, "resource_id": 7, "resource_type": "spamfilter", "billing_confirmed": True,
         "requires_reconciliation": False, "billing_counter_reset_possible": False, "paid_until": "2026-03-31",
         "operation_id": None, "supplier_note": "never shown"}
    r.update(changes)
    return r


def shown(r):
    return {k: v for k, v in r.items() if k != "supplier_note"}


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def body_is(expected):
    def check(req):
        assert req.json() == expected, req.body
    return check


@pytest.fixture
def renewal(orv):
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", "spam", "filters", "renewal", *args, **kw)
    return run


@pytest.mark.parametrize("args", [
    ["list", "7", "--limit", "0"],
    ["list", "7", "--limit", "101"],
    ["list", "7", "--cursor", "not-a-uuid"],
    ["get", "07", R1],
    ["get", "7", "receipt"],
    ["cancel", "7", "--confirm-resource", "7 ", "--version", V, "--intent-id", INTENT],
    ["cancel", "7", "--confirm-resource", "7", "--version", V.upper(), "--intent-id", INTENT],
    ["resume", "7", "--confirm-resource", "7", "--version", V[:63], "--intent-id", INTENT],
    ["resume", "7", "--confirm-resource", "7", "--version", V],
    ["reconcile", "7", R1, "--version", V],
])
def test_input_is_refused_before_any_request(renewal, portal, args):
    r = renewal(*args)
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert portal.log == []


def test_cancel_sends_one_request_with_the_business_uuid(renewal, portal, cli):
    portal.allow(42, "POST", "/accounts/{account}/spam/filters/{id}/actions/cancel")
    portal.capabilities(42)
    portal.me()

    def check(req):
        assert req.headers.get("if-match") == V
        assert "idempotency-key" in req.headers
        assert req.json() == {"intent_id": INTENT}
    portal.mutation("POST", FILTER + "/actions/cancel", status=200, check=check,
                    body={"data": {"cancellation": receipt()}})
    r = renewal("cancel", "7", "--confirm-resource", "7", "--version", f'"{V}"', "--intent-id", INTENT.upper(),
                "--yes", "--wait")
    assert r.code == 0, r
    assert json.loads(r.out) == {"data": shown(receipt())}
    assert intents(cli) == []


def test_resume_preview_is_checked(renewal, portal, cli):
    portal.allow(42, "POST", "/accounts/{account}/spam/filters/{id}/actions/resume")
    portal.capabilities(42)
    preview = {"dry_run": True, "action": "spam.resume", "account_id": 42,
               "plan": {"action": "resume", "resource_id": 7, "supplier_checks_performed": False,
                        "billing_counter_reset_possible": True}}
    portal.mutation("POST", FILTER + "/actions/resume", preview=preview,
                    check=body_is({"intent_id": INTENT, "dry_run": True}))
    r = renewal("resume", "7", "--confirm-resource", "7", "--version", V, "--intent-id", INTENT, "--dry-run")
    assert r.code == 0, r
    assert json.loads(r.out) == {"data": {"resource_id": 7, "dry_run": True, "supplier_checks_performed": False,
                                          "supplier_mutations": False, "action": "resume"}}
    assert intents(cli) == []


@pytest.mark.parametrize("status,record", [
    (404, None),
    (401, None),
    (200, receipt(resource_type="spam_filter")),
    (200, receipt(billing_confirmed=False)),
    (200, receipt(billing_counter_reset_possible=True)),
    (200, receipt(confirmation_email_sent=True)),
    (200, receipt(paid_until="2025-02-30")),
    (200, receipt(cid=R2)),
])
def test_an_unverified_read_is_only_doubt(renewal, portal, status, record):
    body = {"data": record} if record is not None else {"type": "about:blank", "title": "Not found",
                                                         "status": status}
    portal.expect("GET", f"{FILTER}/cancellations/{R1}", status=status, body=body)
    r = renewal("get", "7", R1.upper())
    assert (r.code, r.out, r.err) == (4, "", DOUBT)


def test_list_follows_rising_cursors(renewal, portal):
    portal.expect("GET", FILTER + "/cancellations?limit=1",
                  body={"data": [receipt()], "meta": {"next_cursor": R1}})
    portal.expect("GET", f"{FILTER}/cancellations?cursor={R1}&limit=1",
                  body={"data": [receipt(R2, action="resume", billing_counter_reset_possible=True)],
                        "meta": {"next_cursor": None}})
    r = renewal("list", "7", "--limit", "1", "--all")
    assert r.code == 0, r
    rows = json.loads(r.out)["data"]
    assert [row["cancellation_intent_id"] for row in rows] == [R1, R2]


def test_list_page_short_of_its_limit_cannot_name_a_next_cursor(renewal, portal):
    portal.expect("GET", FILTER + "/cancellations?limit=25", body={"data": [receipt()], "meta": {"next_cursor": R1}})
    r = renewal("list", "7")
    assert (r.code, r.out, r.err) == (4, "", DOUBT)


def test_unconfirmed_reconcile_sends_the_empty_object(renewal, portal):
    portal.allow(42, "POST", "/accounts/{account}/spam/filters/{id}/cancellations/{c}/actions/reconcile")
    portal.capabilities(42)
    portal.me()

    def check(req):
        assert "if-match" not in req.headers
        assert req.json() == {}
    portal.mutation("POST", f"{FILTER}/cancellations/{R1}/actions/reconcile", status=200, check=check,
                    body={"data": receipt()})
    r = renewal("reconcile", "7", R1, "--yes")
    assert r.code == 0, r
    assert json.loads(r.out)["data"]["state"] == "completed"
