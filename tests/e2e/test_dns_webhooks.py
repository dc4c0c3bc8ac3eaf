"""Webhook commands against the fake portal: every row verified before any is
printed, the page limit, failures reported with the one webhook message and
no problem document, and the update and delete writes through the pipeline."""
import json

import pytest

from test_dns import (ACCOUNT, CAPABILITIES, INVALID, ME, V, V2, capabilities, dns, intents, me,  # noqa: F401
                      operation, private_file, sent)

WEBHOOK_ERROR = ("The webhook metadata request was not confirmed. Inspect the original request intent; "
                 "no confidential response was displayed.\n")

WEBHOOKS = ACCOUNT + "/webhooks"
W1 = "5b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e"
W2 = "6c2f3d4e-5a6b-4c7d-9e8f-0a1b2c3d4e5f"
W3 = "7d3a4e5f-6b7c-4d8e-8f9a-1b2c3d4e5f6a"
INTEGRATION = "8e4b5f6a-7c8d-4e9f-9a0b-2c3d4e5f6a7b"
KEY_ID = "9f5c6a7b-8d9e-4fa0-8b1c-3d4e5f6a7b8c"
EVENT = "a06d7b8c-9eaf-40b1-9c2d-4e5f6a7b8c9d"
STAMP = "2026-01-02T03:04:05Z"
WEBHOOK_ROUTE = "/accounts/{account}/webhooks/{webhook}"


def webhook(id=W1, **more):
    row = {"id": id, "integration_id": INTEGRATION, "key_id": KEY_ID, "account_id": 42, "enabled": True,
           "revoked_at": None, "destination_origin": "https://hooks.example.net:8443", "name": "Deploys",
           "created_at": STAMP, "version": V, "signing_secret": "not shown"}
    row.update(more)
    return row


def shown(row):
    """The ten fields of a webhook row that are printed."""
    keys = ("account_id", "created_at", "destination_origin", "enabled", "id", "integration_id", "key_id", "name",
            "revoked_at", "version")
    return {k: row[k] for k in keys}


def delivery(**more):
    row = {"id": W2, "event_id": EVENT, "status": "delivered", "attempts": 1, "problem_code": None,
           "http_status": 204, "available_at": STAMP, "created_at": STAMP, "payload": "not shown"}
    row.update(more)
    return row


def test_list_verifies_every_row_and_prints_the_page_limit(dns, portal):
    rows = [webhook(W1), webhook(W2, enabled=False, revoked_at=STAMP, destination_origin=None), webhook(W3)]
    portal.expect("GET", WEBHOOKS, body={"data": rows})
    r = dns("webhooks", "list", "--limit", "2")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [shown(rows[0]), shown(rows[1])]}
    assert portal.requests() == [("GET", WEBHOOKS)]


@pytest.mark.parametrize("rows", [
    [webhook(W1), webhook(W1, name="Other")],
    [webhook(W1, destination_origin="http://hooks.example.net")],
    [webhook(W1, destination_origin="https://hooks.example.net/path")],
    [webhook(W1, revoked_at=STAMP)],
    [webhook(W1, account_id=43)],
    [webhook(W1, name="")],
])
def test_a_list_with_one_bad_row_prints_nothing(dns, portal, rows):
    portal.expect("GET", WEBHOOKS, body={"data": rows})
    r = dns("webhooks", "list")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_deliveries_are_verified_and_projected(dns, portal):
    rows = [delivery(), delivery(id=W3, status="failed", http_status=None, problem_code="receiver_unavailable",
                                 attempts=0)]
    portal.expect("GET", f"{WEBHOOKS}/{W1}/deliveries", body={"data": rows})
    r = dns("webhooks", "deliveries", W1)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [{k: v for k, v in row.items() if k != "payload"} for row in rows]}


def test_a_failed_deliveries_read_shows_only_the_webhook_message(dns, portal):
    portal.expect("GET", f"{WEBHOOKS}/{W1}/deliveries", status=404,
                  body={"title": "Not found", "detail": "secret-marker", "status": 404})
    r = dns("webhooks", "deliveries", W1)
    assert (r.code, r.out, r.err) == (5, "", WEBHOOK_ERROR)


def test_a_delivered_row_without_a_success_status_is_the_module_error(dns, portal):
    portal.expect("GET", f"{WEBHOOKS}/{W1}/deliveries", body={"data": [delivery(http_status=404)]})
    r = dns("webhooks", "deliveries", W1)
    assert (r.code, r.out, r.err) == (2, "", INVALID)


@pytest.mark.parametrize("args", [
    ["webhooks", "deliveries", W1.upper()],
    ["webhooks", "list", "--cursor", "c2"],
    ["webhooks", "update", W1, "--set", "color=blue", "--version", V, "--yes"],
    ["webhooks", "delete", W1, "--yes"],
])
def test_webhook_input_is_refused_before_any_request(dns, portal, args):
    r = dns(*args)
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []


def test_update_sends_one_patch_with_the_bare_version(dns, portal, cli, tmp_path):
    doc = private_file(tmp_path / "u.json", {"name": "Renamed"})
    capabilities(portal, "PATCH", WEBHOOK_ROUTE)
    me(portal)
    answer = {"data": webhook(name="Renamed", version=V2), "operation": operation("webhooks.update")}
    portal.mutation("PATCH", f"{WEBHOOKS}/{W1}", status=200, body=answer, check=sent("PATCH", {"name": "Renamed"}, V))
    r = dns("webhooks", "update", W1, "--version", V, "--from-file", doc, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": shown(webhook(name="Renamed", version=V2)),
                                 "operation": operation("webhooks.update")}
    assert portal.requests() == [("GET", CAPABILITIES), ("GET", ME), ("PATCH", f"{WEBHOOKS}/{W1}")]
    assert intents(cli) == []


def test_a_delete_answer_that_is_still_enabled_keeps_the_intent(dns, portal, cli):
    capabilities(portal, "DELETE", WEBHOOK_ROUTE)
    me(portal)
    answer = {"data": webhook(revoked_at=None), "operation": operation("webhooks.delete")}
    portal.mutation("DELETE", f"{WEBHOOKS}/{W1}", status=200, body=answer, check=sent("DELETE", {}, V))
    r = dns("webhooks", "delete", W1, "--version", V, "--yes")
    assert (r.code, r.out, r.err) == (2, "", WEBHOOK_ERROR)
    assert len(intents(cli)) == 1
