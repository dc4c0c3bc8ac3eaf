"""Shared mailboxes against the fake portal: input refused before anything is
sent, paged lists, rows reduced to their fixed keys, writes through the
mutation pipeline with their receipts and previews, and answers that fail
verification."""
import json

import pytest

USAGE = ("Use workspace shared-mailboxes list WORKSPACE, get|update|delete WORKSPACE SHARED, create WORKSPACE --input "
         "FILE, members list|add|remove WORKSPACE SHARED [MAILBOX], or access WORKSPACE MAILBOX. Writes require "
         "--version from the current resource; deletion also requires --confirm-address ADDRESS and --yes.\n")
WORKSPACE_ID = ("Read the exact Workspace and current version; confirm its ID and actual target company separately "
                "from the administration grant context.\n")
NOT_VERIFIED = ("The shared mailbox response was not verified. Preserve the original operation and request key; no "
                "private server data was displayed.\n")
NOT_CONFIRMED = ("The original administration result was not confirmed. Preserve its operation and request intent; "
                 "do not replace an uncertain change.\n")

ACCOUNT = "/api/v1/accounts/42"
CAPABILITIES = ACCOUNT + "/capabilities"
ME = "/api/v1/me"
SHARED = ACCOUNT + "/workspaces/12/shared-mailboxes"
SHARED_34 = SHARED + "/34"
ROUTE = "/accounts/{account}/workspaces/{workspace}/shared-mailboxes"

V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
V2 = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b"
OPERATION = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"

ROW = {"id": 34, "workspace_id": 12, "domain_id": 5, "local_part": "sales", "display_name": "Sales",
       "address": "sales@example.com", "status": "active", "product_id": 3, "quota_bytes": 5368709120,
       "used_bytes": None, "version": V2, "aliases": ["team@example.com"], "member_count": 2,
       "updated_at": "2026-01-02T03:04:05Z"}
SHORT = {k: ROW[k] for k in ("id", "workspace_id", "domain_id", "local_part", "display_name", "address", "status")}
CREATE = {"domain_id": 5, "product_id": 3, "product_version": V, "local_part": "sales", "display_name": "Sales",
          "aliases": [], "member_ids": [7, 7]}


def row(**changes):
    """ROW with changes, plus a server field that is never shown."""
    r = dict(ROW, internal_host="mx7.internal")
    r.update(changes)
    return r


def operation(verb):
    return {"account_id": 42, "action": f"workspace.shared-mailboxes.{verb}", "id": OPERATION, "status": "queued"}


def receipt(verb, **data):
    d = row(task_ids=[81], delivery_status="queued")
    d.update(data)
    return {"data": d, "operation": operation(verb)}


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def private_file(path, document, mode=0o600):
    path.write_text(json.dumps(document))
    path.chmod(mode)
    return str(path)


def sent(method, body, key=True, dry_run=False):
    """A check of a write: this JSON body, If-Match with the version in one
    pair of quotes, a key unless it is a preview."""
    def check(req):
        assert req.headers.get("authorization") == "Bearer tok"
        assert req.headers.get("if-match") == f'"{V}"', req.headers.get("if-match")
        assert ("idempotency-key" in req.headers) == key
        assert req.headers.get("x-orvanta-dry-run") == ("true" if dry_run else None)
        assert req.json() == body, req.body
    return check


def write(portal, method, path, template, body, answer, preview=None):
    """Enable the route and expect the capability read, /me (not for a
    preview) and the write itself."""
    portal.allow(42, method, template)
    portal.capabilities(42)
    if preview is None:
        portal.me()
    return portal.mutation(method, path, body=answer, preview=preview["data"] if preview else None,
                           check=sent(method, dict(body, dry_run=True) if preview else body, key=preview is None,
                                      dry_run=preview is not None))


