"""Staff administration of users and companies against the fake portal:
input refused before anything is sent, list pages joined by their id
cursors, records printed only as verified, confirmed changes with their
version, the protected password and recovery-mail actions, and creates
rerun under their key."""
import json

import pytest

from portal import PEOPLE_VERSION as V, people_change, people_company, people_read, people_user

INVALID = ("Read the exact modern company or human target and current version. Use protected JSON and the explicit "
           "target confirmation; personal identity changes and recovery links cannot use profile administration.\n")
PROTECTED = ("Protected identity administration was not confirmed. Inspect the original request intent or mail "
             "deliveries before submitting another password or recovery-message action.\n")
PRIVATE = "Private storage must be the same owned regular file, without links or shared access.\n"
NOT_ENABLED = ("This operation is not enabled for this account and connection. Run orvanta capabilities to inspect "
               "supported actions.\n")

ACCOUNT = "/api/v1/accounts/42"
CAPABILITIES = ACCOUNT + "/capabilities"
ME = "/api/v1/me"
USERS = ACCOUNT + "/admin/users"
COMPANIES = ACCOUNT + "/admin/companies"
PASSWORD = "correct horse battery staple"
SETUP_ID = "0F8FAD5B-D9CB-469F-A165-70867728950E"


@pytest.fixture
def admin(orv):
    """orvanta with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return run


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def private_file(path, document, mode=0o600):
    path.write_text(json.dumps(document))
    path.chmod(mode)
    return str(path)


def shown_user(id, **members):
    """What the client prints of people_user(id): the record as received."""
    return people_user(id, **members)


def shown_company(id, **members):
    record = people_company(id, **members)
    del record["bank_account_number"]
    return record


def sent(body, if_match=None, dry_run=False):
    """A check of a change: this JSON body and If-Match, a key unless it is a preview."""
    def check(req):
        assert req.headers.get("authorization") == "Bearer tok"
        assert req.headers.get("if-match") == if_match, req.headers.get("if-match")
        assert ("idempotency-key" in req.headers) != dry_run, req.headers.get("idempotency-key")
        assert req.json() == body, req.body
    return check


def keys_sent(portal, method, path):
    return [r.headers.get("idempotency-key") for r in portal.log if (r.method, r.path) == (method, path)]


# --- input refused before any request ---------------------------------------------

BULK_101 = {"action": "block", "items": [{"id": n, "version": V} for n in range(1, 102)]}


@pytest.mark.parametrize("args, document", [
    (["admin", "users", "get", "05"], None),
    (["admin", "users", "list", "--limit", "101"], None),
    (["admin", "users", "block", "5", "--confirm-user", "6", "--version", "x", "--yes"], None),
    (["admin", "users", "block", "5", "--confirm-user", "5", "--yes"], None),
    (["admin", "users", "update", "5", "--version", V, "--yes"], {"gender": "f"}),
    (["admin", "users", "bulk", "--yes"], BULK_101),
    (["admin", "users", "send-setup-email", "5", "--confirm-user", "5", "--version", V, "--replace-delivery", "7"],
     None),
    (["admin", "companies", "create", "--yes"], {"type": "business", "contact_first_name": "Ann",
                                                 "contact_last_name": "Smith"}),
])
def test_input_is_refused_before_any_request(admin, portal, cli, tmp_path, args, document):
    if document is not None:
        args = [*args, "--from-file", private_file(tmp_path / "doc.json", document)]
    r = admin(*args)
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []
    assert intents(cli) == []


def test_a_document_readable_by_others_is_refused(admin, portal, tmp_path):
    doc = private_file(tmp_path / "doc.json", {"first_name": "Ann"}, mode=0o644)
    r = admin("admin", "users", "update", "5", "--version", V, "--from-file", doc, "--yes")
    assert (r.code, r.out, r.err) == (2, "", PRIVATE)
    assert portal.log == []


# --- reads --------------------------------------------------------------------------

LIST = USERS + "?company_id=12&cursor=300&limit=50&search=ann+smith"
LIST_ARGS = ["admin", "users", "list", "--search", "ann smith", "--company", "12", "--cursor", "300"]


def test_a_users_list_sends_its_query_in_key_order(admin, portal):
    people_read(portal, LIST, [people_user(301, extra="not shown")], meta={"next_cursor": None})
    r = admin(*LIST_ARGS, "--limit", "50")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [shown_user(301)], "meta": {"next_cursor": None}}
    assert portal.requests() == [("GET", LIST)]


def test_list_all_follows_the_id_cursors(admin, portal):
    first = USERS + "?company_id=12&cursor=300&limit=3&search=ann+smith"
    second = USERS + "?company_id=12&cursor=303&limit=3&search=ann+smith"
    people_read(portal, first, [people_user(n) for n in (301, 302, 303)], meta={"next_cursor": "303"})
    people_read(portal, second, [people_user(304)], meta={"next_cursor": None})
    r = admin(*LIST_ARGS, "--limit", "3", "--all")
    assert (r.code, r.err) == (0, ""), r
    assert [u["id"] for u in json.loads(r.out)["data"]] == [301, 302, 303, 304]
    assert portal.requests() == [("GET", first), ("GET", second)]


@pytest.mark.parametrize("ids, cursor", [
    ((300, 301, 302), None),  # not beyond the cursor asked for
    ((301, 302), "302"),  # a next page behind a page that is not full
    ((301, 302, 303), 303),
])
def test_a_page_that_fails_verification_prints_nothing(admin, portal, ids, cursor):
    path = USERS + "?company_id=12&cursor=300&limit=3&search=ann+smith"
    people_read(portal, path, [people_user(n) for n in ids], meta={"next_cursor": cursor})
    r = admin(*LIST_ARGS, "--limit", "3", "--all")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_a_company_prints_without_its_bank_account_number(admin, portal):
    people_read(portal, COMPANIES + "/12", people_company(12), etag=f'"{V}"')
    r = admin("admin", "companies", "get", "12")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": shown_company(12), "meta": {"etag": f'"{V}"'}}
    assert "NL91ABNA" not in r.out


@pytest.mark.parametrize("record, etag", [
    (people_company(13, company_name="secret-marker"), None),
    (people_company(12), f'"{"ab" * 32}"'),
])
def test_another_company_or_version_prints_nothing(admin, portal, record, etag):
    people_read(portal, COMPANIES + "/12", record, etag=etag)
    r = admin("admin", "companies", "get", "12")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


# --- changes -------------------------------------------------------------------------

BLOCK = ["admin", "users", "block", "5", "--confirm-user", "5", "--version", f'"{V}"', "--yes"]


def test_block_sends_the_confirmation_and_the_version_as_typed(admin, portal, cli):
    portal.allow(42, "POST", "/accounts/{account}/admin/users/{id}/actions/block")
    portal.capabilities(42)
    portal.me()
    people_change(portal, 42, "POST", USERS + "/5/actions/block", people_user(5, administratively_blocked=True),
                  etag=f'"{V}"', check=sent({"confirm_user_id": 5}, f'"{V}"'))
    r = admin(*BLOCK)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": shown_user(5, administratively_blocked=True), "meta": {"etag": f'"{V}"'}}
    assert portal.requests() == [("GET", CAPABILITIES), ("GET", ME), ("POST", USERS + "/5/actions/block")]
    assert intents(cli) == []


def test_an_unblocked_receipt_keeps_the_intent_and_the_rerun_its_key(admin, portal, cli):
    portal.allow(42, "POST", "/accounts/{account}/admin/users/{id}/actions/block")
    portal.capabilities(42, times=2)
    portal.me(times=2)
    people_change(portal, 42, "POST", USERS + "/5/actions/block", people_user(5), times=2)
    for _ in range(2):
        r = admin(*BLOCK)
        assert (r.code, r.out, r.err) == (2, "", INVALID)
        assert len(intents(cli)) == 1
    first, again = keys_sent(portal, "POST", USERS + "/5/actions/block")
    assert first and first == again


def test_a_company_update_preview_names_the_company_as_text(admin, portal, cli, tmp_path):
    portal.allow(42, "PATCH", "/accounts/{account}/admin/companies/{id}")
    portal.capabilities(42)
    people_change(portal, 42, "PATCH", COMPANIES + "/12", people_company(12),
                  check=sent({"city": "Delft", "dry_run": True}, V, dry_run=True))
    doc = private_file(tmp_path / "c.json", {"city": "Delft"})
    r = admin("--dry-run", "admin", "companies", "update", "12", "--version", V, "--from-file", doc)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"account_id": 42, "action": "admin.companies.update", "dry_run": True,
                                          "plan": {"action": "update", "company_id": "12"}}}
    assert intents(cli) == []


# --- protected identity actions -------------------------------------------------------

def test_set_password_without_the_capability_posts_nothing(admin, portal, cli, tmp_path):
    portal.capabilities(42)
    doc = private_file(tmp_path / "pw.json", {"password": PASSWORD})
    r = admin("admin", "users", "set-password", "5", "--confirm-user", "5", "--version", V, "--from-file", doc,
              "--yes")
    assert (r.code, r.out, r.err) == (4, "", PROTECTED)
    assert portal.requests() == [("GET", CAPABILITIES)]
    assert PASSWORD not in r.out + r.err


def test_send_setup_email_prints_the_accepted_delivery(admin, portal, cli):
    portal.allow(42, "POST", "/accounts/{account}/admin/users/{id}/actions/send-setup-email")
    portal.capabilities(42)
    portal.me()
    receipt = {"mail_delivery_id": SETUP_ID, "user_id": 5, "delivery_status": "accepted", "email_sent": True,
               "requires_reconciliation": False, "link": "https://portal.example/setup/secret"}
    people_change(portal, 42, "POST", USERS + "/5/actions/send-setup-email", receipt,
                  check=sent({"confirm_user_id": 5, "replace_delivery_id": SETUP_ID.lower()}, V))
    r = admin("admin", "users", "send-setup-email", "5", "--confirm-user", "5", "--version", V,
              "--replace-delivery", SETUP_ID.lower(), "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"delivery_status": "accepted", "email_sent": True,
                                          "mail_delivery_id": SETUP_ID, "target_user_id": 5}}
    assert intents(cli) == []


def test_an_unaccepted_delivery_is_reported_as_unconfirmed(admin, portal, cli):
    portal.allow(42, "POST", "/accounts/{account}/admin/users/{id}/actions/send-password-reset-email")
    portal.capabilities(42)
    portal.me()
    receipt = {"mail_delivery_id": SETUP_ID, "user_id": 5, "delivery_status": "queued", "email_sent": True,
               "requires_reconciliation": False}
    people_change(portal, 42, "POST", USERS + "/5/actions/send-password-reset-email", receipt)
    r = admin("admin", "users", "send-password-reset-email", "5", "--confirm-user", "5", "--version", V, "--yes")
    assert (r.code, r.out, r.err) == (2, "", PROTECTED)
    assert len(intents(cli)) == 1


# --- company creation -------------------------------------------------------------------

CREATE = {"type": "business", "contact_first_name": "Ann", "contact_last_name": "Smith",
          "contact_email": "Ann@Acme.Example", "company_name": "Acme"}


def created(company):
    return {"setup_email_required": True, "wefact_link_required": True, "owner_user_id": 77, "company": company}


def test_create_prints_the_verified_receipt(admin, portal, cli, tmp_path):
    portal.allow(42, "POST", "/accounts/{account}/admin/companies")
    portal.capabilities(42)
    portal.me()
    people_change(portal, 42, "POST", COMPANIES, created(people_company(12)), status=201, check=sent(CREATE))
    r = admin("admin", "companies", "create", "--from-file", private_file(tmp_path / "c.json", CREATE), "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": created(shown_company(12))}
    assert intents(cli) == []


def test_a_dropped_create_is_rerun_under_its_key_and_a_tidied_name_accepted(admin, portal, cli, tmp_path):
    portal.allow(42, "POST", "/accounts/{account}/admin/companies")
    portal.capabilities(42, times=2)
    portal.me(times=2)
    # The portal writes the names its own way ("Ann" for "ann"); the company is created all the same.
    document = dict(CREATE, contact_first_name="ann", contact_last_name="smith", company_name="acme")
    people_change(portal, 42, "POST", COMPANIES, created(people_company(12)), status=201, fault="drop",
                  check=sent(document))
    people_change(portal, 42, "POST", COMPANIES, created(people_company(12)), status=201, check=sent(document))
    doc = private_file(tmp_path / "c.json", document)

    dropped = admin("admin", "companies", "create", "--from-file", doc, "--yes")
    assert dropped.code == 1 and dropped.out == "", dropped
    assert len(intents(cli)) == 1

    again = admin("admin", "companies", "create", "--from-file", doc, "--yes")
    assert (again.code, again.err) == (0, ""), again
    assert json.loads(again.out) == {"data": created(shown_company(12))}
    assert intents(cli) == []
    first, rerun = keys_sent(portal, "POST", COMPANIES)
    assert first and first == rerun


# --- bulk actions and a user's sub-lists --------------------------------------------------

def test_bulk_block_is_verified_item_by_item(admin, portal, cli, tmp_path):
    portal.allow(42, "POST", "/accounts/{account}/admin/users/actions/bulk")
    portal.capabilities(42)
    portal.me()
    document = {"action": "block", "items": [{"id": 9, "version": V}, {"id": 3, "version": V}]}
    results = [people_user(9, administratively_blocked=True), people_user(3, administratively_blocked=True)]
    people_change(portal, 42, "POST", USERS + "/actions/bulk",
                  {"kind": "users", "action": "block", "target_ids": [9, 3], "processed": 2, "results": results},
                  check=sent(document))
    r = admin("admin", "users", "bulk", "--from-file", private_file(tmp_path / "b.json", document), "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"action": "block", "kind": "users", "processed": 2, "results": results,
                                          "target_ids": [9, 3]}}
    assert intents(cli) == []


def test_a_bulk_preview_names_the_action(admin, portal, cli, tmp_path):
    portal.allow(42, "POST", "/accounts/{account}/admin/companies/actions/bulk")
    portal.capabilities(42)
    people_change(portal, 42, "POST", COMPANIES + "/actions/bulk", None)
    document = {"action": "block", "items": [{"id": 12, "version": V, "ban_reason": None}]}
    r = admin("--dry-run", "admin", "companies", "bulk", "--from-file", private_file(tmp_path / "b.json", document))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"account_id": 42, "action": "admin.companies.bulk", "dry_run": True,
                                          "plan": {"action": "block", "kind": "companies"}}}


def delivery(id, **members):
    row = {"id": id, "user_id": 5, "purpose": "setup", "state": "accepted", "created_at": "2026-01-02T03:04:05Z",
           "expires_at": None, "dispatch_started_at": None, "completed_at": None, "problem_code": None,
           "superseded_by": None}
    row.update(members)
    return row


def test_mail_deliveries_follow_their_uuid_cursor(admin, portal):
    first, second = "7c9e6679-7425-40de-944b-e07fc1f90ae7", SETUP_ID
    people_read(portal, USERS + "/5/mail-deliveries?limit=1", [delivery(first, token="not shown")],
                meta={"next_cursor": first})
    people_read(portal, USERS + f"/5/mail-deliveries?cursor={first}&limit=1", [delivery(second)],
                meta={"next_cursor": None})
    r = admin("admin", "users", "mail-deliveries", "5", "--limit", "1", "--all")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [delivery(first), delivery(second)], "meta": {"next_cursor": None}}


def test_a_delivery_of_another_user_prints_nothing(admin, portal):
    people_read(portal, USERS + "/5/mail-deliveries?limit=100", [delivery(SETUP_ID, user_id=6)],
                meta={"next_cursor": None})
    r = admin("admin", "users", "mail-deliveries", "5")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
