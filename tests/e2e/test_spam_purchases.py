"""Spam filter purchases and filter assignments against the fake portal:
input refused before anything is sent, one plain request per action with
its capability check, replies reduced to their fixed keys, and the
assignment commit through the mutation pipeline."""
import json

import pytest

USAGE = ("Inspect the original purchase, filter and company versions. Confirm the same UUID with --confirm-original, "
         "--input and --yes. No new key, dry-run, wait or retry is supported.\n")
NOT_VERIFIED = ("The original purchase response was not verified. Preserve its existing invoice and original UUID; no "
                "private response was displayed.\n")
NOT_ENABLED = ("This explicit original purchase action is not enabled; no checkout or supplier mutation was "
               "requested.\n")

ACCOUNT = "/api/v1/accounts/42"
U = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"
PURCHASE = ACCOUNT + "/spam/purchases/" + U
V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
V2 = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b"

REVIEW = {"domain": "example.com", "products": {"incoming": True, "outgoing": False, "archiving": True},
          "destinations": [{"hostname": "mx.example.com", "port": 25}, {"hostname": "2001:db8::1", "port": 2525},
                           {"hostname": "192.0.2.1", "port": 25}],
          "aliases": ["example.net"], "manage_dns": True, "unit_price_excl": "12.50", "tax_percent": "21",
          "period_months": 12}
DATA = {"id": U, "account_id": 42, "filter_id": 7, "order_id": 8, "task_id": 9, "version": V, "filter_version": V2,
        "company_version": V, "checkout_state": "confirmed", "invoice_id": 11, "supplier_state": "confirmed",
        "completion_verified": True, "requires_reconciliation": False, "native_approval_expires_at": None,
        "native_approval_expired": None}


def reply(**changes):
    """A reply with server members that are never shown."""
    review = dict(REVIEW, destinations=[dict(d, weight=5) for d in REVIEW["destinations"]], internal="x",
                  products=dict(REVIEW["products"], beta=True))
    d = dict(DATA, review=review, supplier_secret="s", customer_note="n")
    d.update(changes)
    return {"data": d, "meta": {"trace": "t"}}


EXPECTED = dict(DATA, abandoned=False, review=REVIEW)


def private_file(path, document, mode=0o600):
    path.write_text(json.dumps(document))
    path.chmod(mode)
    return str(path)


def action_input(key="confirm_renew_original", **changes):
    d = {"confirm_original_id": U, key: True, "confirm_filter_id": 7, "version": V, "filter_version": V2,
         "company_version": V}
    d.update(changes)
    return {k: v for k, v in d.items() if v is not None}


def plain(body):
    def check(req):
        assert "idempotency-key" not in req.headers
        assert "if-match" not in req.headers
        assert "x-orvanta-dry-run" not in req.headers
        assert req.json() == body, req.body
    return check


@pytest.fixture
def sp(orv):
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", "spam", "purchases", *args, **kw)
    return run


@pytest.fixture
def sa(orv):
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", "spam", "assignments", *args, **kw)
    return run


def test_spam_lists_the_grafted_groups_in_order(orv):
    r = orv("spam", "--help")
    assert r.code == 0
    lines = r.out.splitlines()
    positions = [next(i for i, l in enumerate(lines) if l.strip().startswith(w + " "))
                 for w in ("configuration-changes", "purchases", "assignments")]
    assert positions == sorted(positions)


# --- purchases --------------------------------------------------------------------

def test_get_prints_only_the_verified_keys(sp, portal):
    portal.expect("GET", PURCHASE, body=reply())
    r = sp("get", U)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": EXPECTED}


def test_get_sends_an_upper_case_uuid_as_typed(sp, portal):
    upper = U.upper()
    portal.expect("GET", ACCOUNT + "/spam/purchases/" + upper, body=reply(id=U))
    r = sp("get", upper)
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)


@pytest.mark.parametrize("changes", [
    {"completion_verified": True, "checkout_state": "attempted"},
    {"abandoned": True, "checkout_state": "abandoned", "completion_verified": False, "invoice_id": 11,
     "supplier_state": "not_prepared", "requires_reconciliation": False},
    {"requires_reconciliation": True},
    {"native_approval_expires_at": 5, "native_approval_expired": None},
    {"account_id": 43},
    {"version": V.upper()},
    {"review": dict(REVIEW, destinations=[{"hostname": "mx.example.com", "port": 65536}])},
    {"review": dict(REVIEW, destinations=[{"hostname": "mx.example.com", "port": 25}] * 21)},
    {"review": dict(REVIEW, aliases=["Example.net"])},
    {"review": dict(REVIEW, period_months=1201)},
    {"review": dict(REVIEW, unit_price_excl="1" * 25)},
    {"review": dict(REVIEW, tax_percent="1,5")},
    {"review": dict(REVIEW, domain="example.com.")},
])
def test_replies_that_fail_verification_print_nothing(sp, portal, changes):
    portal.expect("GET", PURCHASE, body=reply(**changes))
    r = sp("get", U)
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)


