"""Workspace DNS service agreements against the fake portal: documents and
flags refused before any request, the company and hub lists, approvals,
renewals and revocations through the mutation pipeline without If-Match,
receipt repair as one plain call, and answers that fail verification."""
import datetime
import json

import pytest

from portal import AGREEMENT_VERSION, agreement_receipt, dns_agreement, dns_agreements_list, hub_agreements_list

INVALID = ("Read the current DNS agreement review, then use the same company, Workspace/domain or operator hub and "
           "a protected --input JSON file. Receipt repair takes no new key, dry-run or supplier request.\n")
WORKSPACE = ("Read the exact Workspace and current version; confirm its ID and actual target company separately "
             "from the administration grant context.\n")
UNVERIFIED = ("The finite DNS approval receipt was not verified. Preserve the original operation and task; "
              "inspect them before another change.\n")
ADMIN = ("The original administration result was not confirmed. Preserve its operation and request intent; "
         "do not replace an uncertain change.\n")

BASE = "/api/v1/accounts/42/workspaces/12/domains/34/dns-service-agreements"
HUB = "/api/v1/accounts/42/admin/workspace/dns-hub-agreements"
COMPANY_ROUTE = "/accounts/{account}/workspaces/{workspace}/domains/{domain}/dns-service-agreements"
HUB_ROUTE = "/accounts/{account}/admin/workspace/dns-hub-agreements"
INTENT = "5b2e0c1a-7d3f-4e8a-9b6c-0f1e2d3c4b5a"
AGREEMENT = "9c4d2e1f-0a3b-4c5d-8e6f-7a8b9c0d1e2f"
OPERATION = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"
D1, D2, D3 = "1a" * 32, "2b" * 32, "3c" * 32


