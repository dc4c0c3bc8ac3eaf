"""WeFact contact administration against the fake portal: input refused
before anything is sent, contact pages rebuilt from fixed keys, a kept link
review turned into one verified link, and contact resolutions found,
reconciled and resumed without ever a second add at the supplier."""
import json
import os

import pytest

from portal import (WEFACT_TOKEN, WEFACT_VERSION, wefact_contact, wefact_contact_review, wefact_link_review,
                    wefact_resolution, wefact_resume_capability)

INVALID = ("Read the exact accounting contact and current company or suggestion. Confirm its explicit target and "
           "use the protected review JSON; unverified identities are never displayed or linked.\n")
NOT_ENABLED = ("The explicitly reviewed original first dispatch is not enabled for this connection. Inspect "
               "capabilities; no contact was submitted.\n")

ACCOUNT = "/api/v1/accounts/42"
WEFACT = ACCOUNT + "/admin/wefact"
R = "0f8fad5b-d9cb-469f-a165-70867728950e"
NEW_VERSION = "b" * 64
CONTACT_KEYS = {"remote_identifier", "resource_type", "version", "debtor_code", "company_name", "company_number",
                "tax_number", "first_name", "last_name", "address", "postal_code", "city", "country",
                "invoice_email", "phone"}
RECONCILE = ["admin", "wefact", "reconcile-contact", "12", R, "--confirm-company", "12", "--confirm-resolution", R,
             "--input", "-"]
RESUME = ["admin", "wefact", "resume-contact", "12", R, "--confirm-company", "12", "--confirm-resolution", R]


