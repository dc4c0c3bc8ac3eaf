"""Demo mailboxes against the fake portal: input refused before any request,
creation and reconciliation through the protected pipeline with a quoted
If-Match, the status read of an intent in any phase, previews, and answers
that fail verification keeping the request intent."""
import json

import pytest

from portal import DEMO_PHASES, demo_intent, demo_receipt

USAGE = ("Use workspace demo-mailboxes create WORKSPACE --input FILE --version ETAG [--shared], status WORKSPACE "
         "ORIGINAL_INTENT, or reconcile WORKSPACE ORIGINAL_INTENT --version ETAG. Creation is only for active demos; "
         "retain the original intent and request key after uncertainty.\n")
WORKSPACE = ("Read the exact Workspace and current version; confirm its ID and actual target company separately "
             "from the administration grant context.\n")
UNVERIFIED = ("The original demo mailbox receipt was not verified. Keep its original intent and request key; "
              "no confidential response was displayed.\n")
# The request engine's receipt check stops an unfinished outcome first.
REVIEW = ("The original request is still running or needs review. Its pending intent is retained; "
          "inspect the original operation before submitting another action.\n")
ADMIN = ("The original administration result was not confirmed. Preserve its operation and request intent; "
         "do not replace an uncertain change.\n")

WS = "/api/v1/accounts/42/workspaces/12"
CREATE = WS + "/demo-mailboxes"
CREATE_SHARED = WS + "/demo-shared-mailboxes"
INTENT = "5b2e0c1a-7d3f-4e8a-9b6c-0f1e2d3c4b5a"
STATUS = f"{WS}/demo-mailbox-intents/{INTENT}"
RECONCILE = STATUS + "/actions/reconcile"
OPERATION = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"
H = "4e" * 32
DOC = {"intent_id": INTENT, "domain_id": 7, "local_part": "info", "display_name": "Info desk",
       "profile": {"phone": 5}}


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


@pytest.fixture
def run(orv, tmp_path):
    """orvanta --account 42 -o json; a document given as `doc` goes to an
    owner-only file named by --input."""
    def call(*args, doc=None, **kw):
        extra = []
        if doc is not None:
            path = tmp_path / "demo.json"
            path.write_text(json.dumps(doc) if isinstance(doc, dict) else doc)
            path.chmod(0o600)
            extra = ["--input", str(path)]
        return orv("--account", "42", "-o", "json", *args, *extra, **kw)
    return call


def sent(body, key=True, dry_run=False):
    def check(req):
        assert req.headers.get("authorization") == "Bearer tok"
        assert req.headers.get("if-match") == f'"{H}"', req.headers.get("if-match")
        assert ("idempotency-key" in req.headers) == key, req.headers.get("idempotency-key")
        assert req.headers.get("x-orvanta-dry-run") == ("true" if dry_run else None)
        assert req.json() == body, req.body
    return check


def enable(portal, route, times=1):
    portal.allow(42, "POST", "/accounts/{account}/workspaces/{workspace}" + route)
    portal.capabilities(42, times=times)
    portal.me(times=times)


def create(run, *extra, doc=DOC):
    return run("workspace", "demo-mailboxes", "create", "12", "--version", H, "--yes", *extra, doc=doc)


# --- refused before any request ---------------------------------------------------

