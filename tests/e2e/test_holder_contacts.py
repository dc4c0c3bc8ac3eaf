"""Registrar holder contacts against the fake portal: refusals before any
request, keyset pages, changes through the mutation pipeline with a quoted
If-Match, and recovery actions sent once without a request key."""
import json

import pytest

from portal import allow_holders, holder_contact
from test_dns import private_file

INVALID = ("Review the exact contact/company or original UUID, provide protected JSON and current ETags, and "
           "confirm the action. Recovery never creates a new write key or repeats a supplier mutation.\n")

ACCOUNT = "/api/v1/accounts/42"
HOLDERS = ACCOUNT + "/admin/holders"
V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
M = "0f8fad5b-d9cb-469f-a165-70867728950e"
OP = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"

CONTACT = {"initials": "J", "firstname": "Jan", "lastname": "Jansen", "gender": "m", "street": "Dorpsstraat",
           "number": "1", "zipcode": "1234 AB", "city": "Utrecht", "country": "NL", "email": "jan@example.nl",
           "tel1": "+31.301234567", "tel3": "+31.301234568"}


@pytest.fixture
def holders(orv):
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", "admin", "holder-contacts", *args, **kw)
    return run


def receipt(data):
    return {"data": data, "operation": {"id": OP, "status": "succeeded", "request_status": "succeeded",
                                        "account_id": 42, "action": "admin.holders.update"}}


@pytest.mark.parametrize("args", [
    ["create", "--input", "missing.json", "--confirm-company", "12"],
    ["update", "5", "--input", "missing.json", "--version", f'"{V}"'],
    ["reconcile", M, "--input", "missing.json", "--confirm-mutation", M, "--yes", "--dry-run"],
    ["get", "007"],
    ["list", "--all"],
    ["mutation", M.upper()],
])
def test_input_is_refused_before_any_request(holders, portal, args):
    r = holders(*args)
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []


@pytest.mark.parametrize("search,query", [
    ([], "limit=100&cursor=0&search="),
    (["--search", "a b/é&c=d", "--limit", "5"], "limit=5&cursor=0&search=a+b%2F%C3%A9%26c%3Dd"),
])
def test_list_sends_the_full_paging_query(holders, portal, search, query):
    portal.expect("GET", HOLDERS + "?" + query,
                  body={"data": [holder_contact(3, secret="x"), holder_contact(8)], "meta": {"next_cursor": None}})
    r = holders("list", *search)
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)
    assert [c["id"] for c in out["data"]] == ["3", "8"]
    assert "secret" not in out["data"][0] and out["meta"] == {"next_cursor": None}


def test_a_quoted_version_is_refused_after_the_document_is_read(holders, portal, tmp_path):
    path = private_file(tmp_path / "c.json", CONTACT)
    r = holders("update", "5", "--input", path, "--version", f'"{V}"', "--yes")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []


def test_get_of_another_contact_prints_nothing(holders, portal):
    portal.expect("GET", HOLDERS + "/7", body={"data": holder_contact(8)})
    r = holders("get", "7")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_update_goes_through_the_pipeline_with_a_quoted_version(holders, portal, cli, tmp_path):
    path = private_file(tmp_path / "c.json", CONTACT)
    allow_holders(portal, 42)
    portal.capabilities(42)
    portal.me()

    def check(req):
        assert req.headers.get("if-match") == f'"{V}"'
        assert "idempotency-key" in req.headers
        assert req.json() == CONTACT
    portal.mutation("PUT", HOLDERS + "/5", status=200, body=receipt(holder_contact(5)), check=check,
                    headers={"ETag": f'"{V}"'})
    r = holders("update", "5", "--version", V, "--input", path, "--yes")
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)
    assert out["data"]["id"] == "5"
    assert out["operation"] == {"id": OP, "status": "succeeded", "request_status": "succeeded"}
    assert out["meta"] == {"etag": V}
    assert list(cli.config_dir.glob("intent-*.json")) == []


