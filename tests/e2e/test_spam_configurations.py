"""Spam filter configuration changes against the fake portal: input refused
before anything is sent, one plain request per command, the capability
check of a continuation, and answers verified and reduced before printing."""
import json

import pytest

USAGE = ("Read the original filtering change and current filter version, then confirm that same UUID with "
         "--confirm-change and --input. Recovery takes no new request key, dry-run or automatic retry.\n")
NOT_VERIFIED = ("The original filtering metadata was not verified. Preserve the same request and inspect its "
                "original receipt; no private response was displayed.\n")
REVIEW = ("The original filtering change still needs review. Inspect the same UUID; no replacement request or retry "
          "was created.\n")
NOT_ENABLED = "Original filtering continuation is not enabled; no supplier mutation was requested.\n"
WORKSPACE_ID = ("Read the exact Workspace and current version; confirm its ID and actual target company separately "
                "from the administration grant context.\n")

ACCOUNT = "/api/v1/accounts/42"
C = "5c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f"
CHANGES = ACCOUNT + "/spam/configuration-changes"
CHANGE = CHANGES + "/" + C
V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
V2 = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b"

DATA = {"id": C, "operation_id": C, "filter_id": 7, "action": "configure", "state": "completed", "version": V,
        "filter_version": V2, "supplier_state": "confirmed", "children": {"billing": {"state": "completed"}},
        "completion_verified": True, "business_completion_verified": True, "parent_receipt_verified": True,
        "quote_receipt_verified": None}


def answer(**changes):
    d = dict(DATA, children={"billing": {"state": "completed", "task": 3}}, internal="x")
    d.update(changes)
    return {"data": {k: v for k, v in d.items() if v != "DROP"}}


def private_file(path, document, mode=0o600):
    path.write_text(json.dumps(document))
    path.chmod(mode)
    return str(path)


def decision(key="confirm_no_supplier_mutation", **changes):
    d = {"confirm_change_id": C, key: True, "confirm_filter_id": 7, "version": V, "confirm_filter_version": V2}
    d.update(changes)
    return d


def locate(**request):
    original = {"method": "PUT", "path": ACCOUNT + "/spam/filters/7/configuration", "body": {}}
    original.update(request)
    return {"original_principal_id": "user:" + C, "original_key": "k" * 16, "original_request": original}


def plain(body):
    def check(req):
        assert "idempotency-key" not in req.headers
        assert req.json() == body, req.body
    return check


@pytest.fixture
def sc(orv):
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", "spam", "configuration-changes", *args, **kw)
    return run


def test_get_prints_only_the_verified_keys(sc, portal):
    portal.expect("GET", CHANGE, body=answer())
    r = sc("get", C)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": DATA}


def test_a_portal_change_is_shown_with_its_origin(sc, portal):
    portal.expect("GET", CHANGE, body=answer(origin="portal", operation_id=None))
    r = sc("get", C)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": dict(DATA, origin="portal", operation_id=None)}


def test_the_administrator_route_and_origin(sc, portal):
    portal.expect("GET", ACCOUNT + "/admin/spam/configuration-changes/" + C,
                  body=answer(origin="api-administrator", context_account_id=42, target_account_id=43))
    r = sc("get", C, "--administrator")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"] == dict(DATA, origin="api-administrator", context_account_id=42,
                                             target_account_id=43)


PRICE = {"currency": "EUR", "desired": {"Description": "Filter", "PriceExcl": "2.50", "Number": "1.00"},
         "periodic": "m", "periods": 12}


@pytest.mark.parametrize("changes", [
    {"id": C.upper(), "operation_id": C.upper()},
    {"state": "completed", "completion_verified": False},
    {"state": "prepared"},
    {"supplier_state": "acknowledged"},
    {"children": {f"dns:{i}": {"state": "completed"} for i in range(1, 204)}},
    {"children": {"dns:0": {"state": "completed"}}},
    {"children": {"mail": {"state": "completed"}}},
    {"recurring_price_review": dict(PRICE, desired=dict(PRICE["desired"], Number="0.00"))},
    {"recurring_price_review": dict(PRICE, periods=121)},
    {"recurring_price_review": dict(PRICE, periodic="w")},
    {"recurring_price_review": dict(PRICE, currency="USD")},
    {"recurring_price_review": dict(PRICE, total_excl="30.00")},
    {"termination_review": {"termination_date": "2027-01-31", "already_terminated": False}},
    {"quote_receipt_verified": "DROP"},
    {"origin": "api-administrator", "context_account_id": 42, "target_account_id": 43},
])
def test_answers_that_fail_verification_print_nothing(sc, portal, changes):
    portal.expect("GET", CHANGE, body=answer(**changes))
    r = sc("get", C)
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)


def test_reviews_and_children_within_bounds_are_shown(sc, portal):
    children = {f"dns:{i}": {"state": "completed"} for i in range(1, 202)}
    children["billing"] = {"state": "completed"}
    price = dict(PRICE, total_excl="30.00", effective_from="2028-02-29")
    portal.expect("GET", CHANGE, body=answer(action="restore-dns", supplier_state="acknowledged", children=children,
                                             recurring_price_review=price))
    r = sc("get", C)
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)["data"]
    assert len(out["children"]) == 202 and out["recurring_price_review"] == price