@pytest.mark.parametrize("args,doc,err", [
    (["create", "12", "--version", H], dict(DOC, extra=None), USAGE),
    (["create", "12", "--version", H], dict(DOC, intent_id=INTENT.upper()), USAGE),
    (["create", "12", "--version", H], dict(DOC, domain_id=7.0), USAGE),
    (["create", "12", "--version", H], dict(DOC, domain_id="7"), USAGE),
    (["create", "12", "--version", H], dict(DOC, local_part=".info"), USAGE),
    (["create", "12", "--version", H], dict(DOC, local_part="Info"), USAGE),
    (["create", "12", "--version", H], dict(DOC, local_part="a" * 65), USAGE),
    (["create", "12", "--version", H], dict(DOC, display_name="x" * 121), USAGE),
    (["create", "12", "--version", H], dict(DOC, display_name="a\u0085b"), USAGE),
    (["create", "12", "--version", H], dict(DOC, profile={"email": "x"}), USAGE),
    (["create", "12", "--version", H], "", USAGE),
    (["create", "12", "--version", H[:-1]], DOC, WORKSPACE),
    (["create", "+12", "--version", H], DOC, WORKSPACE),
    (["status", "12", INTENT.upper()], None, USAGE),
    (["status", "012", INTENT], None, WORKSPACE),
    (["status", "12", INTENT, "12", INTENT], None, USAGE),
    (["reconcile", "12", "not-a-uuid", "--version", H], None, USAGE),
])
def test_input_is_refused_before_any_request(run, portal, cli, args, doc, err):
    r = run("workspace", "demo-mailboxes", *args, "--yes", doc=doc)
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []
    assert intents(cli) == []


def test_long_display_names_count_characters_not_bytes(run, portal):
    enable(portal, "/demo-mailboxes")
    doc = dict(DOC, display_name="\u00e9" * 120, domain_id=9223372036854775807, local_part="a.b-c_9.")
    record = demo_intent(12, INTENT, "completed", domain=9223372036854775807, address="a.b-c_9.@example.com")
    portal.mutation("POST", CREATE, body=demo_receipt(record, 42, "workspace.demo-mailboxes.create"),
                    check=sent(doc))
    r = create(run, doc=doc)
    assert (r.code, r.err) == (0, ""), r


# --- create, status, reconcile ------------------------------------------------------

def test_create_sends_the_document_with_a_quoted_version_and_prints_the_completed_record(run, portal, cli):
    enable(portal, "/demo-mailboxes")
    record = demo_intent(12, INTENT, "completed")
    portal.mutation("POST", CREATE, body=demo_receipt(dict(record, secret_note="x"), 42,
                                                      "workspace.demo-mailboxes.create", operation=OPERATION),
                    check=sent(DOC))
    r = create(run, "--wait")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": record, "operation": {
        "id": OPERATION, "account_id": 42, "action": "workspace.demo-mailboxes.create", "status": "succeeded"}}
    assert intents(cli) == []


def test_a_shared_creation_uses_its_own_route_and_operation(run, portal):
    enable(portal, "/demo-shared-mailboxes")
    record = demo_intent(12, INTENT, "completed", kind="shared")
    portal.mutation("POST", CREATE_SHARED, body=demo_receipt(record, 42, "workspace.demo-shared-mailboxes.create"),
                    check=sent(DOC))
    r = create(run, "--shared")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["kind"] == "shared"


@pytest.mark.parametrize("record,operation,code,err", [
    (demo_intent(12, INTENT, "dispatching"), {}, 6, REVIEW),
    (demo_intent(12, INTENT, "completed", kind="shared"), {}, 6, UNVERIFIED),
    (demo_intent(12, INTENT, "completed", quota_bytes=1000000000), {}, 6, UNVERIFIED),
    (demo_intent(12, INTENT, "completed", address="sales@example.com"), {}, 6, UNVERIFIED),
    (demo_intent(12, INTENT, "completed", address="info@Example.com"), {}, 6, UNVERIFIED),
    (demo_intent(12, INTENT, "completed"), {"request_status": "running"}, 6, REVIEW),
    (demo_intent(12, INTENT, "completed"), {"status": "queued"}, 6, UNVERIFIED),
    (demo_intent(12, INTENT, "completed"), {"action": "workspace.demo-mailboxes.reconcile"}, 4, ADMIN),
    # A real creation answered as if it were a preview proves nothing.
    ({"dry_run": True, "action": "workspace.demo-mailboxes.create", "account_id": 42,
      "plan": {"workspace_id": 12, "intent_id": INTENT, "free": True}}, {}, 6, UNVERIFIED),
])
def test_an_unverified_creation_keeps_its_intent(run, portal, cli, record, operation, code, err):
    enable(portal, "/demo-mailboxes")
    answer = demo_receipt(record, 42, "workspace.demo-mailboxes.create")
    answer["operation"].update(operation)
    portal.mutation("POST", CREATE, body=answer)
    r = create(run)
    assert (r.code, r.out, r.err) == (code, "", err)
    assert len(intents(cli)) == 1