def test_a_reply_without_native_approval_fails(sp, portal):
    d = reply()
    del d["data"]["native_approval_expires_at"]
    portal.expect("GET", PURCHASE, body=d)
    r = sp("get", U)
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)


def test_an_abandoned_purchase_is_shown_abandoned(sp, portal):
    changes = {"abandoned": True, "checkout_state": "abandoned", "completion_verified": False, "invoice_id": None,
               "supplier_state": "not_prepared", "requires_reconciliation": False}
    portal.expect("GET", PURCHASE, body=reply(**changes))
    r = sp("get", U)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"] == dict(EXPECTED, **changes)


@pytest.mark.parametrize("args", [
    ["renew", U, "--input", "IN", "--confirm-original", U],
    ["renew", U, "--input", "IN", "--confirm-original", U.upper(), "--yes"],
    ["renew", U, "--confirm-original", U, "--yes"],
    ["get", U, "--dry-run"],
    ["get", U, "--idempotency-key", "k" * 20],
    ["get", U, "--wait"],
    ["get", U + "0"],
    ["get"],
])
def test_purchase_input_is_refused_before_any_request(sp, portal, tmp_path, args):
    path = private_file(tmp_path / "r.json", action_input())
    r = sp(*[path if a == "IN" else a for a in args])
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert portal.log == []


@pytest.mark.parametrize("doc", [
    action_input(extra=1),
    action_input(confirm_renew_original=False),
    action_input(confirm_filter_id="42"),
    action_input(confirm_filter_id=0),
    action_input(confirm_original_id=U.upper()),
    action_input("confirm_continue_original"),
    action_input(company_version=None),
])
def test_action_inputs_are_checked_before_any_request(sp, portal, tmp_path, doc):
    path = private_file(tmp_path / "r.json", doc)
    r = sp("renew", U, "--input", path, "--confirm-original", U, "--yes")
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert portal.log == []


def test_renew_needs_an_upper_case_post_capability(sp, portal, tmp_path):
    path = private_file(tmp_path / "r.json", action_input())
    portal.allow(42, "post", "/accounts/{account}/spam/purchases/{uuid}/actions/renew",
                 operation_id="spam.purchases.renew")
    portal.allow(42, "POST", "/accounts/{account}/spam/purchases/{uuid}/actions/renew",
                 operation_id="spam.purchases.continue")
    portal.allow(42, "POST", "/accounts/{account}/spam/purchases/{uuid}/actions/renew", enabled=False,
                 operation_id="spam.purchases.renew")
    portal.capabilities(42)
    r = sp("renew", U, "--input", path, "--confirm-original", U, "--yes")
    assert (r.code, r.out, r.err) == (4, "", NOT_ENABLED)
    assert portal.requests() == [("GET", ACCOUNT + "/capabilities")]


@pytest.mark.parametrize("verb,key", [
    ("renew", "confirm_renew_original"),
    ("continue", "confirm_continue_original"),
    ("abandon", "confirm_never_attempted_abandon"),
])
def test_an_enabled_action_is_one_plain_post(sp, portal, tmp_path, verb, key):
    doc = action_input(key)
    path = private_file(tmp_path / "r.json", doc)
    portal.allow(42, "POST", "/accounts/{account}/spam/purchases/{uuid}/actions/" + verb,
                 operation_id="spam.purchases." + verb)
    portal.capabilities(42)
    portal.expect("POST", PURCHASE + "/actions/" + verb, body=reply(), check=plain(doc))
    r = sp(verb, U, "--input", path, "--confirm-original", U, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": EXPECTED}
    assert portal.requests() == [("GET", ACCOUNT + "/capabilities"), ("POST", PURCHASE + "/actions/" + verb)]


def test_reconcile_reads_no_capability_and_checks_the_filter(sp, portal, tmp_path):
    doc = action_input("confirm_no_supplier_mutation", confirm_filter_id=8)
    path = private_file(tmp_path / "r.json", doc)
    portal.expect("POST", PURCHASE + "/actions/reconcile", body=reply(), check=plain(doc))
    r = sp("reconcile", U, "--input", path, "--confirm-original", U, "--yes")
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)
    assert portal.requests() == [("POST", PURCHASE + "/actions/reconcile")]