def test_reconcile_of_an_unfinished_change_needs_review(sc, portal, tmp_path):
    doc = decision()
    path = private_file(tmp_path / "d.json", doc)
    unfinished = answer(state="executing", completion_verified=False, supplier_state="dispatching",
                        children={"billing": {"state": "running"}})
    portal.expect("POST", CHANGE + "/actions/reconcile", body=unfinished, check=plain(doc))
    r = sc("reconcile", C, "--input", path, "--confirm-change", C, "--yes")
    assert (r.code, r.out, r.err) == (6, "", REVIEW)
    portal.expect("GET", CHANGE, body=unfinished)
    r = sc("get", C)
    assert r.code == 0 and json.loads(r.out)["data"]["state"] == "executing"


def test_reconcile_of_a_completed_change(sc, portal, tmp_path):
    doc = decision()
    path = private_file(tmp_path / "d.json", doc)
    portal.expect("POST", CHANGE + "/actions/reconcile", body=answer(), check=plain(doc))
    r = sc("reconcile", C, "--input", path, "--confirm-change", C, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": DATA}
    assert portal.requests() == [("POST", CHANGE + "/actions/reconcile")]


@pytest.mark.parametrize("entry", [
    {"method": "POST", "enabled": False},
    {"method": "post", "enabled": True},
])
def test_continue_needs_its_enabled_capability(sc, portal, tmp_path, entry):
    path = private_file(tmp_path / "d.json", decision("confirm_continue_original"))
    portal.allow(42, entry["method"], "/accounts/{account}/spam/configuration-changes/{uuid}/actions/continue",
                 enabled=entry["enabled"], operation_id="spam.configuration-changes.continue")
    portal.capabilities(42)
    r = sc("continue", C, "--input", path, "--confirm-change", C, "--yes")
    assert (r.code, r.out, r.err) == (4, "", NOT_ENABLED)
    assert portal.requests() == [("GET", ACCOUNT + "/capabilities")]


def test_continue_with_its_capability_is_one_plain_post(sc, portal, tmp_path):
    doc = decision("confirm_continue_original")
    path = private_file(tmp_path / "d.json", doc)
    portal.allow(42, "POST", "/accounts/{account}/spam/configuration-changes/{uuid}/actions/continue",
                 operation_id="spam.configuration-changes.continue")
    portal.capabilities(42)
    portal.expect("POST", CHANGE + "/actions/continue", body=answer(), check=plain(doc))
    r = sc("continue", C, "--input", path, "--confirm-change", C, "--yes")
    assert (r.code, r.err) == (0, ""), r


def test_locate_posts_the_original_request(sc, portal, tmp_path):
    doc = locate()
    path = private_file(tmp_path / "l.json", doc)
    portal.expect("POST", CHANGES + "/actions/locate", body=answer(), check=plain(doc))
    r = sc("locate", "--input", path)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": DATA}


def test_locate_refuses_a_portal_change(sc, portal, tmp_path):
    path = private_file(tmp_path / "l.json", locate())
    portal.expect("POST", CHANGES + "/actions/locate", body=answer(origin="portal", operation_id=None))
    r = sc("locate", "--input", path)
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)


@pytest.mark.parametrize("doc,err", [
    (dict(locate(), extra=1), USAGE),
    (locate(path="/api/v1/accounts/43/spam/filters/7/configuration"), USAGE),
    (locate(method="PATCH"), USAGE),
    (locate(method="post", path=ACCOUNT + "/orders"), USAGE),
    (dict(locate(), original_key="k" * 15), USAGE),
    (dict(locate(), original_key="k" * 129), USAGE),
    (dict(locate(), original_key="k" * 15 + "/"), USAGE),
    (locate(path=ACCOUNT + "/spam/filters/07/configuration"), WORKSPACE_ID),
])
def test_locate_inputs_are_refused_before_any_request(sc, portal, tmp_path, doc, err):
    path = private_file(tmp_path / "l.json", doc)
    r = sc("locate", "--input", path)
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []


@pytest.mark.parametrize("verb,doc,extra", [
    ("reconcile", decision(), []),
    ("reconcile", decision(), ["--yes", "--confirm-change", C.upper()]),
    ("continue", decision(), ["--yes", "--confirm-change", C]),
    ("reconcile", dict(decision(), extra=1), ["--yes", "--confirm-change", C]),
    ("reconcile", decision(version=V.upper()), ["--yes", "--confirm-change", C]),
    ("reconcile", decision(), ["--yes", "--confirm-change", C, "--dry-run"]),
])
def test_decisions_are_refused_before_any_request(sc, portal, tmp_path, verb, doc, extra):
    path = private_file(tmp_path / "d.json", doc)
    args = [verb, C, "--input", path] + (extra or ["--confirm-change", C])
    r = sc(*args)
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert portal.log == []
