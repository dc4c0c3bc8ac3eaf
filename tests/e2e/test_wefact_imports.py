"""Company imports from WeFact against the fake portal: a reviewed bundle
under a fresh import UUID, one verified import through the mutation
pipeline, and receipts read back; nothing is printed or repeated unless the
portal proves it."""
import json
import os
import re

import pytest

from portal import WEFACT_TOKEN, wefact_import, wefact_import_receipt, wefact_import_review

INVALID = ("Keep the original protected import review, server/company context and import UUID. Inspect "
           "import-receipt after uncertainty; no import or welcome message is automatically repeated.\n")
MAIL_STATUS = ("Inspect each original owner's mail-deliveries. Provider acceptance does not confirm mailbox "
               "delivery.")

ACCOUNT = "/api/v1/accounts/42"
IMPORTS = ACCOUNT + "/admin/wefact/imports"
U = "0f8fad5b-d9cb-469f-a165-70867728950e"
U2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def unconfirmed(uuid):
    return (f"The original company import {uuid} is unconfirmed. Inspect import-receipt with that UUID; no import "
            "or welcome was automatically repeated.\n")


@pytest.fixture
def admin(orv):
    """orvanta with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return run


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def bundle_file(tmp_path, portal, uuid=U, remotes=(7, 8), send_welcome=False, endpoint=None, account=42):
    reviews = [{"remote_identifier": r, "reviewed_at": 1760000000, "owner_email": f"owner{r}@example.com",
                "company_name": None, "review_token": WEFACT_TOKEN} for r in remotes]
    data = {"context_account_id": account, "endpoint": endpoint or portal.origin, "import_intent_id": uuid,
            "reviews": reviews, "send_welcome": send_welcome}
    path = tmp_path / "b.json"
    path.write_text(json.dumps({"data": data}))
    os.chmod(path, 0o600)
    return str(path)


def import_args(path, uuid=U):
    return ["admin", "wefact", "import", "--from-file", path, "--confirm-import", uuid]


# --- refused before any request ---------------------------------------------------------

@pytest.mark.parametrize("args", [
    ["admin", "wefact", "review-import", *[str(n) for n in range(1, 27)]],
    ["admin", "wefact", "review-import", "7", "7"],
    ["admin", "wefact", "review-import", "07"],
    ["admin", "wefact", "imports", "--cursor", "x"],
    ["admin", "wefact", "import-receipt", U, "--limit", "101"],
])
def test_input_is_refused_before_any_request(admin, portal, args):
    r = admin(*args)
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []


@pytest.mark.parametrize("change", ["upper", "endpoint", "account"])
def test_a_bundle_for_another_context_is_refused(orv, portal, tmp_path, change):
    path = bundle_file(tmp_path, portal, endpoint="https://other.example" if change == "endpoint" else None)
    uuid = U.upper() if change == "upper" else U
    account = "43" if change == "account" else "42"
    r = orv("--account", account, "-o", "json", *import_args(path, uuid), "--yes")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []


# --- review -----------------------------------------------------------------------------

def test_review_import_prints_a_checked_bundle(admin, portal):
    wefact_import_review(portal, 42, 7)
    wefact_import_review(portal, 42, 8, proposed={"company_name": None})
    r = admin("admin", "wefact", "review-import", "7", "8", "--send-welcome", "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    data = json.loads(r.out)["data"]
    assert V4.match(data["import_intent_id"])
    assert data["context_account_id"] == 42 and data["endpoint"] == portal.origin
    assert data["send_welcome"] is True
    assert [(x["remote_identifier"], x["company_name"], x["owner_email"]) for x in data["reviews"]] == [
        (7, "Company 7", "owner7@example.com"), (8, None, "owner8@example.com")]
    assert set(data["reviews"][0]) == {"company_name", "owner_email", "remote_identifier", "review_token",
                                       "reviewed_at"}
    assert portal.requests() == [("POST", ACCOUNT + "/admin/wefact/import-review")] * 2


@pytest.mark.parametrize("reply", [{"proposed": {"can_import": False}}, {"age": 600},
                                   {"supplier_mutations": True}])
def test_a_refused_review_prints_nothing(admin, portal, reply):
    wefact_import_review(portal, 42, 7)
    proposed = reply.pop("proposed", None)
    wefact_import_review(portal, 42, 8, proposed=proposed, **reply)
    r = admin("admin", "wefact", "review-import", "7", "8")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


# --- import -------------------------------------------------------------------------

def test_import_sends_one_verified_import(admin, portal, cli, tmp_path):
    path = bundle_file(tmp_path, portal)
    portal.allow(42, "POST", "/accounts/{account}/admin/wefact/imports")
    portal.capabilities(42)
    portal.me()

    def check(req):
        assert "idempotency-key" in req.headers
        assert req.json() == {"contacts": [{"remote_identifier": 7, "review_token": WEFACT_TOKEN,
                                            "reviewed_at": 1760000000},
                                           {"remote_identifier": 8, "review_token": WEFACT_TOKEN,
                                            "reviewed_at": 1760000000}],
                              "import_intent_id": U, "send_welcome": False}
    wefact_import(portal, 42, wefact_import_receipt(U, [8, 7], secret="x"), check=check)
    r = admin(*import_args(path), "--yes")
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)["data"]
    assert out["mail_status"] == MAIL_STATUS
    assert "secret" not in out and out["created"] == 2
    assert portal.requests() == [("GET", ACCOUNT + "/capabilities"), ("GET", "/api/v1/me"), ("POST", IMPORTS)]
    assert intents(cli) == []


def test_import_preview_prints_only_the_count(admin, portal, tmp_path):
    path = bundle_file(tmp_path, portal)
    portal.allow(42, "POST", "/accounts/{account}/admin/wefact/imports")
    portal.capabilities(42)
    wefact_import(portal, 42, wefact_import_receipt(U, [7, 8]))
    r = admin(*import_args(path), "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"count": 2, "dry_run": True, "import_intent_id": U,
                                          "send_welcome": False}}


def test_without_yes_the_import_is_unconfirmed(admin, portal, tmp_path):
    path = bundle_file(tmp_path, portal)
    portal.allow(42, "POST", "/accounts/{account}/admin/wefact/imports")
    portal.capabilities(42)
    r = admin(*import_args(path))
    assert (r.code, r.out) == (2, "")
    assert r.err.startswith(unconfirmed(U)), r.err
    assert ("POST", IMPORTS) not in portal.requests()


def test_without_the_capability_the_import_is_unconfirmed(admin, portal, tmp_path):
    path = bundle_file(tmp_path, portal)
    portal.capabilities(42)
    r = admin(*import_args(path), "--yes")
    assert (r.code, r.out) == (4, "")
    assert r.err.startswith(unconfirmed(U)), r.err


@pytest.mark.parametrize("receipt", [
    wefact_import_receipt(U, [7, 8], linked=1),
    wefact_import_receipt(U, [7, 8], errors=[{"code": "x"}]),
    wefact_import_receipt(U, [7, 8], mail_deliveries=[
        {"user_id": 200, "delivery_status": "accepted", "email_sent": True, "requires_reconciliation": False,
         "mail_delivery_id": U2},
        {"user_id": 201, "delivery_status": "not_requested", "email_sent": False, "requires_reconciliation": False,
         "mail_delivery_id": None}]),
    wefact_import_receipt(U, [7, 8], mail_deliveries=[
        {"user_id": 200, "delivery_status": "not_requested", "email_sent": False, "requires_reconciliation": False,
         "mail_delivery_id": None}] * 2),
])
def test_a_refused_receipt_keeps_the_intent_and_the_rerun_sends_the_same_key(admin, portal, cli, tmp_path,
                                                                              receipt):
    path = bundle_file(tmp_path, portal)
    portal.allow(42, "POST", "/accounts/{account}/admin/wefact/imports")
    portal.capabilities(42, times=2)
    portal.me(times=2)
    keys = []
    wefact_import(portal, 42, receipt, times=2, check=lambda req: keys.append(req.headers.get("idempotency-key")))
    for _ in range(2):
        r = admin(*import_args(path), "--yes")
        assert (r.code, r.out) == (2, "")
        assert r.err == unconfirmed(U) + INVALID
        assert len(intents(cli)) == 1
    assert len(keys) == 2 and keys[0] == keys[1]


# --- receipts read back -------------------------------------------------------------------

def test_import_receipt_reads_the_lower_case_uuid(admin, portal):
    portal.expect("GET", f"{IMPORTS}/{U}?limit=100", body={"data": wefact_import_receipt(U, [7])})
    r = admin("admin", "wefact", "import-receipt", U.upper())
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["import_intent_id"] == U


def test_imports_sends_the_cursor_in_lower_case_and_follows_pages(admin, portal):
    older = wefact_import_receipt(U, [8], committed_at="2026-01-02T00:00:00Z")
    portal.expect("GET", f"{IMPORTS}?cursor={U2}&limit=1", body={"data": [older], "meta": {"next_cursor": U}})
    portal.expect("GET", f"{IMPORTS}?cursor={U}&limit=1", body={"data": [], "meta": {"next_cursor": None}})
    r = admin("admin", "wefact", "imports", "--cursor", U2.upper(), "--limit", "1", "--all")
    assert (r.code, r.err) == (0, ""), r
    assert [x["import_intent_id"] for x in json.loads(r.out)["data"]] == [U]


def test_a_list_page_oldest_first_prints_nothing(admin, portal):
    newer = wefact_import_receipt(U2, [7], committed_at="2026-01-03T00:00:00Z")
    older = wefact_import_receipt(U, [8], committed_at="2026-01-02T00:00:00Z")
    portal.expect("GET", f"{IMPORTS}?limit=100", body={"data": [older, newer], "meta": {"next_cursor": None}})
    r = admin("admin", "wefact", "imports")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