def at(seconds):
    """An RFC 3339 UTC time this many seconds from now, whole seconds."""
    t = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(seconds=seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def approve_doc(**changes):
    doc = {"intent_id": INTENT, "expires_at": at(86400), "workspace_version": D1, "domain_version": D2,
           "confirm_dns_only": True}
    doc.update(changes)
    return doc


def hub_doc(**changes):
    doc = {"intent_id": INTENT, "expires_at": at(86400), "target_account_id": 77, "zone_id": 9, "zone_version": D3,
           "version": AGREEMENT_VERSION, "confirm_dns_only": True}
    doc.update(changes)
    return {k: v for k, v in doc.items() if v is not ...}


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


@pytest.fixture
def run(orv, tmp_path):
    """orvanta --account 42 -o json; a document given as `doc` goes to an
    owner-only file named by --input."""
    def call(*args, doc=None, **kw):
        extra = []
        if doc is not None:
            path = tmp_path / "input.json"
            path.write_text(json.dumps(doc))
            path.chmod(0o600)
            extra = ["--input", str(path)]
        return orv("--account", "42", "-o", "json", *args, *extra, **kw)
    return call


def sent(body, key=True, dry_run=False):
    def check(req):
        assert req.headers.get("authorization") == "Bearer tok"
        assert "if-match" not in req.headers, req.headers.get("if-match")
        assert ("idempotency-key" in req.headers) == key, req.headers.get("idempotency-key")
        assert req.headers.get("x-orvanta-dry-run") == ("true" if dry_run else None)
        assert (req.json() if req.body else None) == body, req.body
    return check


# --- refused before any request ------------------------------------------------

@pytest.mark.parametrize("args,doc,err", [
    (["workspace", "dns-agreements", "list", "012", "34"], None, WORKSPACE),
    (["workspace", "dns-agreements", "list", "12", "34", "--dry-run"], None, INVALID),
    (["workspace", "dns-agreements", "list", "12", "34", "56", "78"], None, INVALID),
    (["workspace", "dns-agreements", "list", "12", "34", "--all"], None, INVALID),
    (["workspace", "dns-agreements", "approve", "12", "34", "--yes", "--wait"], approve_doc(), INVALID),
    (["workspace", "dns-agreements", "approve", "12", "34", "--yes"], approve_doc(expires_at=at(0)), INVALID),
    (["workspace", "dns-agreements", "approve", "12", "34", "--yes"], approve_doc(expires_at=at(367 * 86400)),
     INVALID),
    (["workspace", "dns-agreements", "approve", "12", "34", "--yes"], approve_doc(dry_run=True), INVALID),
    (["workspace", "dns-agreements", "approve", "12", "34", "--yes"], approve_doc(zone_version=D3.upper()),
     INVALID),
    (["workspace", "dns-agreements", "approve", "12", "34", "--yes"], {}, INVALID),
    (["workspace", "dns-agreements", "revoke", "12", "34", AGREEMENT, "--yes"],
     {"version": D1, "confirm_dns_only": True, "intent_id": None}, INVALID),
    (["workspace", "dns-agreements", "renew", "12", "34", "not-a-uuid", "--yes"],
     {"version": D1, "intent_id": INTENT, "expires_at": at(60), "confirm_dns_only": True}, INVALID),
    (["workspace", "dns-agreements", "repair-receipt", "12", "34", AGREEMENT, "--idempotency-key", "k" * 20],
     {"version": D1, "confirm_no_supplier_request": True}, INVALID),
    (["workspace", "dns-agreements", "repair-receipt", "12", "34", AGREEMENT],
     {"version": D1, "confirm_no_supplier_request": False}, INVALID),
    (["admin", "workspace", "dns-hub-agreements", "renew", AGREEMENT, "--yes"], hub_doc(version=...), INVALID),
    (["admin", "workspace", "dns-hub-agreements", "approve", "--yes"], hub_doc(zone_id="9"), INVALID),
])
def test_input_is_refused_before_any_request(run, portal, cli, args, doc, err):
    r = run(*args, doc=doc)
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []
    assert intents(cli) == []


# --- lists ------------------------------------------------------------------------

def test_company_list_is_one_read_and_prints_the_verified_view(run, portal):
    row = dns_agreement(AGREEMENT, 42, workspace=12, domain=34, internal="not shown")
    tasks = [{"id": 5, "status": "pending", "agreement_id": AGREEMENT, "approval_required": False, "note": "x"},
             {"id": 6, "status": "held", "agreement_id": None, "approval_required": True}]
    portal.expect("GET", BASE, body=dns_agreements_list(42, 12, 34, [row], tasks), check=sent(None, key=False))
    r = run("workspace", "dns-agreements", "list", "12", "34")
    assert (r.code, r.err) == (0, ""), r
    shown_row = {k: v for k, v in row.items() if k != "internal"}
    assert json.loads(r.out) == {"data": {
        "workspace_id": 12, "domain_id": 34, "account_id": 42,
        "versions": {"workspace": D1, "domain": D2, "zone": None},
        "agreements": [shown_row],
        "tasks": [{k: v for k, v in tasks[0].items() if k != "note"}, tasks[1]]}}
    assert portal.requests() == [("GET", BASE)]


@pytest.mark.parametrize("answer", [
    {**dns_agreements_list(42, 12, 34), "operation": None},
    dns_agreements_list(42, "12", 34),
    dns_agreements_list(42, 12, 34, [dns_agreement(AGREEMENT, 42, workspace=12, domain=34)] * 2),
    dns_agreements_list(42, 12, 34, tasks=[{"id": 5, "status": "pending", "agreement_id": AGREEMENT,
                                            "approval_required": False}]),
    dns_agreements_list(42, 12, 34, [dns_agreement(AGREEMENT, 43, workspace=12, domain=34)]),
])
def test_company_list_answers_that_fail_verification_print_nothing(run, portal, answer):
    portal.expect("GET", BASE, body=answer)
    r = run("workspace", "dns-agreements", "list", "12", "34")
    assert (r.code, r.out, r.err) == (6, "", UNVERIFIED)


def test_hub_list_checks_every_row_against_its_zone_and_company(run, portal):
    row = dns_agreement(AGREEMENT, 77, zone=9, hub=True)
    portal.expect("GET", HUB, body=hub_agreements_list(77, 9, "example.com", [row]))
    r = run("admin", "workspace", "dns-hub-agreements", "list")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"target_account_id": 77, "zone_id": 9, "domain": "example.com",
                                          "zone_version": D3, "agreements": [row]}}

    portal.expect("GET", HUB, body=hub_agreements_list(77, 9, "example.com", [dict(row, zone_id=None)]))
    r = run("admin", "workspace", "dns-hub-agreements", "list")
    assert (r.code, r.out, r.err) == (6, "", UNVERIFIED)


# --- changes ------------------------------------------------------------------------

def approved(doc, **changes):
    data = dns_agreement(doc["intent_id"], 42, workspace=12, domain=34, expires_at=doc["expires_at"],
                         task_ids=[5], delivery_status="queued")
    data.update(changes)
    return data


def test_approve_sends_the_document_exactly_and_prints_the_verified_receipt(run, portal, cli):
    doc = approve_doc()
    portal.allow(42, "POST", COMPANY_ROUTE)
    portal.capabilities(42)
    portal.me()
    answer = agreement_receipt(approved(doc), 42, "workspace.dns-agreements.create", operation=OPERATION)
    portal.mutation("POST", BASE, body=answer, check=sent(doc))
    r = run("workspace", "dns-agreements", "approve", "12", "34", "--yes", doc=doc)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {
        "data": approved(doc),
        "operation": {"id": OPERATION, "account_id": 42, "action": "workspace.dns-agreements.create",
                      "status": "queued"}}
    assert intents(cli) == []