def test_create_preview_needs_no_yes(holders, portal, tmp_path):
    doc = dict(CONTACT, target_account_id=12, confirm_target_account_id=12)
    path = private_file(tmp_path / "c.json", doc)
    allow_holders(portal, 42)
    portal.capabilities(42)
    preview = {"dry_run": True, "action": "admin.holders.create", "account_id": 42, "request": "not shown"}
    portal.mutation("POST", HOLDERS, preview=preview)
    r = holders("create", "--input", path, "--confirm-company", "12", "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"dry_run": True, "action": "admin.holders.create", "account_id": 42,
                                          "holder_id": None, "supplier_mutations": False}}


def test_delete_confirms_the_holder_in_its_body(holders, portal):
    allow_holders(portal, 42)
    portal.capabilities(42)
    portal.me()

    def check(req):
        assert req.headers.get("if-match") == f'"{V}"'
        assert req.json() == {"confirm_holder_id": 5}
    portal.mutation("DELETE", HOLDERS + "/5", status=200, body=receipt({"id": "5", "deleted": True}), check=check)
    r = holders("delete", "5", "--version", V, "--confirm-holder", "5", "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"] == {"id": "5", "deleted": True}


def test_reconcile_is_one_plain_post_without_a_key(holders, portal, cli, tmp_path):
    doc = {"version": V, "confirm_intent_id": M, "confirm_no_supplier_mutation": True, "confirm_holder_id": 5,
           "verified_provider_handle": "H5"}
    path = private_file(tmp_path / "r.json", doc)
    record = {"id": M, "operation_id": None, "account_id": 42, "action": "update", "holder_id": 5,
              "state": "completed", "provider_attempted": True, "provider_acknowledged": True,
              "completion_verified": True, "requires_reconciliation": False, "version": V, "extra": "not shown"}

    def check(req):
        assert "idempotency-key" not in req.headers
        assert req.headers.get("if-match") == f'"{V}"'
        assert req.json() == {k: v for k, v in doc.items() if k != "version"}
    portal.expect("POST", HOLDERS + f"/mutations/{M}/actions/reconcile", body={"data": record}, check=check)
    r = holders("reconcile", M, "--input", path, "--confirm-mutation", M, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {k: v for k, v in record.items() if k != "extra"}}
    assert portal.requests() == [("POST", HOLDERS + f"/mutations/{M}/actions/reconcile")]
    assert list(cli.config_dir.glob("intent-*.json")) == []


def test_domains_and_mutation_reads(holders, portal):
    portal.expect("GET", HOLDERS + "/7/domains?limit=2&cursor=10&search=",
                  body={"data": [{"id": 11, "domainname": "example.nl", "roles": ["owner", "admin"]},
                                 {"id": "14", "domainname": "example.org", "roles": ["tech"]}],
                        "meta": {"next_cursor": "14"}})
    r = holders("domains", "7", "--limit", "2", "--cursor", "10")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [{"id": "11", "domainname": "example.nl", "roles": ["owner", "admin"]},
                                          {"id": "14", "domainname": "example.org", "roles": ["tech"]}],
                                 "meta": {"next_cursor": "14"}}
    record = {"id": M, "operation_id": M, "account_id": 42, "action": "create", "holder_id": None,
              "state": "acknowledged", "provider_attempted": True, "provider_acknowledged": True,
              "completion_verified": False, "requires_reconciliation": True, "version": V}
    portal.expect("GET", HOLDERS + f"/mutations/{M}", body={"data": record}, headers={"ETag": f'"{V}"'})
    r = holders("mutation", M)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": record, "meta": {"etag": V}}


def test_create_and_an_unverified_abandon(holders, portal, tmp_path):
    doc = dict(CONTACT, target_account_id=12, confirm_target_account_id=12)
    path = private_file(tmp_path / "c.json", doc)
    allow_holders(portal, 42)
    portal.capabilities(42)
    portal.me()
    portal.mutation("POST", HOLDERS, status=201, body=receipt(holder_contact(31)))
    r = holders("create", "--input", path, "--confirm-company", "12", "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["id"] == "31"

    recovery = private_file(tmp_path / "r.json", {"version": V, "confirm_intent_id": M,
                                                  "confirm_no_supplier_mutation": True, "confirm_holder_id": None})
    portal.expect("POST", HOLDERS + f"/mutations/{M}/actions/abandon",
                  body={"data": {"id": M, "state": "abandoned", "holder_nickname": "secret-marker"}})
    r = holders("abandon", M, "--input", recovery, "--confirm-mutation", M, "--yes")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
