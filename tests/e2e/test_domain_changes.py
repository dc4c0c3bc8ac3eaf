"""Recovery of original domain and nameserver changes against the fake
portal: one plain request gated by its named capability, the 23 verified
fields printed, and exit code 6 while the same change stays unresolved."""
import json

import pytest

from test_dns import ACCOUNT, CAPABILITIES, V, V2, dns, intents, private_file  # noqa: F401

U = "3d6f1a2b-4c5d-4e6f-8a9b-0c1d2e3f4a5b"
OP = "0B7E6A1C-3F2D-4C5B-9A8E-1D2C3B4A5F6E"
INVALID = ("Use the exact original UUID, --confirm-mutation UUID, --input FILE and --yes. Preserve the original "
           "zone/version; no new request key, dry-run, wait or If-Match is supported. --administrator retains your "
           "real operator context.\n")
UNCONFIRMED = ("The original registrar response was not verified. Preserve its original UUID and first operation; "
               "no private provider, billing or authority evidence was displayed.\n")
UNRESOLVED = ("The same original change remains unresolved. Preserve its UUID and first operation; no replacement "
              "request or automatic retry was created.\n")
NOT_ENABLED = "This original registrar action is not currently enabled; no supplier request was submitted.\n"
CHANGE = f"{ACCOUNT}/domains/changes/{U}"

KEYS = ("id", "state", "dns_state", "zone_id", "target_account_id", "context_account_id", "effects",
        "attempted_effects", "confirmed_effects", "action", "administrator", "resource", "operation_id", "version",
        "zone_version", "approved_version", "canonical_name", "local_records_only", "completion_verified",
        "abandonment_verified", "parent_receipt_verified", "dns_completion_verified", "requires_reconciliation")


def record(state="completed", dns_state="completed", **more):
    done = state in ("completed", "abandoned")
    r = {"id": U, "state": state, "dns_state": dns_state, "zone_id": 9, "target_account_id": 42,
         "context_account_id": 42, "effects": 2, "attempted_effects": 2, "confirmed_effects": 2, "action": "contacts",
         "administrator": False, "resource": "domains", "operation_id": OP, "version": V2, "zone_version": V,
         "approved_version": V, "canonical_name": "example.com", "local_records_only": False,
         "completion_verified": state == "completed", "abandonment_verified": state == "abandoned",
         "parent_receipt_verified": done, "dns_completion_verified": dns_state == "completed",
         "requires_reconciliation": not done, "registrar_evidence": "not shown"}
    r.update(more)
    return r


def shown(r):
    return {"data": {k: r[k] for k in KEYS}}


def document(verb_key="confirm_continue_original", **more):
    doc = {"confirm_mutation_id": U, verb_key: True, "confirm_zone_id": 9, "version": V2,
           "confirm_zone_version": V}
    doc.update(more)
    return doc


def plain(body):
    def check(req):
        assert req.headers.get("authorization") == "Bearer tok"
        for name in ("idempotency-key", "if-match", "x-orvanta-dry-run"):
            assert name not in req.headers, name
        assert (req.json() if req.body else None) == body, req.body
    return check


def test_get_prints_the_verified_change(dns, portal):
    r_ = record()
    portal.expect("GET", CHANGE, check=plain(None), body={"data": r_})
    r = dns("domains", "changes", "get", U)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == shown(r_)
    assert portal.requests() == [("GET", CHANGE)]


def test_continue_posts_once_and_an_unresolved_change_ends_with_6(dns, portal, cli, tmp_path):
    doc = document()
    path = private_file(tmp_path / "d.json", doc)
    portal.allow(42, "POST", "/accounts/{account}/domains/changes/{change}/actions/continue",
                 operation_id="domains.changes.continue")
    portal.capabilities(42)
    executing = record("executing", "executing", confirmed_effects=1)
    portal.expect("POST", f"{CHANGE}/actions/continue", check=plain(doc), body={"data": executing})
    r = dns("domains", "changes", "continue", U, "--confirm-mutation", U, "--input", path, "--yes")
    assert (r.code, r.err) == (6, UNRESOLVED), r
    assert json.loads(r.out) == shown(executing)
    assert len(json.loads(r.out)["data"]) == 23
    assert portal.requests() == [("GET", CAPABILITIES), ("POST", f"{CHANGE}/actions/continue")]
    assert intents(cli) == []