def test_a_refused_post_is_not_repeated(sp, portal, tmp_path):
    doc = action_input("confirm_no_supplier_mutation")
    path = private_file(tmp_path / "r.json", doc)
    portal.expect("POST", PURCHASE + "/actions/reconcile", status=503, body={"title": "busy"})
    r = sp("reconcile", U, "--input", path, "--confirm-original", U, "--yes")
    assert r.code == 1 and r.out == ""
    assert portal.requests() == [("POST", PURCHASE + "/actions/reconcile")]


# --- assignments ------------------------------------------------------------------

ASSIGN = {"filter_id": 7, "source_account_id": 42, "target_account_id": 43}
COMMIT = dict(ASSIGN, confirm_assignment=True, filter_version=V, source_version=V2, target_version=V)
ANSWER = dict(ASSIGN, filter_version=V, source_version=V2, target_version=V, supplier_changed=False,
              billing_changed=False, dns_changed=False, domain="example.com")


def test_review_is_one_plain_post_showing_ten_keys(sa, portal, tmp_path):
    path = private_file(tmp_path / "r3.json", ASSIGN)
    portal.expect("POST", ACCOUNT + "/admin/spam/assignments/review",
                  body={"data": dict(ANSWER, internal="x")}, check=plain(ASSIGN))
    r = sa("review", "--input", path)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": ANSWER}


@pytest.mark.parametrize("changes", [{"target_account_id": 44}, {"billing_changed": True},
                                     {"billing_changed": None}, {"domain": "example.com."}])
def test_review_answers_that_fail_verification(sa, portal, tmp_path, changes):
    path = private_file(tmp_path / "r3.json", ASSIGN)
    answer = {k: v for k, v in dict(ANSWER, **changes).items() if v is not None}
    portal.expect("POST", ACCOUNT + "/admin/spam/assignments/review", body={"data": answer})
    r = sa("review", "--input", path)
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)


@pytest.mark.parametrize("verb,doc", [
    ("review", dict(ASSIGN, confirm_assignment=True)),
    ("commit", {k: v for k, v in COMMIT.items() if k != "confirm_assignment"}),
    ("commit", dict(COMMIT, target_version=V[:63])),
    ("commit", dict(COMMIT, target_version=V.upper())),
])
def test_assignment_inputs_are_refused_before_any_request(sa, portal, tmp_path, verb, doc):
    path = private_file(tmp_path / "in.json", doc)
    r = sa(verb, "--input", path, "--yes")
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert portal.log == []


def test_commit_without_yes_is_refused_before_the_file_is_read(sa, portal, tmp_path):
    r = sa("commit", "--input", str(tmp_path / "missing.json"))
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert portal.log == []


def test_commit_without_input_is_refused_by_the_parser(sa, portal):
    r = sa("commit", "--yes")
    assert r.code == 2 and r.out == ""
    assert portal.log == []


def test_an_assignment_names_a_wrong_account_first(orv, portal):
    r = orv("--account", "acme", "spam", "assignments", "review", "--input", "x", "--dry-run")
    assert r.code == 2 and r.err.startswith("Read the exact Workspace")
    r = orv("--account", "acme", "spam", "purchases", "get", U, "--dry-run")
    assert (r.code, r.err) == (2, USAGE)
    assert portal.log == []


def test_commit_goes_through_the_mutation_pipeline(sa, portal, tmp_path, cli):
    path = private_file(tmp_path / "c7.json", COMMIT)
    portal.allow(42, "POST", "/accounts/{account}/admin/spam/assignments")
    portal.capabilities(42)
    portal.me()

    def keyed(req):
        assert req.headers.get("idempotency-key")
        assert req.json() == COMMIT
    portal.mutation("POST", ACCOUNT + "/admin/spam/assignments", body={"data": dict(ANSWER, extra=1)}, check=keyed)
    r = sa("commit", "--input", path, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": ANSWER}
    assert portal.requests() == [("GET", ACCOUNT + "/capabilities"), ("GET", "/api/v1/me"),
                                 ("POST", ACCOUNT + "/admin/spam/assignments")]