@pytest.fixture
def admin(orv):
    """orvanta with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return run


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def private(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    os.chmod(path, 0o600)
    return str(path)


# --- input refused before any request ------------------------------------------

@pytest.mark.parametrize("args", [
    ["admin", "wefact", "contacts", "--all"],
    ["admin", "wefact", "contacts", "--offset", "10000001"],
    ["admin", "wefact", "contacts", "--search", "a\tb"],
    ["admin", "wefact", "reject-suggestion", "12", "--confirm-suggestion", "012", "--version", WEFACT_VERSION],
    ["admin", "wefact", "reject-suggestion", "12", "--confirm-suggestion", "12", "--version", WEFACT_VERSION.upper()],
    ["admin", "wefact", "link", "--confirm-company", "12", "--yes"],
    [*RECONCILE],
    [*RECONCILE, "--yes", "--dry-run"],
    ["admin", "wefact", "reconcile-contact", "12", R, "--confirm-company", "12", "--confirm-resolution", R.upper(),
     "--input", "-", "--yes"],
    [*RESUME, "--input", "-"],
    [*RESUME, "--input", "-", "--yes", "--dry-run"],
    ["admin", "wefact", "resume-contact", "12", R, "--confirm-company", "12", "--confirm-resolution", R.upper(),
     "--input", "-", "--yes"],
    ["admin", "wefact", "contact-resolution", "12", R.upper()],
    ["admin", "wefact", "ensure-contact", "--confirm-company", "12", "--input", "-"],
])
def test_input_is_refused_before_any_request(admin, portal, cli, args):
    r = admin(*args, input="{}")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []
    assert intents(cli) == []


def test_without_a_selected_account_nothing_is_sent(orv, portal):
    r = orv("admin", "wefact", "overview")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []


# --- reads ----------------------------------------------------------------------

def test_contacts_sends_the_empty_search_and_prints_fifteen_keys(admin, portal):
    portal.expect("GET", WEFACT + "/contacts?limit=100&offset=0&search=",
                  body={"data": {"contacts": [wefact_contact(7), wefact_contact(8)], "total": 2,
                                 "next_offset": None, "bank": "x"}})
    r = admin("admin", "wefact", "contacts")
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)
    assert [set(c) for c in out["data"]["contacts"]] == [CONTACT_KEYS, CONTACT_KEYS]
    assert out == {"data": {"contacts": [{k: wefact_contact(n)[k] for k in CONTACT_KEYS} for n in (7, 8)],
                            "total": 2, "next_offset": None}}


@pytest.mark.parametrize("next_offset,code", [(100, 0), (None, 2), (99, 2)])
def test_a_contacts_page_must_name_the_next_offset(admin, portal, next_offset, code):
    portal.expect("GET", WEFACT + "/contacts?limit=50&offset=50&search=",
                  body={"data": {"contacts": [wefact_contact(n) for n in range(1, 51)], "total": 120,
                                 "next_offset": next_offset}})
    r = admin("admin", "wefact", "contacts", "--offset", "50", "--limit", "50")
    assert r.code == code, r
    if code:
        assert (r.out, r.err) == ("", INVALID)


def test_a_page_typed_with_leading_zeros_is_read_as_decimal(admin, portal):
    portal.expect("GET", WEFACT + "/contacts?limit=50&offset=10&search=",
                  body={"data": {"contacts": [wefact_contact(n) for n in (7, 8)], "total": 12, "next_offset": None}})
    r = admin("admin", "wefact", "contacts", "--offset", "010", "--limit", "050")
    assert (r.code, r.err) == (0, ""), r


def test_a_contact_answered_for_another_contact_prints_nothing(admin, portal):
    portal.expect("GET", WEFACT + "/contacts/8?limit=100", body={"data": wefact_contact(9)})
    r = admin("admin", "wefact", "contact", "8")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_suggestions_follow_their_id_cursors(admin, portal):
    def row(n):
        return {"id": n, "score": 90, "reason": "same_email", "unverified": True, "company_id": 12,
                "remote_identifier": 7, "version": WEFACT_VERSION, "company_name": "hidden"}
    portal.expect("GET", WEFACT + "/suggestions?limit=2", body={"data": [row(3), row(5)], "meta": {"next_cursor": "5"}})
    portal.expect("GET", WEFACT + "/suggestions?cursor=5&limit=2", body={"data": [row(9)], "meta": {"next_cursor": None}})
    r = admin("admin", "wefact", "suggestions", "--limit", "2", "--all")
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)
    assert [s["id"] for s in out["data"]] == [3, 5, 9]
    assert "company_name" not in out["data"][0]


# --- link review and link -------------------------------------------------------

def test_review_then_link_sends_one_verified_link(admin, portal, cli, tmp_path):
    wefact_link_review(portal, 42, 12, 7)
    r = admin("admin", "wefact", "review-link", "12", "7", "--dry-run", "--yes")
    assert (r.code, r.err) == (0, ""), r
    review = json.loads(r.out)
    assert set(review["data"]) == {"company", "contact", "reviewed_at", "expires_at", "review_token",
                                   "supplier_mutations", "bank_details_changed"}
    assert "iban" not in review["data"]["contact"] and "iban" not in review["data"]["company"]
    sent = portal.log[0]
    assert sent.json() == {"company_id": 12, "remote_identifier": 7}
    assert "idempotency-key" not in sent.headers
    assert portal.requests() == [("POST", WEFACT + "/link-review")]
    kept = private(tmp_path, "r.json", r.out)

    portal.allow(42, "POST", "/accounts/{account}/admin/wefact/link")
    portal.capabilities(42)
    portal.me()

    def check(req):
        assert req.headers.get("if-match") == WEFACT_VERSION
        assert "idempotency-key" in req.headers
        assert req.json() == {"company_id": 12, "confirm_company_id": 12, "company_version": WEFACT_VERSION,
                              "remote_identifier": 7, "review_token": WEFACT_TOKEN,
                              "reviewed_at": review["data"]["reviewed_at"]}
    receipt = {"data": {"company_id": 12, "remote_identifier": 7, "linked": True, "supplier_mutations": False,
                        "bank_details_changed": False, "version": NEW_VERSION, "iban": "x"}}
    portal.mutation("POST", WEFACT + "/link", status=200, body=receipt, headers={"ETag": f'"{NEW_VERSION}"'},
                    check=check)
    r = admin("admin", "wefact", "link", "--confirm-company", "12", "--from-file", kept, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"company_id": 12, "remote_identifier": 7, "linked": True,
                                          "supplier_mutations": False, "bank_details_changed": False,
                                          "version": NEW_VERSION}}
    assert portal.requests()[1:] == [("GET", ACCOUNT + "/capabilities"), ("GET", "/api/v1/me"),
                                     ("POST", WEFACT + "/link")]
    assert intents(cli) == []


def test_a_stale_link_review_prints_nothing(admin, portal):
    wefact_link_review(portal, 42, 12, 7, age=601)
    r = admin("admin", "wefact", "review-link", "12", "7")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_a_link_receipt_with_changed_bank_details_keeps_its_intent(admin, portal, cli, tmp_path):
    wefact_link_review(portal, 42, 12, 7)
    kept = private(tmp_path, "r.json", admin("admin", "wefact", "review-link", "12", "7").out)
    portal.allow(42, "POST", "/accounts/{account}/admin/wefact/link")
    portal.capabilities(42)
    portal.me()
    portal.mutation("POST", WEFACT + "/link", status=200,
                    body={"data": {"company_id": 12, "remote_identifier": 7, "linked": True,
                                   "supplier_mutations": False, "bank_details_changed": True,
                                   "version": NEW_VERSION}})
    r = admin("admin", "wefact", "link", "--confirm-company", "12", "--from-file", kept, "--yes")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert len(intents(cli)) == 1


# --- contact resolutions ----------------------------------------------------------

def test_contact_status_prints_exactly_the_twelve_keys(admin, portal):
    record = wefact_resolution(12, R)
    portal.expect("GET", WEFACT + "/companies/12/contact-resolution", body={"data": record})
    r = admin("admin", "wefact", "contact-status", "12")
    assert (r.code, r.err) == (0, ""), r
    record.pop("journal_note")
    assert json.loads(r.out) == {"data": record}


@pytest.mark.parametrize("changes", [
    {"reply_origin": "operator_readback"},  # origin without a verified contact
    {"verified_remote_identifier": 5, "original_add_acknowledged": True, "reply_origin": "operator_readback",
     "prepared_without_dispatch": False},
    {"state": "confirmed", "verified_remote_identifier": 42, "prepared_without_dispatch": False},
    {"prepared_without_dispatch": False},
    {"supplier_reads": True},
])
def test_a_resolution_record_that_does_not_hold_together_prints_nothing(admin, portal, changes):
    portal.expect("GET", WEFACT + "/companies/12/contact-resolution", body={"data": wefact_resolution(12, R, **changes)})
    r = admin("admin", "wefact", "contact-status", "12")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def reviewed(admin, portal, tmp_path):
    wefact_contact_review(portal, 42, 12)
    r = admin("admin", "wefact", "review-contact", "12")
    assert (r.code, r.err) == (0, ""), r
    assert "AccountNumber" not in r.out
    return private(tmp_path, "review.json", r.out)


def test_resume_without_the_capability_submits_nothing(admin, portal, tmp_path):
    kept = reviewed(admin, portal, tmp_path)
    wefact_resume_capability(portal, 42, enabled=False)
    wefact_resume_capability(portal, 42, operation_id="admin.wefact.contacts.ensure")
    portal.capabilities(42)
    r = admin(*RESUME, "--input", kept, "--yes")
    assert (r.code, r.out, r.err) == (4, "", NOT_ENABLED)
    assert ("POST", WEFACT + f"/companies/12/contact-resolutions/{R}/actions/resume") not in portal.requests()


def test_resume_with_the_capability_is_sent_once(admin, portal, tmp_path):
    kept = reviewed(admin, portal, tmp_path)
    wefact_resume_capability(portal, 42)
    portal.capabilities(42)

    def check(req):
        assert req.headers.get("if-match") == WEFACT_VERSION
        assert "idempotency-key" not in req.headers
        body = req.json()
        assert body["confirm_no_previous_dispatch"] is True and body["confirm_resolution_id"] == R
        assert set(body) == {"company_id", "confirm_company_id", "company_version", "reviewed_at", "review_token",
                             "confirm_resolution_id", "confirm_no_previous_dispatch"}
    record = wefact_resolution(12, R, reads=True, mutations=True, state="dispatching", provider_attempted=True,
                               prepared_without_dispatch=False)
    portal.expect("POST", WEFACT + f"/companies/12/contact-resolutions/{R}/actions/resume", body={"data": record},
                  check=check)
    r = admin(*RESUME, "--input", kept, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["state"] == "dispatching"


def test_reconcile_sends_its_document_once(admin, portal):
    document = {"confirm_resolution_id": R, "confirm_company_id": 12, "confirm_no_supplier_mutation": True,
                "company_version": WEFACT_VERSION, "verified_remote_identifier": 7}
    record = wefact_resolution(12, R, reads=True, state="confirmed", provider_attempted=True,
                               prepared_without_dispatch=False, verified_remote_identifier=7,
                               reply_origin="operator_readback")

    def check(req):
        assert req.json() == document
        assert req.headers.get("if-match") == WEFACT_VERSION
        assert "idempotency-key" not in req.headers
    portal.expect("POST", WEFACT + f"/companies/12/contact-resolutions/{R}/actions/reconcile",
                  body={"data": record}, check=check)
    r = admin(*RECONCILE, "--yes", input=json.dumps(document))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["reply_origin"] == "operator_readback"


def test_ensure_contact_sends_the_kept_review_through_the_pipeline(admin, portal, cli, tmp_path):
    kept = reviewed(admin, portal, tmp_path)
    portal.allow(42, "POST", "/accounts/{account}/admin/wefact/contact-ensure")
    portal.capabilities(42)
    portal.me()
    review = json.loads(open(kept).read())["data"]

    def check(req):
        assert req.headers.get("if-match") == WEFACT_VERSION
        assert "idempotency-key" in req.headers
        assert req.json() == {"company_id": 12, "confirm_company_id": 12, "company_version": WEFACT_VERSION,
                              "reviewed_at": review["reviewed_at"], "review_token": WEFACT_TOKEN}
    receipt = {"data": {"company_id": 12, "remote_identifier": 7, "debtor_code": "DB7", "resolution_id": R,
                        "linked": True, "invoice_created": False, "local_bank_details_changed": False,
                        "iban": "x"}}
    portal.mutation("POST", WEFACT + "/contact-ensure", status=200, body=receipt, check=check)
    r = admin("admin", "wefact", "ensure-contact", "--confirm-company", "12", "--input", kept, "--yes")
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)["data"]
    assert "iban" not in out and out["resolution_id"] == R
    assert intents(cli) == []


def test_reject_suggestion_sends_the_bare_version(admin, portal):
    portal.allow(42, "POST", "/accounts/{account}/admin/wefact/suggestions/{id}/actions/reject")
    portal.capabilities(42)
    portal.me()

    def check(req):
        assert req.headers.get("if-match") == WEFACT_VERSION
        assert req.json() == {}
    portal.mutation("POST", WEFACT + "/suggestions/12/actions/reject", status=200, check=check,
                    body={"data": {"id": 12, "status": "rejected", "supplier_mutations": False,
                                   "version": NEW_VERSION}},
                    headers={"ETag": f'"{NEW_VERSION}"'})
    r = admin("admin", "wefact", "reject-suggestion", "12", "--confirm-suggestion", "12",
              "--version", f'"{WEFACT_VERSION}"', "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"id": 12, "status": "rejected", "supplier_mutations": False,
                                          "version": NEW_VERSION}}
