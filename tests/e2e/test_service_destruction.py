"""Hosting purges and the wind-down of a mailbox's Drive against the fake
portal: input refused before anything is sent, the one change with its
version and receipt, reads with their ETag, and the explicit recovery of an
original Drive intent."""
import json

import pytest

USAGE = ("Read the exact company resource and current ETag. Personal Drive purge also requires its exact "
         "nonnegative byte count, plain mailbox address and --understood. Preserve the original operation after "
         "uncertainty.\n")
RECOVERY = ("Original Drive recovery requires the reviewed intent UUID, current version and normal confirmation. "
            "Omit dry-run and an explicit request key; the sealed service intent must already exist.\n")
UNPROVEN = ("The mutation receipt is unproven. The original local intent remains reserved; inspect that original "
            "operation and resource status before any further action. No automatic retry was made.\n")
NOT_ENABLED = "Original Drive recovery is not currently enabled for this connection and company.\n"

ACCOUNT = "/api/v1/accounts/42"
SUB = ACCOUNT + "/hosting/subscriptions/42"
MAILBOX = ACCOUNT + "/workspaces/12/mailboxes/34"
V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
OP = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"
INTENT = "6F1D2C3B-4A5E-4F60-8718-293A4B5C6D7E"
RECOVER_ROUTE = "/accounts/{account}/workspaces/{w}/mailboxes/{m}/drive-purge/{intent}/actions/recover"


def operation(action):
    return {"id": OP, "account_id": 42, "action": action, "status": "succeeded", "internal": "x"}


def purge_receipt(**data):
    d = {"subscription_id": 42, "purge_intent_id": OP, "deleted": True, "supplier": "never shown"}
    d.update(data)
    return {"data": d, "operation": operation("hosting.purge")}


def drive_receipt():
    return {"data": {"workspace_id": 12, "mailbox_id": 34, "drive_purge_intent_id": INTENT.lower(),
                     "purged_bytes": 1000, "purged_files": 3, "backup_retention_days": None},
            "operation": operation("workspace.drive-purge")}


def files(cli, pattern):
    return sorted(p.name for p in cli.config_dir.glob(pattern)) if cli.config_dir.exists() else []


def body_is(expected):
    def check(req):
        assert req.json() == expected, req.body
    return check


@pytest.fixture
def drive(orv):
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", "workspace", "accounts", "drive", *args, "--workspace", "12",
                   **kw)
    return run


PURGE = ["purge", "34", "--version", V, "--confirm-address", "ann@example.com"]


@pytest.mark.parametrize("args,err", [
    (PURGE + ["--expected-used-bytes", "1000"], USAGE),
    (PURGE + ["--understood"], USAGE),
    (PURGE + ["--understood", "--expected-used-bytes", "01000"], USAGE),
    (PURGE + ["--understood", "--expected-used-bytes", "+1000"], USAGE),
    (["purge", "34", "--version", V, "--confirm-address", "ann@example", "--understood",
      "--expected-used-bytes", "1"], USAGE),
    (["cancel", "34", "--version", V.upper()], USAGE),
    (["cancel", "034", "--version", V], USAGE),
    (["cancel", "34", "--version", V, "--continue-original-drive", INTENT, "--dry-run"], RECOVERY),
    (["cancel", "34", "--version", V, "--continue-original-drive", INTENT, "--idempotency-key", "k" * 20], RECOVERY),
    (["cancel", "34", "--version", V, "--continue-original-drive", "not-a-uuid"], RECOVERY),
])
def test_drive_input_is_refused_before_any_request(drive, portal, args, err):
    r = drive(*args)
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []


def sent_purge(req):
    assert req.headers.get("if-match") == V
    assert "idempotency-key" in req.headers
    assert req.json() == {"confirm_resource_id": "42"}


def test_hosting_purge(orv, portal, cli):
    portal.allow(42, "POST", "/accounts/{account}/hosting/subscriptions/{id}/actions/purge")
    portal.capabilities(42)
    portal.me()
    portal.mutation("POST", SUB + "/actions/purge", status=200, body=purge_receipt(), check=sent_purge)
    r = orv("--account", "42", "-o", "json", "hosting", "subscriptions", "purge", "42", "--version", V, "--yes")
    assert r.code == 0, r
    assert json.loads(r.out) == {"data": {"subscription_id": 42, "purge_intent_id": OP, "deleted": True},
                                 "operation": {"id": OP, "account_id": 42, "action": "hosting.purge",
                                               "status": "succeeded"}}
    assert files(cli, "intent-*.json") == []


@pytest.mark.parametrize("data", [{"deleted": False}, {"subscription_id": "42"}])
def test_unproven_hosting_receipt_keeps_the_intent(orv, portal, cli, data):
    portal.allow(42, "POST", "/accounts/{account}/hosting/subscriptions/{id}/actions/purge")
    portal.capabilities(42)
    portal.me()
    portal.mutation("POST", SUB + "/actions/purge", status=200, body=purge_receipt(**data), check=sent_purge)
    r = orv("--account", "42", "-o", "json", "hosting", "subscriptions", "purge", "42", "--version", V, "--yes")
    assert (r.code, r.out, r.err) == (4, "", UNPROVEN)
    assert len(files(cli, "intent-*.json")) == 1