@pytest.mark.parametrize("phase", DEMO_PHASES)
@pytest.mark.parametrize("kind", ["user", "shared"])
def test_status_reads_an_intent_in_any_phase(run, portal, phase, kind):
    record = demo_intent(12, INTENT, phase, kind=kind)
    portal.expect("GET", STATUS, body={"data": record})
    r = run("workspace", "demo-mailboxes", "status", "12", INTENT)
    assert (r.code, r.err) == (0, ""), r
    shown = json.loads(r.out)
    assert shown == {"data": record}
    assert (shown["data"]["requires_reconciliation"], shown["data"]["status"]) == (
        (False, "active") if phase == "completed" else (True, "pending"))
    assert portal.requests() == [("GET", STATUS)]


@pytest.mark.parametrize("record", [
    demo_intent(12, INTENT, "dispatching", requires_reconciliation=False),
    demo_intent(12, INTENT, "acknowledged", services_ready=True),
    demo_intent(12, INTENT, "unknown"),
    demo_intent(12, "6b2e0c1a-7d3f-4e8a-9b6c-0f1e2d3c4b5a", "completed"),
    demo_intent(12, INTENT, "completed", address="@example.com"),
])
def test_status_answers_that_fail_verification_print_nothing(run, portal, record):
    portal.expect("GET", STATUS, body={"data": record})
    r = run("workspace", "demo-mailboxes", "status", "12", INTENT)
    assert (r.code, r.out, r.err) == (6, "", UNVERIFIED)


def test_status_refuses_a_preview(run, portal):
    preview = {"data": {"dry_run": True, "action": "", "account_id": 42,
                        "plan": {"workspace_id": 12, "intent_id": INTENT, "free": True}}}
    portal.expect("GET", STATUS, body=preview)
    r = run("workspace", "demo-mailboxes", "status", "12", INTENT, "--dry-run")
    assert (r.code, r.out, r.err) == (6, "", UNVERIFIED)


def test_reconcile_sends_an_empty_document_and_accepts_only_a_completed_record(run, portal, cli):
    enable(portal, "/demo-mailbox-intents/{intent}/actions/reconcile", times=2)
    record = demo_intent(12, INTENT, "completed")
    portal.mutation("POST", RECONCILE, body=demo_receipt(record, 42, "workspace.demo-mailboxes.reconcile"),
                    check=sent({}))
    r = run("workspace", "demo-mailboxes", "reconcile", "12", INTENT, "--version", f'"{H}"', "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"] == record
    assert intents(cli) == []

    portal.mutation("POST", RECONCILE, body=demo_receipt(demo_intent(12, INTENT, "services_pending"), 42,
                                                         "workspace.demo-mailboxes.reconcile"))
    r = run("workspace", "demo-mailboxes", "reconcile", "12", INTENT, "--version", H, "--yes",
            "--idempotency-key", "demo-reconcile-0002")
    assert (r.code, r.out, r.err) == (6, "", REVIEW)


def test_create_preview_is_checked_as_a_preview(run, portal, cli):
    portal.allow(42, "POST", "/accounts/{account}/workspaces/{workspace}/demo-mailboxes")
    portal.capabilities(42)
    preview = {"data": {"dry_run": True, "action": "workspace.demo-mailboxes.create", "account_id": 42,
                        "plan": {"workspace_id": 12, "intent_id": INTENT, "free": True, "other": 1}}}
    portal.expect("POST", CREATE, body=preview, check=sent(dict(DOC, dry_run=True), key=False, dry_run=True))
    r = run("workspace", "demo-mailboxes", "create", "12", "--version", H, "--dry-run", doc=DOC)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"dry_run": True, "action": "workspace.demo-mailboxes.create",
                                          "account_id": 42,
                                          "plan": {"workspace_id": 12, "intent_id": INTENT, "free": True}}}
    assert intents(cli) == []
