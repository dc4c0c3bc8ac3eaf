"""Platform administration of customer Workspaces against the fake portal:
input refused before anything is sent, list pages joined by their id
cursors, one Workspace and transfer plans checked to the cent, and the five
actions with their previews and receipts."""
import json

import pytest

INVALID = ("Read the exact Workspace and current version; confirm its ID and actual target company separately "
           "from the administration grant context.\n")
NOT_CONFIRMED = ("The original administration result was not confirmed. Preserve its operation and request intent; "
                 "do not replace an uncertain change.\n")

ACCOUNT = "/api/v1/accounts/42"
CAPABILITIES = ACCOUNT + "/capabilities"
ME = "/api/v1/me"
WORKSPACES = ACCOUNT + "/admin/workspace/workspaces"
ACTIONS = "/accounts/{account}/admin/workspace/workspaces/{workspace}/actions/"

V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
PV = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b"
OPERATION = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"
ORIGINAL = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
INTENT = "0f8fad5b-d9cb-469f-a165-70867728950e"

SUSPEND = ["admin", "workspace", "workspaces", "suspend", "7", "--target-account", "9", "--confirm-workspace", "7"]
TRANSFER = ["admin", "workspace", "workspaces", "transfer", "7", "--target-account", "9", "--confirm-workspace",
            "7", "--version", V, "--plan-version", PV]


@pytest.fixture
def admin(orv):
    """orvanta with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return run


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def workspace(id, **more):
    row = {"id": id, "account_id": 9, "name": f"Workspace {id}", "slug": f"ws{id}", "status": "active",
           "tessilon_enabled": False, "tessilon_retention_months": 0, "tessilon_received_files_retention_days": None,
           "version": V, "mail_server_id": 3, "drive_server_id": None, "tessilon_server_id": None,
           "suspended_for_invoice_id": None}
    row.update(more)
    return row


def sent(body, if_match=None, dry_run=False):
    """A check of an action: this JSON body and If-Match, a key unless it is a preview."""
    def check(req):
        assert req.headers.get("authorization") == "Bearer tok"
        assert req.headers.get("if-match") == if_match, req.headers.get("if-match")
        assert ("idempotency-key" in req.headers) != dry_run, req.headers.get("idempotency-key")
        assert req.headers.get("x-orvanta-dry-run") == ("true" if dry_run else None)
        assert req.json() == body, req.body
    return check


def operation(word, **more):
    op = {"id": OPERATION, "account_id": 42, "action": f"admin.workspace.workspaces.{word}", "status": "queued"}
    op.update(more)
    return op


# --- input refused before any request ------------------------------------------

@pytest.mark.parametrize("args", [
    [*SUSPEND[:-1], "07", "--version", "H", "--yes"],
    [*SUSPEND, "--version", "H", "--yes"],
    [*SUSPEND, "--version", V.upper(), "--yes"],
    [*SUSPEND, "--version", '"' + V, "--yes"],
    [*TRANSFER, "--monthly-price", "9.950", "--yes"],
    [*TRANSFER[:-1], f'"{PV}"', "--monthly-price", "9.95", "--yes"],
    [*TRANSFER, "--monthly-price", ".95", "--yes"],
    ["admin", "workspace", "workspaces", "reapprove", "7", "--target-account", "9", "--confirm-workspace", "7",
     "--version", V, "--operation", ORIGINAL[:-1], "--yes"],
    ["admin", "workspace", "workspaces", "transfer-plan", "7", "--target-account", "+9"],
    ["admin", "workspace", "workspaces", "get", "0"],
    ["admin", "workspace", "workspaces", "list", "--cursor", "007"],
    ["admin", "workspace", "workspaces", "list", "--limit", "101"],
    ["admin", "workspace", "workspaces", "list", "--search", "acme"],
    ["admin", "workspace", "workspaces", "list", "--status", "active"],
])
def test_input_is_refused_before_any_request(admin, portal, cli, args):
    r = admin(*args)
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []
    assert intents(cli) == []


def test_without_a_selected_account_nothing_is_sent(orv, portal):
    r = orv("admin", "workspace", "workspaces", "get", "7")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []


# --- reads ------------------------------------------------------------------------

def test_list_all_follows_the_id_cursors(admin, portal):
    portal.expect("GET", WORKSPACES + "?limit=2&cursor=0",
                  body={"data": [workspace(1), workspace(2, extra="not shown")], "meta": {"next_cursor": "2"}})
    portal.expect("GET", WORKSPACES + "?limit=2&cursor=2",
                  body={"data": [workspace(3, account_id=None)], "meta": {"next_cursor": None}})
    r = admin("admin", "workspace", "workspaces", "list", "--limit", "2", "--all")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [workspace(1), workspace(2), workspace(3, account_id=None)],
                                 "meta": {"next_cursor": None}}
    assert portal.requests() == [("GET", WORKSPACES + "?limit=2&cursor=0"), ("GET", WORKSPACES + "?limit=2&cursor=2")]


@pytest.mark.parametrize("page", [
    {"data": [workspace(1)], "meta": {"next_cursor": "1"}},  # not a full page
    {"data": [workspace(1), workspace(2)], "meta": {"next_cursor": "3"}},
    {"data": [workspace(1), workspace(2)], "meta": {"next_cursor": 2}},
    {"data": [workspace(2), workspace(1)], "meta": {"next_cursor": None}},
    {"data": [workspace(1)]},
    {"data": [workspace(1, tessilon_retention_months=None)], "meta": {"next_cursor": None}},
])
def test_a_list_page_that_fails_verification_prints_nothing(admin, portal, page):
    portal.expect("GET", WORKSPACES + "?limit=2&cursor=0", body=page)
    r = admin("admin", "workspace", "workspaces", "list", "--limit", "2", "--all")
    assert (r.code, r.out, r.err) == (4, "", NOT_CONFIRMED)


def test_get_prints_the_row_and_its_etag(admin, portal):
    portal.expect("GET", WORKSPACES + "/7", body={"data": workspace(7)}, headers={"ETag": f'"{V}"'})
    r = admin("admin", "workspace", "workspaces", "get", "7")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": workspace(7), "meta": {"etag": f'"{V}"'}}


@pytest.mark.parametrize("reply", [
    {"body": {"data": workspace(9, name="secret-marker")}},
    {"body": {"data": workspace(8)}, "headers": {"ETag": f'"{PV}"'}},
])
def test_get_of_another_workspace_or_version_prints_nothing(admin, portal, reply):
    portal.expect("GET", WORKSPACES + "/8", **reply)
    r = admin("admin", "workspace", "workspaces", "get", "8")
    assert (r.code, r.out, r.err) == (4, "", NOT_CONFIRMED)


def transfer_plan(monthly="19.90", items=None, **more):
    data = {"workspace_id": 7, "target_account_id": 9, "source_account_id": 5, "start_billing": True,
            "target_internal": False, "currency": "EUR", "original_invoices_preserved": True,
            "past_adjustments_preserved": True, "registrar_ownership_changed": False, "effective_on": "2028-02-29",
            "workspace_version": V, "plan_version": PV, "monthly_price_excl": monthly,
            "items": items if items is not None else [
                {"source_item_id": 1, "subject_id": 7, "product_id": 4, "kind": "mailbox", "price_excl": "9.95",
                 "free_after_transfer": False, "prepaid_until": None, "ends_on": None},
                {"source_item_id": 2, "subject_id": 7, "kind": "mailbox", "price_excl": "09.95",
                 "free_after_transfer": False},
                {"source_item_id": 3, "subject_id": 7, "kind": "domain", "price_excl": "4.00",
                 "free_after_transfer": True, "prepaid_until": "2027-01-31"},
            ]}
    data.update(more)
    return data


PLAN_PATH = WORKSPACES + "/7/transfer-plan?start_billing=1&target_account_id=9"
PLAN_ARGS = ["admin", "workspace", "workspaces", "transfer-plan", "7", "--target-account", "9", "--start-billing"]


def test_transfer_plan_adds_up_to_the_cent(admin, portal):
    plan = transfer_plan()
    portal.expect("GET", PLAN_PATH, body={"data": dict(plan, internal_note="not shown")})
    r = admin(*PLAN_ARGS)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": plan}


@pytest.mark.parametrize("plan", [
    transfer_plan(monthly="19.89"),
    transfer_plan(monthly="19.9"),
    transfer_plan(currency="eur"),
    transfer_plan(source_account_id=9),
    transfer_plan(start_billing=False),
    transfer_plan(effective_on="2026-02-29"),
    transfer_plan(target_internal=True),
    transfer_plan(items=[{"source_item_id": 1, "subject_id": 7, "kind": "x", "price_excl": "19.90",
                          "free_after_transfer": False}] * 2),
])
def test_a_transfer_plan_that_does_not_add_up_prints_nothing(admin, portal, plan):
    portal.expect("GET", PLAN_PATH, body={"data": plan})
    r = admin(*PLAN_ARGS)
    assert (r.code, r.out, r.err) == (4, "", NOT_CONFIRMED)


# --- actions -----------------------------------------------------------------------

@pytest.mark.parametrize("version", [V, f'"{V}"'])
def test_suspend_sends_the_version_as_typed_and_prints_the_verified_row(admin, portal, cli, version):
    portal.allow(42, "POST", ACTIONS + "suspend")
    portal.capabilities(42)
    portal.me()
    row = workspace(7, status="suspended", suspended_for_invoice_id=None)
    answer = {"data": dict(row, billing_changed=False, task_ids=[]), "operation": operation("suspend")}
    portal.mutation("POST", WORKSPACES + "/7/actions/suspend", status=200, body=answer,
                    check=sent({"confirm_workspace_id": 7, "target_account_id": 9}, version))
    r = admin(*SUSPEND, "--version", version, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": dict(row, task_ids=[]), "operation": operation("suspend")}
    assert portal.requests() == [("GET", CAPABILITIES), ("GET", ME), ("POST", WORKSPACES + "/7/actions/suspend")]
    assert intents(cli) == []


def test_transfer_preview_sends_the_price_as_typed(admin, portal, cli):
    portal.allow(42, "POST", ACTIONS + "transfer")
    portal.capabilities(42)
    body = {"confirm_workspace_id": 7, "target_account_id": 9, "start_billing": False, "plan_version": PV,
            "monthly_price_excl": "0009.95", "dry_run": True}
    preview = {"dry_run": True, "account_id": 42, "action": "admin.workspace.workspaces.transfer",
               "plan": {"workspace_id": 7, "target_account_id": 9, "monthly_price_excl": "0009.95",
                        "original_invoices_preserved": True, "internal": "not shown"}}
    portal.expect("POST", WORKSPACES + "/7/actions/transfer", check=sent(body, V, dry_run=True),
                  body={"data": preview})
    r = admin("--dry-run", *TRANSFER, "--monthly-price", "0009.95")
    assert (r.code, r.err) == (0, ""), r
    shown = dict(preview, plan={k: v for k, v in preview["plan"].items() if k != "internal"})
    assert json.loads(r.out) == {"data": shown}
    assert intents(cli) == []


@pytest.mark.parametrize("price", ["9.950", "9.95 "])
def test_a_transfer_preview_of_another_price_text_prints_nothing(admin, portal, price):
    portal.allow(42, "POST", ACTIONS + "transfer")
    portal.capabilities(42)
    preview = {"dry_run": True, "account_id": 42, "action": "admin.workspace.workspaces.transfer",
               "plan": {"workspace_id": 7, "target_account_id": 9, "monthly_price_excl": price,
                        "original_invoices_preserved": True}}
    portal.expect("POST", WORKSPACES + "/7/actions/transfer", body={"data": preview})
    r = admin("--dry-run", *TRANSFER, "--monthly-price", "9.95")
    assert (r.code, r.out, r.err) == (4, "", NOT_CONFIRMED)


def reapprove_answer(**data):
    inner = {"workspace_id": 7, "original_operation_id": ORIGINAL, "billing_changed": False, "dry_run": False,
             "task_intent_id": INTENT, "task_ids": [11, 12]}
    inner.update(data)
    return {"data": inner, "operation": operation("reapprove")}


REAPPROVE = ["admin", "workspace", "workspaces", "reapprove", "7", "--target-account", "9", "--confirm-workspace",
             "7", "--version", V, "--operation", ORIGINAL.upper(), "--yes"]
REAPPROVE_BODY = {"confirm_workspace_id": 7, "target_account_id": 9, "original_operation_id": ORIGINAL}


def test_reapprove_sends_the_original_operation_in_lower_case(admin, portal, cli):
    portal.allow(42, "POST", ACTIONS + "reapprove")
    portal.capabilities(42)
    portal.me()
    portal.mutation("POST", WORKSPACES + "/7/actions/reapprove", body=reapprove_answer(),
                    check=sent(REAPPROVE_BODY, V))
    r = admin(*REAPPROVE)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == reapprove_answer()
    assert intents(cli) == []


@pytest.mark.parametrize("answer", [
    reapprove_answer(original_operation_id=ORIGINAL.upper()),
    reapprove_answer(task_ids=[]),
    reapprove_answer(task_ids=[11, 11]),
    reapprove_answer(billing_changed=True),
    dict(reapprove_answer(), operation=operation("resume")),
])
def test_an_unconfirmed_receipt_prints_nothing_and_keeps_the_intent(admin, portal, cli, answer):
    portal.allow(42, "POST", ACTIONS + "reapprove")
    portal.capabilities(42)
    portal.me()
    portal.mutation("POST", WORKSPACES + "/7/actions/reapprove", body=answer)
    r = admin(*REAPPROVE)
    assert (r.code, r.out, r.err) == (4, "", NOT_CONFIRMED)
    assert len(intents(cli)) == 1


def test_a_resume_receipt_in_the_wrong_state_prints_nothing(admin, portal, cli):
    portal.allow(42, "POST", ACTIONS + "resume")
    portal.capabilities(42)
    portal.me()
    answer = {"data": dict(workspace(7, status="suspended"), billing_changed=False, task_ids=[]),
              "operation": operation("resume")}
    portal.mutation("POST", WORKSPACES + "/7/actions/resume", body=answer)
    r = admin("admin", "workspace", "workspaces", "resume", "7", "--target-account", "9", "--confirm-workspace", "7",
              "--version", V, "--yes")
    assert (r.code, r.out, r.err) == (4, "", NOT_CONFIRMED)
    assert len(intents(cli)) == 1
