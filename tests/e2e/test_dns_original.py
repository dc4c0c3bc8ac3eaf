"""Explicit recovery of original DNS changes against the fake portal: one
plain request (no key, If-Match or identity read), the confirmation document
as body, the continuation capability, and only verified fields printed."""
import json

import pytest

from test_dns import ACCOUNT, CAPABILITIES, INVALID, V, V2, dns, intents, private_file  # noqa: F401

P = "0f8fad5b-d9cb-469f-a165-70867728950e"
J = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
OP = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"
NOT_ENABLED = ("The explicitly reviewed original DNS continuation is not enabled; "
               "no provider request was submitted.\n")
PLAN_PATH = f"{ACCOUNT}/dns/change-plans/{P}"


def document(verb_key="confirm_continue_original", plan=True, **more):
    doc = {"confirm_mutation_id": J, "confirm_zone_id": 9, "confirm_zone_version": V, "version": V2,
           verb_key: True}
    if plan:
        doc["confirm_plan_id"] = P
    doc.update(more)
    return doc


def journal(**more):
    record = {"id": J, "plan_id": P, "zone_id": 9, "zone_version": V, "state": "completed", "effects": 2,
              "attempted_effects": 2, "confirmed_effects": 2, "completion_verified": True,
              "requires_reconciliation": False, "version": V2, "approved_version": V, "local_records_only": False,
              "supplier_detail": "not shown"}
    record.update(more)
    return record


PLAN_JOURNAL = {k: v for k, v in journal().items() if k != "supplier_detail"}


def plain(body):
    """A recovery request: bearer only, no key, no If-Match, exactly this body."""
    def check(req):
        assert req.headers.get("authorization") == "Bearer tok"
        for name in ("idempotency-key", "if-match", "x-orvanta-dry-run"):
            assert name not in req.headers, name
        assert (req.json() if req.body else None) == body, req.body
    return check


def test_continue_reads_the_capability_and_posts_the_document_once(dns, portal, cli, tmp_path):
    doc = document()
    path = private_file(tmp_path / "doc.json", doc)
    portal.allow(42, "POST", "/accounts/{account}/dns/change-plans/{plan}/actions/continue",
                 operation_id="dns.change-plans.continue")
    portal.capabilities(42)
    portal.expect("POST", f"{PLAN_PATH}/actions/continue", check=plain(doc), body={"data": journal()})
    r = dns("dns", "change-plans", "continue", P, "--confirm-plan", P, "--confirm-mutation", J, "--input", path,
            "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": PLAN_JOURNAL}
    assert portal.requests() == [("GET", CAPABILITIES), ("POST", f"{PLAN_PATH}/actions/continue")]
    assert intents(cli) == []


def test_reconcile_and_abandon_post_without_a_capability_read(dns, portal):
    doc = document("confirm_abandon_original")
    abandoned = journal(state="abandoned", attempted_effects=0, confirmed_effects=0, completion_verified=False)
    portal.expect("POST", f"{PLAN_PATH}/actions/abandon", check=plain(doc), body={"data": abandoned})
    r = dns("dns", "change-plans", "abandon", P, "--confirm-plan", P, "--confirm-mutation", J, "--input", "-",
            "--yes", input=json.dumps(doc))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["state"] == "abandoned"
    assert portal.requests() == [("POST", f"{PLAN_PATH}/actions/abandon")]


@pytest.mark.parametrize("entry", [
    {"operation_id": "dns.change-plans.continue"},
    {"operation_id": "dns.connection-changes.continue", "method": "post"},
    {"operation_id": "dns.connection-changes.continue", "enabled": False},
    {"operation_id": "dns.connection-changes.continue",
     "path": "/accounts/{account}/dns/connection-changes/{change}"},
])
def test_continue_without_the_capability_posts_nothing(dns, portal, tmp_path, entry):
    path = private_file(tmp_path / "doc.json", document(plan=False, confirm_mutation_id=J))
    e = {"method": "POST", "path": "/accounts/{account}/dns/connection-changes/{change}/actions/continue",
         "enabled": True}
    e.update(entry)
    portal.allow(42, e["method"], e["path"], enabled=e["enabled"], operation_id=e["operation_id"])
    portal.capabilities(42)
    r = dns("dns", "connection-changes", "continue", J, "--confirm-mutation", J, "--input", path, "--yes")
    assert (r.code, r.out, r.err) == (4, "", NOT_ENABLED)
    assert portal.requests() == [("GET", CAPABILITIES)]