@pytest.fixture
def sm(orv):
    """orvanta workspace shared-mailboxes with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", "workspace", "shared-mailboxes", *args, **kw)
    return run


# --- input refused before any request -----------------------------------------

@pytest.mark.parametrize("args,err", [
    (["get", "12", "012"], WORKSPACE_ID),
    (["get", "12", "+5"], WORKSPACE_ID),
    (["get", "12", "0"], WORKSPACE_ID),
    (["list", "12", "--limit", "0"], WORKSPACE_ID),
    (["members", "remove", "12", "34", "56", "--version", V.upper()], WORKSPACE_ID),
    (["delete", "12", "34", "--version", V, "--confirm-address", "x@example.com"], USAGE),
    (["delete", "12", "34", "--version", V, "--confirm-address", "example.com", "--yes"], USAGE),
    (["list", "12", "--limit", "101"], USAGE),
    (["list", "12", "34"], USAGE),
    (["get", "12", "34", "--dry-run"], USAGE),
    (["list", "12", "--idempotency-key", "k"], USAGE),
    (["members", "add", "12", "34", "56", "--version", V, "--all"], USAGE),
])
def test_input_is_refused_before_any_request(sm, portal, cli, args, err):
    r = sm(*args, input="{}")
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []
    assert intents(cli) == []


def test_an_account_that_is_not_an_id_is_named_first(orv, portal):
    r = orv("--account", "acme", "workspace", "shared-mailboxes", "get", "12", "34", "--dry-run")
    assert (r.code, r.out, r.err) == (2, "", WORKSPACE_ID)
    assert portal.log == []


@pytest.mark.parametrize("change", [
    {"billing": {"plan": "x"}},
    {"local_part": None},
    {"local_part": ""},
    {"local_part": "a" * 65},
    {"product_version": V.upper()},
    {"domain_id": 0},
    {"domain_id": "5"},
    {"domain_id": 5.0},
    {"aliases": ["a@example.com"] * 101},
    {"aliases": [""]},
    {"member_ids": [0]},
])
def test_create_documents_are_checked_before_any_request(sm, portal, tmp_path, change):
    doc = {k: v for k, v in dict(CREATE, **change).items() if v is not None}
    path = private_file(tmp_path / "create.json", doc)
    r = sm("create", "12", "--input", path, "--version", V, "--yes")
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert portal.log == []


@pytest.mark.parametrize("doc", [{}, {"member_ids": [3]}])
def test_update_documents_are_checked_before_any_request(sm, portal, doc):
    r = sm("update", "12", "34", "--input", "-", "--version", V, "--yes", input=json.dumps(doc))
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert portal.log == []


# --- reads ------------------------------------------------------------------------

def test_list_all_reads_every_page_in_order(sm, portal):
    second = row(id=35, address="support@example.com", local_part="support")
    portal.pages(SHARED, [[row()], [second]])
    r = sm("list", "12", "--all")
    assert (r.code, r.err) == (0, ""), r
    expected_second = dict(ROW, id=35, address="support@example.com", local_part="support")
    assert json.loads(r.out) == {"data": [ROW, expected_second], "meta": {}}
    assert portal.requests() == [("GET", SHARED + "?limit=100"), ("GET", SHARED + "?limit=100&cursor=c2")]


def test_list_sends_its_cursor_form_encoded_and_shows_the_next_one(sm, portal):
    portal.expect("GET", SHARED + "?limit=20&cursor=a+b%26c",
                  body={"data": [row()], "meta": {"next_cursor": "n2", "total": 9}})
    r = sm("list", "12", "--limit", "20", "--cursor", "a b&c")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [ROW], "meta": {"next_cursor": "n2"}}


def test_a_next_cursor_equal_to_the_given_one_stops_the_read(sm, portal):
    portal.expect("GET", SHARED + "?limit=100&cursor=c1", body={"data": [row()], "meta": {"next_cursor": "c1"}})
    r = sm("list", "12", "--cursor", "c1", "--all")
    assert (r.code, r.out, r.err) == (1, "", "Server repeated a pagination cursor.\n")


def test_members_and_access_rows(sm, portal):
    portal.expect("GET", SHARED_34 + "/members", body={"data": [row()], "meta": {"etag": "x"}})
    portal.expect("GET", ACCOUNT + "/workspaces/12/mailboxes/56/shared-mailboxes",
                  body={"data": [row(workspace_id=99)]})
    r = sm("members", "list", "12", "34")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [SHORT], "meta": {}}
    r = sm("access", "12", "56")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [dict(ROW, workspace_id=99)]}


def test_access_does_not_page(sm, portal):
    portal.expect("GET", ACCOUNT + "/workspaces/12/mailboxes/56/shared-mailboxes",
                  body={"data": [row()], "meta": {"next_cursor": "c2"}})
    r = sm("access", "12", "56", "--all")
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)


@pytest.mark.parametrize("args,answer", [
    (["get", "12", "34"], {"data": row(id=35)}),
    (["get", "12", "34"], {"data": row(workspace_id=13)}),
    (["get", "12", "34"], {"data": row(version=V2.upper())}),
    (["get", "12", "34"], {"data": row(quota_bytes=-1)}),
    (["get", "12", "34"], {"data": row(display_name="n" * 481)}),
    (["list", "12"], {"data": [row(workspace_id=13)]}),
    (["list", "12"], {"data": [row(aliases=["team"])]}),
])
def test_answers_that_fail_verification_show_nothing(sm, portal, args, answer):
    path = SHARED_34 if args[0] == "get" else SHARED + "?limit=100"
    portal.expect("GET", path, body=answer)
    r = sm(*args)
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)


# --- writes -------------------------------------------------------------------

def test_create_sends_the_document_and_shows_the_verified_receipt(sm, portal, cli, tmp_path):
    path = private_file(tmp_path / "create.json", CREATE)
    checkout = {"invoice_id": 901, "checkout_url": "https://portal.example/pay/901", "billing_mode": "invoice",
                "requires_payment": True, "card_token": "tok_secret"}
    write(portal, "POST", SHARED, ROUTE, CREATE,
          receipt("create", delivery_status="awaiting_payment", checkout=checkout))
    r = sm("create", "12", "--input", path, "--version", f'"{V}"', "--yes")
    assert (r.code, r.err) == (0, ""), r
    kept_checkout = {k: v for k, v in checkout.items() if k != "card_token"}
    assert json.loads(r.out) == {"data": dict(ROW, task_ids=[81], delivery_status="awaiting_payment",
                                              checkout=kept_checkout),
                                 "operation": operation("create")}
    assert portal.requests() == [("GET", CAPABILITIES), ("GET", ME), ("POST", SHARED)]
    assert intents(cli) == []


def test_delete_and_member_writes_take_their_own_routes(sm, portal, cli):
    write(portal, "DELETE", SHARED_34, ROUTE + "/{shared}", {"confirm_address": "Sales@Example.com"},
          receipt("delete", checkout=None))
    member = SHARED_34 + "/members/56"
    write(portal, "PUT", member, ROUTE + "/{shared}/members/{mailbox}", {}, receipt("members.add"))
    r = sm("delete", "12", "34", "--version", V, "--confirm-address", "Sales@Example.com", "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": dict(ROW, task_ids=[81], delivery_status="queued"),
                                 "operation": operation("delete")}
    r = sm("members", "add", "12", "34", "56", "--version", V, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["operation"] == operation("members.add")
    assert intents(cli) == []


@pytest.mark.parametrize("answer,code,err", [
    (receipt("update", task_ids=[]), 4, NOT_CONFIRMED),
    (receipt("update", task_ids=[3, 3]), 4, NOT_CONFIRMED),
    (dict(receipt("update"), operation=dict(operation("update"), action="workspace.shared-mailboxes.delete")), 4,
     NOT_CONFIRMED),
    (receipt("update", delivery_status="succeeded"), 6, NOT_VERIFIED),
    (receipt("update", id=35), 6, NOT_VERIFIED),
    # A preview-shaped answer to a real send proves nothing.
    ({"data": {"dry_run": True, "action": "workspace.shared-mailboxes.update", "account_id": 42, "plan": {}}}, 6,
     NOT_VERIFIED),
])
def test_an_unverified_receipt_keeps_the_intent(sm, portal, cli, answer, code, err):
    write(portal, "PATCH", SHARED_34, ROUTE + "/{shared}", {"display_name": None}, answer)
    r = sm("update", "12", "34", "--input", "-", "--version", V, "--yes", input='{"display_name": null}')
    assert (r.code, r.out, r.err) == (code, "", err)
    assert len(intents(cli)) == 1


def preview(action="workspace.shared-mailboxes.create"):
    return {"data": {"dry_run": True, "action": action, "account_id": 42, "request_id": "internal",
                     "plan": {"workspace_id": 12, "product_id": 3, "requires_orders_commit": True,
                              "supplier": "internal",
                              "pricing": {"currency": "EUR", "unit_price_excl": "4.00", "period_months": 1,
                                          "margin": "internal"}}}}


def test_create_preview_shows_the_reduced_plan_and_price(sm, portal, cli, tmp_path):
    path = private_file(tmp_path / "create.json", CREATE)
    write(portal, "POST", SHARED, ROUTE, CREATE, None, preview=preview())
    r = sm("create", "12", "--input", path, "--version", V, "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {
        "account_id": 42, "action": "workspace.shared-mailboxes.create", "dry_run": True,
        "plan": {"workspace_id": 12, "product_id": 3, "requires_orders_commit": True,
                 "pricing": {"currency": "EUR", "unit_price_excl": "4.00", "period_months": 1}}}}
    assert portal.requests() == [("GET", CAPABILITIES), ("POST", SHARED)]
    assert intents(cli) == []


def test_a_preview_of_another_command_is_refused(sm, portal, tmp_path):
    path = private_file(tmp_path / "create.json", CREATE)
    write(portal, "POST", SHARED, ROUTE, CREATE, None, preview=preview("workspace.shared-mailboxes.delete"))
    r = sm("create", "12", "--input", path, "--version", V, "--dry-run")
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)