@pytest.mark.parametrize("change,code,err", [
    (dict(action="workspace.dns-agreements.approve"), 4, ADMIN),
    (dict(request_status=None), 6, UNVERIFIED),
    (dict(data=dict(task_ids=[5, 6])), 6, UNVERIFIED),
    (dict(data=dict(expires_at=at(86401))), 6, UNVERIFIED),
])
def test_an_unverified_approval_keeps_its_intent(run, portal, cli, change, code, err):
    doc = approve_doc()
    portal.allow(42, "POST", COMPANY_ROUTE)
    portal.capabilities(42)
    portal.me()
    change = dict(change)
    answer = agreement_receipt(approved(doc, **change.pop("data", {})), 42, "workspace.dns-agreements.create")
    answer["operation"].update(change)
    answer["operation"] = {k: v for k, v in answer["operation"].items() if v is not None}
    portal.mutation("POST", BASE, body=answer)
    r = run("workspace", "dns-agreements", "approve", "12", "34", "--yes", doc=doc)
    assert (r.code, r.out, r.err) == (code, "", err)
    assert len(intents(cli)) == 1


def test_approve_preview_is_checked_as_a_preview(run, portal, cli):
    doc = approve_doc()
    portal.allow(42, "POST", COMPANY_ROUTE)
    portal.capabilities(42)
    preview = {"data": {"dry_run": True, "account_id": 42, "action": "workspace.dns-agreements.create",
                        "request": "not shown"}}
    portal.expect("POST", BASE, body=preview, check=sent(dict(doc, dry_run=True), key=False, dry_run=True))
    r = run("workspace", "dns-agreements", "approve", "12", "34", "--dry-run", doc=doc)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"account_id": 42, "action": "workspace.dns-agreements.create",
                                          "dry_run": True}}
    assert intents(cli) == []


def test_renew_keeps_the_typed_uuid_and_accepts_the_same_instant_in_another_offset(run, portal):
    upper = AGREEMENT.upper()
    path = f"{BASE}/{upper}/renew"
    expiry = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(days=2)
    doc = {"version": AGREEMENT_VERSION, "intent_id": INTENT, "expires_at": expiry.strftime("%Y-%m-%dT%H:%M:%SZ"),
           "original_task_id": None, "confirm_dns_only": True}
    echoed = (expiry + datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%S+01:00")
    data = {"id": upper, "state": "renewed", "dns_only": True, "renewal_id": INTENT, "expires_at": echoed,
            "resumed_original_task_id": None, "extra": 1}
    portal.allow(42, "POST", COMPANY_ROUTE + "/{agreement}/renew")
    portal.capabilities(42)
    portal.me()
    portal.mutation("POST", path, body=agreement_receipt(data, 42, "workspace.dns-agreements.renew",
                                                         operation=OPERATION), check=sent(doc))
    r = run("workspace", "dns-agreements", "renew", "12", "34", upper, "--yes", doc=doc)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"] == {k: v for k, v in data.items() if k != "extra"}


def test_hub_revoke_checks_the_echoed_target_and_zone(run, portal):
    path = f"{HUB}/{AGREEMENT}/revoke"
    doc = hub_doc(intent_id=..., expires_at=...)
    data = {"id": AGREEMENT, "kind": "hub", "account_id": 77, "zone_id": 9, "dns_only": True, "state": "revoked",
            "expires_at": "2027-01-02T03:04:05Z", "renewal_id": None}
    portal.allow(42, "POST", HUB_ROUTE + "/{agreement}/revoke")
    portal.capabilities(42, times=2)
    portal.me(times=2)
    portal.mutation("POST", path, body=agreement_receipt(data, 42, "workspace.dns-hub-agreements.revoke",
                                                         operation=OPERATION), check=sent(doc))
    r = run("admin", "workspace", "dns-hub-agreements", "revoke", AGREEMENT, "--yes", doc=doc)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"] == data

    # The same revocation answered for zone 9.0 is another zone.
    portal.mutation("POST", path, body=agreement_receipt(dict(data, zone_id=9.0), 42,
                                                         "workspace.dns-hub-agreements.revoke"))
    r = run("admin", "workspace", "dns-hub-agreements", "revoke", AGREEMENT, "--yes", "--idempotency-key",
            "hub-revoke-key-0002", doc=doc)
    assert (r.code, r.out, r.err) == (6, "", UNVERIFIED)


def test_repair_receipt_is_one_plain_call(run, portal, cli):
    path = f"{BASE}/{AGREEMENT}/repair-receipt"
    doc = {"version": D1, "confirm_no_supplier_request": True}
    answer = {"data": {"id": AGREEMENT, "operation_receipt_verified": True, "supplier_requests": 0, "x": 1}}
    portal.expect("POST", path, body=answer, check=sent(doc, key=False))
    r = run("workspace", "dns-agreements", "repair-receipt", "12", "34", AGREEMENT, doc=doc)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"id": AGREEMENT, "operation_receipt_verified": True,
                                          "supplier_requests": 0}}
    assert portal.requests() == [("POST", path)]
    assert intents(cli) == []

    portal.expect("POST", path, body={"data": dict(answer["data"], supplier_requests=1)})
    r = run("workspace", "dns-agreements", "repair-receipt", "12", "34", AGREEMENT, doc=doc)
    assert (r.code, r.out, r.err) == (6, "", UNVERIFIED)
