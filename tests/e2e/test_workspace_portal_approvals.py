"""Portal approvals against the fake portal, in the customer form (under
`workspace`) and the administration form (under `admin workspace`): input
refused before anything is sent, reading an approval, renewing it, and
answers that do not confirm it."""
import json

import pytest

USAGE = ("Read the original browser approval, select the same company context and person, and confirm the current "
         "Workspace version, original intent and actual target company.\n")
WORKSPACE = ("Read the exact Workspace and current version; confirm its ID and actual target company separately "
             "from the administration grant context.\n")
UNVERIFIED = ("The original maintenance receipt was not confirmed. Preserve the same intent and inspect its original "
              "tasks before another action.\n")
NOT_CONFIRMED = ("The original administration result was not confirmed. Preserve its operation and request intent; "
                 "do not replace an uncertain change.\n")

ACCOUNT = "/api/v1/accounts/42"
CAPABILITIES = ACCOUNT + "/capabilities"
ME = "/api/v1/me"

V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
I = "0F8FAD5B-D9CB-469F-A165-70867728950E"  # kept exactly as typed
OPERATION = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"

CUSTOMER_PATH = f"{ACCOUNT}/workspaces/12/portal-approvals/{I}"
ADMIN_PATH = f"{ACCOUNT}/admin/workspace/workspaces/12/portal-approvals/{I}"