def test_purge_reconcile_preview_must_be_reconciliation_only(orv, portal):
    portal.allow(42, "POST", "/accounts/{account}/hosting/subscriptions/{id}/actions/purge-reconcile")
    portal.capabilities(42)
    preview = {"dry_run": True, "action": "hosting.purge.reconcile", "account_id": 42,
               "plan": {"subscription_id": 42, "dry_run": True, "permanent": True, "stops_future_billing": True,
                        "reconciliation_only": False}}
    portal.mutation("POST", SUB + "/actions/purge-reconcile", preview=preview)
    r = orv("--account", "42", "-o", "json", "hosting", "subscriptions", "purge-reconcile", "42", "--version", V,
            "--dry-run")
    assert (r.code, r.out, r.err) == (2, "", USAGE)


def test_drive_purge_through_the_pipeline(drive, portal, cli):
    portal.allow(42, "POST", "/accounts/{account}/workspaces/{w}/mailboxes/{m}/actions/drive-purge")
    portal.capabilities(42)
    portal.me()
    body = {"confirm_address": "ann@example.com", "expected_used_bytes": 1000, "understood": True}
    portal.mutation("POST", MAILBOX + "/actions/drive-purge", status=200, body=drive_receipt(),
                    check=body_is(body))
    r = drive(*PURGE, "--understood", "--expected-used-bytes", "1000", "--yes")
    assert r.code == 0, r
    assert json.loads(r.out)["data"]["purged_bytes"] == 1000
    assert files(cli, "intent-*.json") == []


def test_drive_recovery_sends_one_plain_request(drive, portal, cli):
    portal.allow(42, "POST", RECOVER_ROUTE)
    portal.capabilities(42)
    portal.me()

    def check(req):
        assert req.headers.get("if-match") == V
        assert "idempotency-key" not in req.headers
        assert req.json() == {"confirm_address": "ann@example.com", "expected_used_bytes": 1000,
                              "understood": True, "confirm_original_intent_id": INTENT}
    portal.expect("POST", f"{MAILBOX}/drive-purge/{INTENT}/actions/recover", body=drive_receipt(), check=check)
    r = drive(*PURGE, "--understood", "--expected-used-bytes", "1000", "--continue-original-drive", INTENT, "--yes")
    assert r.code == 0, r
    assert json.loads(r.out)["data"]["drive_purge_intent_id"] == INTENT.lower()
    assert files(cli, "intent-*.json") == [] and files(cli, "mutation-binding-*.json") == []


@pytest.mark.parametrize("method", [None, "post"])
def test_drive_recovery_without_its_capability(drive, portal, method):
    if method:
        portal.allow(42, method, RECOVER_ROUTE)
    portal.capabilities(42)
    portal.me()
    r = drive("cancel", "34", "--version", V, "--continue-original-drive", INTENT, "--yes")
    assert (r.code, r.out, r.err) == (4, "", NOT_ENABLED)


def test_failed_recovery_receipt_is_a_usage_error(drive, portal):
    portal.allow(42, "POST", RECOVER_ROUTE)
    portal.capabilities(42)
    portal.me()
    receipt = {"data": {"id": 34, "workspace_id": 12, "intent_kind": "disable", "drive_purge_status": "done",
                        "drive_intent_id": INTENT.lower(), "drive_enabled": False},
               "operation": operation("workspace.mailboxes.drive-cancel")}
    portal.expect("POST", f"{MAILBOX}/drive-purge/{INTENT}/actions/recover", body=receipt)
    r = drive("cancel", "34", "--version", V, "--continue-original-drive", INTENT, "--yes")
    assert (r.code, r.out, r.err) == (2, "", USAGE)


def test_drive_contents_keeps_the_etag_as_received(drive, portal):
    data = {"used_bytes": 1000, "current_bytes": 900, "version_bytes": 50, "trash_bytes": 50, "file_count": 3,
            "folder_count": 1, "drive_enabled": True, "purge_state": "none_yet", "owner": "hidden"}
    portal.expect("GET", MAILBOX + "/drive-contents", body={"data": data, "meta": {"etag": f'"{V}"'}})
    r = drive("contents", "34")
    assert r.code == 0, r
    out = json.loads(r.out)
    assert out["meta"] == {"etag": f'"{V}"'}
    assert "owner" not in out["data"]


STATUS = {"id": INTENT.lower(), "intent_kind": "purge", "status": "uncertain", "expected_used_bytes": 1000,
          "attempted_at": "2026-01-02T03:04:05+01:00", "billing_confirmed_at": None, "failure_code": None,
          "completion_verified": False, "requires_reconciliation": True,
          "result": {"observed_contents": {"used_bytes": 10, "current_bytes": 10, "version_bytes": 0,
                                           "trash_bytes": 0, "file_count": 1, "folder_count": 0},
                     "observed_at": "2026-01-02T03:04:05Z", "extra": 1}}


@pytest.mark.parametrize("record,code", [
    (STATUS, 0),
    ({"status": None}, 0),
    (dict(STATUS, status="done"), 2),
    (dict(STATUS, completion_verified=True, status="done", result={"purged_bytes": 2000, "purged_files": 1,
                                                                    "backup_retention_days": 30}), 2),
    (dict(STATUS, intent_kind="disable"), 2),
    (dict(STATUS, failure_code="bad-code"), 2),
])
def test_drive_status_record(drive, portal, record, code):
    portal.expect("GET", MAILBOX + "/drive-purge", body={"data": record, "meta": {"etag": V}})
    r = drive("status", "34")
    assert r.code == code, r
    if code == 0:
        out = json.loads(r.out)["data"]
        assert "extra" not in json.dumps(out)
    else:
        assert (r.out, r.err) == ("", USAGE)