def test_an_administered_nameserver_reconcile_uses_the_admin_route(dns, portal, tmp_path):
    doc = document("confirm_no_supplier_mutation")
    path = private_file(tmp_path / "d.json", doc)
    route = f"{ACCOUNT}/admin/domains/changes/{U}/actions/reconcile"
    portal.allow(42, "POST", "/accounts/{account}/admin/domains/changes/{change}/actions/reconcile",
                 operation_id="admin.domains.changes.reconcile")
    portal.capabilities(42)
    done = record(resource="dns/zones", action="nameservers", administrator=True, target_account_id=77)
    portal.expect("POST", route, check=plain(doc), body={"data": done})
    r = dns("dns", "nameserver-changes", "reconcile", U, "--administrator", "--confirm-mutation", U, "--input",
            path, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == shown(done)


@pytest.mark.parametrize("entry", [
    {"operation_id": "domains.changes.continue", "method": "post"},
    {"operation_id": "domains.changes.reconcile", "method": "POST"},
])
def test_an_action_without_its_capability_posts_nothing(dns, portal, tmp_path, entry):
    path = private_file(tmp_path / "d.json", document())
    portal.allow(42, entry["method"], "/accounts/{account}/domains/changes/{change}/actions/continue",
                 operation_id=entry["operation_id"])
    portal.capabilities(42)
    r = dns("domains", "changes", "continue", U, "--confirm-mutation", U, "--input", path, "--yes")
    assert (r.code, r.out, r.err) == (4, "", NOT_ENABLED)
    assert portal.requests() == [("GET", CAPABILITIES)]


@pytest.mark.parametrize("answer", [
    record("completed", "confirmed", dns_completion_verified=False),
    record("completed", "completed", confirmed_effects=1),
    record(confirmed_effects=2, attempted_effects=1),
    record(target_account_id=77),
    record(resource="dns/zones"),
    record(canonical_name="Example.com"),
    record(requires_reconciliation=True),
])
def test_a_change_that_fails_verification_prints_nothing(dns, portal, answer):
    portal.expect("GET", CHANGE, body={"data": answer})
    r = dns("domains", "changes", "get", U)
    assert (r.code, r.out, r.err) == (6, "", UNCONFIRMED)


def test_a_reconciling_change_whose_dns_completed_is_accepted(dns, portal):
    r_ = record("requires_reconciliation", "completed")
    portal.expect("GET", CHANGE, body={"data": r_})
    r = dns("domains", "changes", "get", U)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == shown(r_)


def test_an_upper_case_uuid_is_used_as_typed(dns, portal):
    upper = U.upper()
    portal.expect("GET", f"{ACCOUNT}/domains/changes/{upper}", body={"data": record(id=upper)})
    r = dns("domains", "changes", "get", upper)
    assert (r.code, r.err) == (0, ""), r


@pytest.mark.parametrize("args,doc", [
    (["domains", "changes", "continue", U, "--confirm-mutation", U], document()),
    (["domains", "changes", "continue", U, "--confirm-mutation", U.upper(), "--yes"], document()),
    (["domains", "changes", "continue", U, "--yes"], document()),
    (["domains", "changes", "continue", U, "--confirm-mutation", U, "--yes"], document(confirm_zone_id=0)),
    (["domains", "changes", "abandon", U, "--confirm-mutation", U, "--yes"], document()),
    (["domains", "changes", "get", U, U], None),
    (["domains", "changes", "get", U[:-1]], None),
    (["domains", "changes", "get", U, "--dry-run"], None),
    (["domains", "changes", "get", U, "--wait"], None),
    (["domains", "changes", "get", U, "--idempotency-key", "k-1"], None),
])
def test_domain_change_input_is_refused_before_any_request(dns, portal, tmp_path, args, doc):
    if doc is not None:
        args = args + ["--input", private_file(tmp_path / "d.json", doc)]
    r = dns(*args)
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []
