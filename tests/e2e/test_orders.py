"""Order quotes, purchases and invitation resends against the fake portal:
input refused before anything is sent, quotes created without a prompt and
bound to the input sent, commits that read and review the quote again, show
its cost before the confirmation and buy it with one protected POST, and
answers that fail verification."""
import json
import os
import pty
import subprocess

import pytest

from conftest import BIN
from portal import order_quote_read

USAGE = "Provide the exact quote, protected input and matching basket confirmation; no purchase was submitted.\n"
UNCONFIRMED = ("Purchase outcome was not confirmed. Preserve the original quote and HTTP request intent; inspect its "
               "original operation. Never create a replacement basket or commit individual child quotes to recover "
               "an uncertain purchase.\n")
EXPIRED = "The quote expired; inspect its original operation before creating another purchase.\n"
EXCLUDED = ("Exchange is excluded from this API and CLI release and will be rebuilt separately. No request was "
            "submitted.\n")

ACCOUNT = "/api/v1/accounts/42"
Q = "1b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"
B = "2c8f7b2d-4a3e-4d6c-8b9f-2e3d4c5b6a7f"
C1 = "3d9a8c3e-5b4f-4e7d-9ca0-3f4e5d6c7b80"
C2 = "4eab9d4f-6c50-4f8e-adb1-40a5f6e7d8c9"
OP = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"
TI = "5fbcae50-7d61-4a9f-becf-51b6a7f8e9da"

HOSTING_INPUT = {"product_id": 3, "server_id": 9, "domain": "example.com"}
PRICING = {"currency": "EUR", "unit_price_excl": "10.00", "first_period_price_excl": "12.5"}
WARNING = "Quote for account 42: initial cost and spending liability are separate; approve only this original quote."


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def private_file(path, document):
    path.write_text(json.dumps(document))
    os.chmod(path, 0o600)
    return str(path)