@pytest.fixture
def run(orv):
    """orvanta with --account 42 and JSON output."""
    def go(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return go


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def approval(**more):
    data = {"workspace_id": 12, "context_account_id": 42, "intent_id": I, "billing_changed": False,
            "account_id": 8, "version": V, "action": "tessilon-resync",
            "tasks": [{"id": 3, "status": "held", "detail": "not shown"}, {"id": 4, "status": "failed"}],
            "internal": "not shown"}
    data.update(more)
    return data


def shown(**more):
    data = {"workspace_id": 12, "context_account_id": 42, "intent_id": I, "billing_changed": False,
            "account_id": 8, "version": V, "action": "tessilon-resync",
            "tasks": [{"id": 3, "status": "held"}, {"id": 4, "status": "failed"}]}
    data.update(more)
    return data


def operation(prefix="admin.", **more):
    op = {"id": OPERATION, "account_id": 42, "action": f"{prefix}workspace.portal-approvals.reapprove",
          "status": "succeeded"}
    op.update(more)
    return op


def reapprove(form, target="8", *more):
    return [*form, "portal-approvals", "reapprove", "12", I, "--version", V, "--confirm-workspace", "12",
            "--target-account", target, *more]


ADMIN = ["admin", "workspace"]
CUSTOMER = ["workspace"]


# --- input refused before any request ------------------------------------------

@pytest.mark.parametrize("args,err", [
    (reapprove(CUSTOMER, "8", "--yes"), USAGE),
    (["workspace", "portal-approvals", "get", "12", I, "--dry-run"], USAGE),
    (["workspace", "portal-approvals", "get", "12", I, "--idempotency-key", "k1"], USAGE),
    (["admin", "workspace", "portal-approvals", "get", "12", I, "--all"], USAGE),
    (reapprove(ADMIN, "8", "--wait", "--yes"), USAGE),
    (["workspace", "portal-approvals", "get", "12", I[:-1]], USAGE),
    (["workspace", "portal-approvals", "get", "12", I, "13", I], USAGE),
    (["workspace", "portal-approvals", "get", "012", I], WORKSPACE),
    ([*reapprove(ADMIN)[:8], "--target-account", "8", "--yes"], WORKSPACE),  # no --confirm-workspace
    ([*reapprove(ADMIN)[:6], "--version", V, "--confirm-workspace", "13", "--target-account", "8"], USAGE),
    ([*reapprove(ADMIN)[:6], "--version", V.upper(), "--confirm-workspace", "12", "--target-account", "8"],
     WORKSPACE),
])
def test_input_is_refused_before_any_request(run, portal, cli, args, err):
    r = run(*args)
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []
    assert intents(cli) == []


# --- reading ----------------------------------------------------------------------

def test_customer_get_prints_the_verified_approval(run, portal):
    portal.expect("GET", CUSTOMER_PATH, body={"data": approval()})
    r = run("workspace", "portal-approvals", "get", "12", I)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": shown()}
    assert portal.requests() == [("GET", CUSTOMER_PATH)]


@pytest.mark.parametrize("data", [
    approval(billing_changed=True),
    approval(intent_id=I.lower()),
    approval(action="Tessilon-resync"),
    approval(tasks=[]),
    approval(tasks=[{"id": 3, "status": "held"}, {"id": 3, "status": "held"}]),
    approval(tasks=[{"id": 3, "status": "done"}]),
    approval(context_account_id=8),
])
def test_an_approval_that_is_not_confirmed_prints_nothing(run, portal, data):
    portal.expect("GET", ADMIN_PATH, body={"data": data})
    r = run("admin", "workspace", "portal-approvals", "get", "12", I)
    assert (r.code, r.out, r.err) == (6, "", UNVERIFIED)


# --- renewing ---------------------------------------------------------------------

def expect_reapprove(portal, path, answer, target=8):
    portal.allow(42, "POST", path.replace(ACCOUNT, "/accounts/{account}"))
    portal.capabilities(42)
    portal.me()

    def check(req):
        assert req.headers.get("if-match") == f'"{V}"', req.headers.get("if-match")
        assert "idempotency-key" in req.headers
        assert req.json() == {"confirm_workspace_id": 12, "target_account_id": target}, req.body
    return portal.mutation("POST", path, status=200, body=answer, check=check)


def test_admin_reapprove_renews_for_another_company(run, portal, cli):
    expect_reapprove(portal, ADMIN_PATH + "/reapprove", {"data": approval(), "operation": operation()})
    r = run(*reapprove(ADMIN, "8", "--yes"))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": shown(), "operation": operation()}
    assert portal.requests() == [("GET", CAPABILITIES), ("GET", ME), ("POST", ADMIN_PATH + "/reapprove")]
    assert intents(cli) == []


def test_customer_reapprove_expects_the_customer_operation(run, portal, cli):
    answer = {"data": approval(account_id=42), "operation": operation("")}
    expect_reapprove(portal, CUSTOMER_PATH + "/reapprove", answer, target=42)
    r = run(*reapprove(CUSTOMER, "42", "--yes"))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": shown(account_id=42), "operation": operation("")}
    assert intents(cli) == []


@pytest.mark.parametrize("answer,code,err", [
    ({"data": approval(account_id=9), "operation": operation()}, 6, UNVERIFIED),
    ({"data": approval(billing_changed=True), "operation": operation()}, 6, UNVERIFIED),
    ({"data": approval(), "operation": operation("")}, 4, NOT_CONFIRMED),
])
def test_an_unconfirmed_renewal_prints_nothing_and_keeps_the_intent(run, portal, cli, answer, code, err):
    expect_reapprove(portal, ADMIN_PATH + "/reapprove", answer)
    r = run(*reapprove(ADMIN, "8", "--yes"))
    assert (r.code, r.out, r.err) == (code, "", err)
    assert len(intents(cli)) == 1


@pytest.mark.parametrize("billing,code", [(False, 0), (True, 6)])
def test_a_reapprove_preview_is_verified(run, portal, cli, billing, code):
    portal.allow(42, "POST", "/accounts/{account}/admin/workspace/workspaces/{w}/portal-approvals/{i}/reapprove")
    portal.capabilities(42)
    preview = {"dry_run": True, "action": "admin.workspace.portal-approvals.reapprove", "account_id": 42,
               "plan": {"workspace_id": 12, "original_intent_id": I, "billing_changed": billing, "extra": 1}}

    def check(req):
        assert req.headers.get("x-orvanta-dry-run") == "true"
        assert req.json() == {"confirm_workspace_id": 12, "target_account_id": 8, "dry_run": True}, req.body
    portal.expect("POST", ADMIN_PATH + "/reapprove", check=check, body={"data": preview})
    r = run("--dry-run", *reapprove(ADMIN, "8"))
    if code:
        assert (r.code, r.out, r.err) == (6, "", UNVERIFIED)
    else:
        assert (r.code, r.err) == (0, ""), r
        plan = {"workspace_id": 12, "original_intent_id": I, "billing_changed": False}
        assert json.loads(r.out) == {"data": dict(preview, plan=plan)}
    assert intents(cli) == []