@pytest.mark.parametrize("args,doc", [
    (["dns", "change-plans", "continue", P, "--confirm-plan", J, "--confirm-mutation", J, "--yes"], document()),
    (["dns", "change-plans", "continue", P, "--confirm-plan", P, "--confirm-mutation", J, "--yes"],
     document(extra=1)),
    (["dns", "change-plans", "continue", P, "--confirm-plan", P, "--confirm-mutation", J, "--yes"],
     document(version=V2.upper())),
    (["dns", "change-plans", "continue", P, "--confirm-plan", P, "--confirm-mutation", J], document()),
    (["dns", "change-plans", "abandon", P, "--confirm-plan", P, "--confirm-mutation", J, "--yes"], document()),
    (["dns", "connection-changes", "reconcile", J, "--confirm-mutation", J, "--yes"],
     document("confirm_no_supplier_mutation")),
    (["dns", "schedules", "review", "42", "--confirm-plan", P.upper()], None),
    (["dns", "change-plans", "get", P, P], None),
    (["dns", "change-plans", "get", P, "--dry-run"], None),
])
def test_recovery_input_is_refused_before_any_request(dns, portal, tmp_path, args, doc):
    if doc is not None:
        args = args + ["--input", private_file(tmp_path / "doc.json", doc)]
    r = dns(*args)
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []


def test_creation_changes_need_administration_before_parsing_ends(dns, portal):
    r = dns("dns", "creation-changes", "get", J)
    assert r.code == 2 and r.out == "", r
    assert "administrator" in r.err
    assert portal.log == []


def test_a_scheduled_change_review_projects_its_status(dns, portal):
    status = {"zone_id": 42, "zone_version": V, "status": "scheduled", "plan_id": P, "requires_reconciliation": False,
              "approval_verified": True, "requires_review": False, "execute_at": "not shown"}
    portal.expect("GET", f"{ACCOUNT}/dns/zones/42/scheduled-change", check=plain(None),
                  body={"data": {"id": P, "zone_id": 42, "delivery": status}})
    r = dns("dns", "schedules", "review", "42", "--confirm-plan", P)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"approval_verified": True, "plan_id": P, "requires_reconciliation": False,
                                          "requires_review": False, "status": "scheduled", "zone_id": 42,
                                          "zone_version": V}}


def test_an_administered_removal_is_posted_to_the_admin_route(dns, portal, tmp_path):
    doc = document("confirm_no_supplier_mutation", plan=False)
    path = private_file(tmp_path / "doc.json", doc)
    record = journal(action="delete", zone_deleted=True, dns_completion_verified=True, operation_id=OP,
                     abandonment_verified=False, parent_receipt_verified=True, context_account_id=42,
                     target_account_id=77)
    del record["plan_id"]
    route = f"{ACCOUNT}/admin/dns/removal-changes/{J}/actions/reconcile"
    portal.expect("POST", route, check=plain(doc), body={"data": record})
    r = dns("dns", "removal-changes", "reconcile", J, "--administrator", "--confirm-mutation", J, "--input", path,
            "--yes")
    assert (r.code, r.err) == (0, ""), r
    shown = {k: v for k, v in record.items() if k != "supplier_detail"}
    assert json.loads(r.out) == {"data": shown}


@pytest.mark.parametrize("answer", [
    {"data": journal(effects=3)},
    {"data": journal(effects=10001, attempted_effects=10001, confirmed_effects=10001)},
    {"data": journal(id=P)},
    {"data": journal(zone_id=10)},
    {"data": {"id": P, "zone_id": 9, "zone_version": V, "status": "draft", "requires_reconciliation": False,
              "approved_version": V, "expires_at": "2030-01-01T00:00:00Z"}},
])
def test_a_recovery_answer_that_fails_verification_prints_nothing(dns, portal, tmp_path, answer):
    doc = document("confirm_no_supplier_mutation")
    path = private_file(tmp_path / "doc.json", doc)
    portal.expect("POST", f"{PLAN_PATH}/actions/reconcile", body=answer)
    r = dns("dns", "change-plans", "reconcile", P, "--confirm-plan", P, "--confirm-mutation", J, "--input", path,
            "--yes")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