@pytest.fixture
def run(orv):
    def go(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return go


def quote(**members):
    data = {"id": Q, "account_id": 42, "kind": "hosting_subscription", "status": "quoted", "created_at": "x",
            "pricing": PRICING, "input": dict(HOSTING_INPUT, note="not shown")}
    data.update(members)
    return data


def basket(**members):
    items = [
        {"kind": "domain_register", "ref": "d", "id": C1, "input": {"product_id": 1, "holder_id": 2, "domain": "a.nl"},
         "pricing": {"currency": "EUR", "unit_price_excl": "10.00", "first_period_price_excl": "12.00"}},
        {"kind": "hosting_subscription", "id": C2,
         "input": {"product_id": 3, "server_id": 9, "domain_ref": "d", "domain": "a.nl"},
         "pricing": {"currency": "EUR", "unit_price_excl": "5", "first_period_price_excl": "5.00"}},
    ]
    data = {"id": B, "account_id": 42, "kind": "basket", "status": "quoted", "items": items,
            "approval_plan": {"mode": "invoice", "monthly": "monthly"},
            "pricing": {"currency": "EUR", "unit_price_excl": "15.00", "first_period_price_excl": "17.00",
                        "spending_liability_excl": "17.00", "item_count": 2}}
    data.update(members)
    return data


def operation(action, status="queued"):
    return {"id": OP, "account_id": 42, "action": action, "status": status}


def allow_and_gate(portal, template):
    portal.allow(42, "POST", template)
    portal.capabilities(42)
    portal.me()


# --- refusals before anything is sent ---------------------------------------------

def basket_items(n):
    return {"items": [{"kind": "spam_filter", "input": {"domain_id": i + 1, "domain": f"d{i}.nl"}} for i in range(n)]}


@pytest.mark.parametrize("args,document", [
    (["orders", "batch", "quote", "--from-file", "{f}"], basket_items(26)),
    (["orders", "batch", "quote", "--from-file", "{f}"],
     {"items": [{"kind": "spam_filter", "ref": "a", "input": {"domain_id": 1}},
                {"kind": "spam_filter", "ref": "a", "input": {"domain_id": 2}}]}),
    (["orders", "batch", "quote", "--from-file", "{f}"],
     {"items": [{"kind": "spam_filter", "ref": "s", "input": {"domain_id": 1}},
                {"kind": "hosting_subscription", "input": {"product_id": 3, "domain_ref": "s"}}]}),
    (["orders", "batch", "commit", B, "--yes"], None),
    (["orders", "batch", "commit", B, "--confirm-quote", B.upper(), "--yes"], None),
    (["team", "invitations", "resend", "07", "--yes"], None),
    (["orders", "quote", "--kind", "Hosting", "--from-file", "{f}"], HOSTING_INPUT),
    (["orders", "quote", "get", "not-a-uuid"], None),
])
def test_input_is_refused_before_any_request(run, portal, cli, tmp_path, args, document):
    f = private_file(tmp_path / "in.json", document) if document is not None else ""
    r = run(*[a.format(f=f) for a in args])
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert portal.log == []
    assert intents(cli) == []


def test_a_quote_input_that_is_not_an_object_is_refused_by_the_input_reader(run, portal, tmp_path):
    f = private_file(tmp_path / "in.json", [HOSTING_INPUT])
    r = run("orders", "quote", "--kind", "hosting_subscription", "--from-file", f)
    assert (r.code, r.out, r.err) == (2, "", "Input must be a JSON object.\n")
    assert portal.log == []


def test_an_exchange_mailbox_quote_is_excluded(run, portal, tmp_path):
    f = private_file(tmp_path / "in.json", HOSTING_INPUT)
    r = run("orders", "quote", "--kind", "exchange_mailbox", "--from-file", f)
    assert (r.code, r.out, r.err) == (4, "", EXCLUDED)
    assert portal.log == []


# --- quote creation -----------------------------------------------------------------

def test_a_quote_is_created_without_a_prompt_and_shows_only_the_identity(run, portal, cli, tmp_path):
    allow_and_gate(portal, "/accounts/{account}/order-quotes")

    def check(req):
        assert "idempotency-key" in req.headers
        assert req.json() == {"kind": "hosting_subscription", "input": dict(HOSTING_INPUT, note="n")}
    portal.mutation("POST", ACCOUNT + "/order-quotes", body={"data": quote(expires_at="2099-01-01T00:00:00Z")},
                    check=check)
    f = private_file(tmp_path / "q.json", dict(HOSTING_INPUT, note="n"))
    r = run("orders", "quote", "--kind", "hosting_subscription", "--from-file", f)
    assert (r.code, r.err) == (0, ""), r
    data = json.loads(r.out)["data"]
    assert data["input"] == HOSTING_INPUT
    assert data["pricing"] == PRICING
    assert portal.requests() == [("GET", ACCOUNT + "/capabilities"), ("GET", "/api/v1/me"),
                                 ("POST", ACCOUNT + "/order-quotes")]
    assert intents(cli) == []


def test_a_quote_echoing_another_domain_is_not_confirmed_and_keeps_the_intent(run, portal, cli, tmp_path):
    allow_and_gate(portal, "/accounts/{account}/order-quotes")
    echoed = quote(expires_at="2099-01-01T00:00:00Z", input=dict(HOSTING_INPUT, domain="example.org"))
    portal.mutation("POST", ACCOUNT + "/order-quotes", body={"data": echoed})
    f = private_file(tmp_path / "q.json", HOSTING_INPUT)
    r = run("orders", "quote", "--kind", "hosting_subscription", "--from-file", f)
    assert (r.code, r.out, r.err) == (4, "", UNCONFIRMED)
    assert len(intents(cli)) == 1


def test_a_quote_domain_matches_after_internationalised_name_processing(run, portal, tmp_path):
    allow_and_gate(portal, "/accounts/{account}/order-quotes")
    echoed = quote(expires_at="2099-01-01T00:00:00Z", input=dict(HOSTING_INPUT, domain="xn--bcher-kva.example"))
    portal.mutation("POST", ACCOUNT + "/order-quotes", body={"data": echoed})
    f = private_file(tmp_path / "q.json", dict(HOSTING_INPUT, domain=" B\u00fccher.Example"))
    r = run("orders", "quote", "--kind", "hosting_subscription", "--from-file", f)
    assert (r.code, r.err) == (0, ""), r


# --- reads ------------------------------------------------------------------------------

def test_an_unknown_quote_gives_the_purchase_sentence_without_the_problem(run, portal):
    portal.expect("GET", ACCOUNT + "/order-quotes/" + Q, status=404,
                  body={"type": "about:blank", "title": "Quote not found", "status": 404})
    r = run("orders", "quote", "get", Q)
    assert (r.code, r.out, r.err) == (5, "", UNCONFIRMED)


def test_a_basket_is_read_and_its_totals_checked(run, portal):
    order_quote_read(portal, ACCOUNT + "/order-batches/quotes/" + B, basket())
    r = run("orders", "batch", "get", B)
    assert (r.code, r.err) == (0, ""), r
    data = json.loads(r.out)["data"]
    assert [i["id"] for i in data["items"]] == [C1, C2]
    assert data["items"][1]["identity"] == {"product_id": 3, "server_id": 9, "domain_ref": "d", "domain": "a.nl"}


def test_a_basket_whose_totals_disagree_prints_nothing(run, portal):
    bad = basket(pricing=dict(basket()["pricing"], first_period_price_excl="15.00"))
    order_quote_read(portal, ACCOUNT + "/order-batches/quotes/" + B, bad)
    r = run("orders", "batch", "get", B)
    assert (r.code, r.out, r.err) == (4, "", UNCONFIRMED)


# --- commits --------------------------------------------------------------------------

RECEIPT = {"quote_id": Q, "subscription_id": 77, "order_id": 5, "task_ids": [1, 2], "status": "queued",
           "invoice_id": None, "checkout_url": "https://pay.example/c/1", "billing_mode": "invoice"}


def test_a_commit_reviews_the_quote_shows_its_cost_and_buys_it_once(run, portal, cli):
    order_quote_read(portal, ACCOUNT + "/order-quotes/" + Q, quote())
    allow_and_gate(portal, "/accounts/{account}/orders")

    def check(req):
        assert "idempotency-key" in req.headers
        assert req.json() == {"quote_id": Q}
    portal.mutation("POST", ACCOUNT + "/orders", body={"data": RECEIPT, "operation": operation("orders.commit")},
                    check=check)
    r = run("orders", "commit", Q, "--yes")
    assert r.code == 0, r
    assert portal.requests() == [("GET", ACCOUNT + "/order-quotes/" + Q), ("GET", ACCOUNT + "/capabilities"),
                                 ("GET", "/api/v1/me"), ("POST", ACCOUNT + "/orders")]
    warning, shown = r.err.split("\n", 1)
    assert warning == WARNING
    assert json.loads(shown)["data"]["input"] == HOSTING_INPUT
    out = json.loads(r.out)
    assert out["data"] == {"subscription_id": 77, "order_id": 5, "task_ids": [1, 2], "quote_id": Q,
                           "status": "queued", "invoice_id": None, "checkout_url": "https://pay.example/c/1",
                           "billing_mode": "invoice"}
    assert out["operation"] == operation("orders.commit")
    assert intents(cli) == []


@pytest.mark.parametrize("typed", ["42", "41"])
def test_an_interactive_commit_shows_the_cost_before_the_prompt(cli, portal, typed):
    order_quote_read(portal, ACCOUNT + "/order-quotes/" + Q, quote())
    portal.allow(42, "POST", "/accounts/{account}/orders")
    portal.capabilities(42)
    if typed == "42":
        portal.me()
        portal.mutation("POST", ACCOUNT + "/orders", body={"data": RECEIPT, "operation": operation("orders.commit")})
    master, slave = pty.openpty()
    proc = subprocess.Popen(
        [BIN,
         "--endpoint", portal.origin, "--account", "42", "-o", "json", "orders", "commit", Q],
        stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=cli.environment({"ORVANTA_ACCESS_TOKEN": "tok"}))
    os.close(slave)
    os.write(master, typed.encode() + b"\n")
    out, err = proc.communicate(timeout=60)
    os.close(master)
    err = err.decode()
    prompt = err.index("Type the company account ID to confirm:")
    assert 0 <= err.index(WARNING) < err.index('"input"') < prompt
    if typed == "42":
        assert proc.returncode == 0, err
        assert json.loads(out)["data"]["order_id"] == 5
    else:
        # A declined confirmation ends with the purchase sentence and its own code.
        assert (proc.returncode, out) == (2, b"")
        assert err.endswith(UNCONFIRMED)


def test_an_expired_quote_is_not_bought(run, portal):
    order_quote_read(portal, ACCOUNT + "/order-quotes/" + Q, quote(), expires_in=-1)
    r = run("orders", "commit", Q, "--yes")
    assert (r.code, r.out, r.err) == (6, "", EXPIRED)
    assert portal.requests() == [("GET", ACCOUNT + "/order-quotes/" + Q)]


def test_an_unknown_quote_is_not_bought(run, portal):
    portal.expect("GET", ACCOUNT + "/order-quotes/" + Q, status=404,
                  body={"type": "about:blank", "title": "Quote not found", "status": 404})
    r = run("orders", "commit", Q, "--yes")
    assert (r.code, r.out, r.err) == (5, "", UNCONFIRMED)


def test_a_receipt_for_another_quote_keeps_the_intent(run, portal, cli):
    order_quote_read(portal, ACCOUNT + "/order-quotes/" + Q, quote())
    allow_and_gate(portal, "/accounts/{account}/orders")
    portal.mutation("POST", ACCOUNT + "/orders",
                    body={"data": dict(RECEIPT, quote_id=Q.upper()), "operation": operation("orders.commit")})
    r = run("orders", "commit", Q, "--yes")
    assert (r.code, r.out) == (4, ""), r
    assert r.err.endswith(UNCONFIRMED)
    assert len(intents(cli)) == 1


def basket_receipt(item_tasks=([1], [2, 3]), **members):
    data = {"batch_quote_id": B, "billing_phase": "confirmed", "status": "awaiting_payment", "task_ids": [1, 2, 3],
            "task_intent_id": TI, "checkout_url": None,
            "items": [{"kind": "domain_register", "quote_id": C1, "domain_id": 11, "order_id": 1,
                       "task_ids": list(item_tasks[0])},
                      {"kind": "hosting_subscription", "quote_id": C2, "subscription_id": 12, "order_id": 2,
                       "domain_ref": "d", "task_ids": list(item_tasks[1])}]}
    data.update(members)
    return {"data": data, "operation": operation("orders.batches.commit")}


def test_a_basket_commit_prints_the_confirmed_billing_phase(run, portal, cli):
    order_quote_read(portal, ACCOUNT + "/order-batches/quotes/" + B, basket())
    allow_and_gate(portal, "/accounts/{account}/order-batches")
    portal.mutation("POST", ACCOUNT + "/order-batches", body=basket_receipt())
    r = run("orders", "batch", "commit", B, "--confirm-quote", B, "--yes")
    assert r.code == 0, r
    assert r.err.startswith("Company basket for account 42: initial cost")
    data = json.loads(r.out)["data"]
    assert (data["billing_phase"], data["task_ids"], data["task_intent_id"]) == ("confirmed", [1, 2, 3], TI)
    assert [i["quote_id"] for i in data["items"]] == [C1, C2]
    assert intents(cli) == []


@pytest.mark.parametrize("item_tasks", [([1], [2]), ([1, 2, 3, 4], [2])])
def test_a_basket_receipt_whose_item_tasks_do_not_cover_the_basket_is_refused(run, portal, cli, item_tasks):
    order_quote_read(portal, ACCOUNT + "/order-batches/quotes/" + B, basket())
    allow_and_gate(portal, "/accounts/{account}/order-batches")
    portal.mutation("POST", ACCOUNT + "/order-batches", body=basket_receipt(item_tasks))
    r = run("orders", "batch", "commit", B, "--confirm-quote", B, "--yes")
    assert (r.code, r.out) == (4, ""), r
    assert r.err.endswith(UNCONFIRMED)
    assert len(intents(cli)) == 1


def test_a_basket_held_for_reconciliation_keeps_the_intent(run, portal, cli):
    order_quote_read(portal, ACCOUNT + "/order-batches/quotes/" + B, basket())
    allow_and_gate(portal, "/accounts/{account}/order-batches")
    portal.mutation("POST", ACCOUNT + "/order-batches", status=502,
                    body={"type": "about:blank", "title": "Held", "status": 502,
                          "code": "batch_requires_reconciliation"})
    r = run("orders", "batch", "commit", B, "--confirm-quote", B, "--yes")
    assert (r.code, r.out) == (4, ""), r
    assert r.err.endswith(UNCONFIRMED)
    assert len(intents(cli)) == 1


# --- invitation resend ----------------------------------------------------------------

INVITATION = {"id": 7, "email": "a@example.com", "role": "member", "status": "pending",
              "expires_at": "2099-01-01T00:00:00Z", "require_2fa": None, "require_passkey": False,
              "permissions": [{"module": "dns", "level": "read", "extra": 1}], "internal": "x"}


@pytest.mark.parametrize("data,code", [
    (INVITATION, 0),
    (dict(INVITATION, id="7"), 4),
    (dict(INVITATION, permissions=[{"module": "dns", "level": "read"}, {"module": "dns", "level": "write"}]), 4),
])
def test_an_invitation_resend_prints_only_a_verified_receipt(run, portal, data, code):
    allow_and_gate(portal, "/accounts/{account}/team/invitations/{id}/resend")
    portal.mutation("POST", ACCOUNT + "/team/invitations/7/resend",
                    body={"data": data, "operation": operation("team.invitation.resend", "succeeded")})
    r = run("team", "invitations", "resend", "7", "--yes")
    assert r.code == code, r
    if code:
        assert (r.out, r.err) == ("", UNCONFIRMED)
    else:
        out = json.loads(r.out)
        assert out["data"]["permissions"] == [{"module": "dns", "level": "read"}]
        assert "internal" not in out["data"]


def test_a_commit_preview_reviews_the_planned_quote_again(run, portal, cli):
    reviewed = quote(expires_at="2099-01-01T00:00:00Z")
    order_quote_read(portal, ACCOUNT + "/order-quotes/" + Q, reviewed)
    portal.allow(42, "POST", "/accounts/{account}/orders")
    portal.capabilities(42)

    def check(req):
        assert "idempotency-key" not in req.headers
        assert req.headers.get("x-orvanta-dry-run") == "true"
        assert req.json() == {"quote_id": Q, "dry_run": True}
    portal.mutation("POST", ACCOUNT + "/orders", check=check,
                    preview={"dry_run": True, "account_id": 42, "action": "orders.commit", "plan": reviewed})
    r = run("orders", "commit", Q, "--dry-run")
    assert r.code == 0, r
    assert r.err.startswith(WARNING)
    data = json.loads(r.out)["data"]
    assert (data["dry_run"], data["action"], data["plan"]["id"]) == (True, "orders.commit", Q)
    assert intents(cli) == []


def test_a_basket_quote_is_bound_to_the_items_sent(run, portal, tmp_path):
    allow_and_gate(portal, "/accounts/{account}/order-batches/quotes")
    items = basket()["items"]
    sent = {"items": [{"kind": "domain_register", "ref": "d", "input": {"product_id": 1, "holder_id": 2, "domain": "a.nl"}},
                      {"kind": "hosting_subscription", "input": {"product_id": 3, "server_id": 9, "domain_ref": "d"}}]}

    def check(req):
        assert req.json() == sent
    portal.mutation("POST", ACCOUNT + "/order-batches/quotes", body={"data": basket(expires_at="2099-01-01T00:00:00Z")},
                    check=check)
    r = run("orders", "batch", "quote", "--from-file", private_file(tmp_path / "b.json", sent))
    assert (r.code, r.err) == (0, ""), r
    assert [i["kind"] for i in json.loads(r.out)["data"]["items"]] == [i["kind"] for i in items]


def test_a_basket_quote_in_another_order_is_not_confirmed(run, portal, cli, tmp_path):
    allow_and_gate(portal, "/accounts/{account}/order-batches/quotes")
    sent = {"items": [{"kind": "hosting_subscription", "input": {"product_id": 3, "server_id": 9, "domain_ref": "d"}},
                      {"kind": "domain_register", "ref": "d", "input": {"product_id": 1, "holder_id": 2, "domain": "a.nl"}}]}
    portal.mutation("POST", ACCOUNT + "/order-batches/quotes", body={"data": basket(expires_at="2099-01-01T00:00:00Z")})
    r = run("orders", "batch", "quote", "--from-file", private_file(tmp_path / "b.json", sent))
    assert (r.code, r.out, r.err) == (4, "", UNCONFIRMED)
    assert len(intents(cli)) == 1


def test_a_quote_preview_must_say_preview(run, portal, tmp_path):
    portal.allow(42, "POST", "/accounts/{account}/order-quotes")
    portal.capabilities(42)
    preview = {"account_id": 42, "kind": "hosting_subscription", "status": "preview", "dry_run": True,
               "pricing": PRICING, "input": HOSTING_INPUT}
    portal.mutation("POST", ACCOUNT + "/order-quotes", preview=preview)
    f = private_file(tmp_path / "q.json", HOSTING_INPUT)
    r = run("orders", "quote", "--kind", "hosting_subscription", "--from-file", f, "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["status"] == "preview"


def test_answers_with_a_repeated_member_are_refused(run, portal, cli):
    doubled = json.dumps({"data": quote(expires_at="2099-01-01T00:00:00Z")})[:-1] + ', "data": {}}'
    portal.expect("GET", ACCOUNT + "/order-quotes/" + Q, raw=doubled)
    r = run("orders", "quote", "get", Q)
    assert (r.code, r.out, r.err) == (1, "", UNCONFIRMED)

    order_quote_read(portal, ACCOUNT + "/order-quotes/" + Q, quote())
    allow_and_gate(portal, "/accounts/{account}/orders")
    receipt = json.dumps({"data": RECEIPT, "operation": operation("orders.commit")})[:-1] + ', "data": {}}'
    portal.mutation("POST", ACCOUNT + "/orders", raw=receipt)
    r = run("orders", "commit", Q, "--yes")
    assert (r.code, r.out) == (1, ""), r
    assert r.err.endswith(UNCONFIRMED)
    assert len(intents(cli)) == 1
