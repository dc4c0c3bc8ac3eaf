"""Domain ownership transfer and WeFact migration against the fake portal:
input refused before anything is sent, signed plans verified before they are
shown, writes sent once through the pipeline with the reviewed values, and a
migration that is never sent when its re-read plan no longer matches."""
import json

import pytest

from portal import allow_ownership, ownership_outcome, ownership_plan, rfc3339_in

INVALID = ("Review the exact local domain, source/target companies, original UUID, full-period price and signed "
           "versions. Preserve the original operation after uncertainty; never create a replacement termination.\n")
UNCONFIRMED = ("The original migration outcome was not confirmed. Keep its UUID and request key; inspect "
               "migration-status before read-only reconciliation. No replacement termination may be submitted.\n")

ACCOUNT = "/api/v1/accounts/42"
DOMAIN = ACCOUNT + "/admin/domains/7"
DV = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
PV = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b"
I = "0f8fad5b-d9cb-469f-a165-70867728950e"
INTENT_LINE = (f"Original domain ownership intent {I}. Inspect migration-status and the original operation; "
               "reconciliation never repeats a termination. No automatic mutation retry was made.\n")


@pytest.fixture
def admin(orv):
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", "admin", "domains", "ownership", *args, **kw)
    return run


def write_args(verb, reviewed_at, *more):
    args = [verb, "7", "--target-account", "9", "--confirm-domain", "7", "--confirm-target-account", "9",
            "--intent-id", I, "--version", f'"{DV}"', "--period-price", "14.95"]
    if verb != "reconcile-wefact":
        args += ["--reviewed-at", reviewed_at, "--plan-version", PV]
    return args + list(more)


def plan(reviewed_at, wefact=False, **members):
    return ownership_plan(7, 42, 9, I, DV, members.pop("plan_version", PV), reviewed_at, wefact=wefact, **members)


def sent(body, dry_run=False):
    def check(req):
        assert req.headers.get("if-match") == DV, req.headers.get("if-match")
        assert ("idempotency-key" in req.headers) != dry_run
        expected = dict(body, dry_run=True) if dry_run else body
        assert req.json() == expected, req.body
    return check


def transfer_body(reviewed_at):
    return {"confirm_domain_id": 7, "confirm_target_account_id": 9, "intent_id": I, "period_price_excl": "14.95",
            "plan_version": PV, "reviewed_at": reviewed_at, "start_billing": False, "target_account_id": 9}


@pytest.mark.parametrize("more", [
    ["--confirm-domain", "07"],
    ["--period-price", "14.9"],
    ["--reviewed-at", "2026-01-02T04:04:05+01:00"],
    ["--paid-invoice-id", "12"],
    ["--version", DV.upper()],
])
def test_input_is_refused_before_any_request(admin, portal, more):
    args = write_args("migrate-wefact", "2026-01-02T03:04:05Z", "--zero-cost-contract", "--yes")
    if more[0] in args:
        args[args.index(more[0]) + 1] = more[1]
    else:
        args += more
    r = admin(*args)
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []


def test_plan_read_prints_the_verified_plan(admin, portal):
    at = rfc3339_in(-5)
    signed = plan(at, unlisted="never shown")
    portal.expect("GET", DOMAIN + "/ownership-plan?start_billing=0&target_account_id=9", body={"data": signed},
                  headers={"ETag": f'"{DV}"'})
    r = admin("plan", "7", "--target-account", "9")
    assert (r.code, r.err) == (0, ""), r
    shown = json.loads(r.out)["data"]
    assert "unlisted" not in shown and "wefact_agreement" not in shown
    assert (shown["plan_version"], shown["expires_at"], shown["start_billing"]) == (PV, signed["expires_at"], False)


def test_a_plan_that_expires_too_early_prints_nothing(admin, portal):
    at = rfc3339_in(-5)
    early = plan(at)
    early["expires_at"] = rfc3339_in(594)
    portal.expect("GET", DOMAIN + "/ownership-plan?start_billing=1&target_account_id=9", body={"data": early})
    r = admin("plan", "7", "--target-account", "9", "--start-billing")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


@pytest.mark.parametrize("more", [[], ["--recover"]])  # accepted on a transfer, with no effect
def test_transfer_posts_the_reviewed_body_once(admin, portal, cli, more):
    at = "2026-01-02T03:04:05Z"
    allow_ownership(portal, 42)
    portal.capabilities(42)
    portal.me()
    answer = ownership_outcome(7, 42, 9, "7c9e6679-7425-40de-944b-e07fc1f90ae7", DV,
                               "admin.domains.ownership.transfer", replayed=False, secret_note="x")
    portal.mutation("POST", DOMAIN + "/actions/transfer-company", status=200, body=answer,
                    check=sent(transfer_body(at)))
    r = admin(*write_args("transfer", at, "--yes", *more))
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)
    assert out["operation"] == {"id": answer["data"]["operation"]["id"], "account_id": 42,
                                "action": "admin.domains.ownership.transfer", "status": "succeeded"}
    assert "secret_note" not in out["data"] and out["data"]["version"] == DV
    assert [m for m, _ in portal.requests()] == ["GET", "GET", "POST"]
    assert list(cli.config_dir.glob("intent-*.json")) == []


def test_declined_transfer_still_names_its_intent(admin, portal):
    allow_ownership(portal, 42)
    portal.capabilities(42)
    r = admin(*write_args("transfer", "2026-01-02T03:04:05Z", "--no-input"))
    assert r.code == 2
    assert r.err == INTENT_LINE + "This action needs explicit --yes; server approval and policies still apply.\n"


def test_migration_rereads_the_plan_and_refuses_an_unconfirmed_outcome(admin, portal, cli):
    at = rfc3339_in(-60)
    reviewed = plan(at, wefact=True)
    query = "reviewed_at=" + at.replace(":", "%3A") + "&target_account_id=9"
    portal.expect("GET", DOMAIN + "/wefact-ownership-plan?" + query, body={"data": reviewed})
    allow_ownership(portal, 42)
    portal.capabilities(42)
    portal.me()
    body = {k: v for k, v in transfer_body(at).items() if k != "start_billing"}
    body.update(confirm_migrate_wefact_to_portal=True, paid_invoice_id=None)
    answer = ownership_outcome(7, 42, 9, I, DV, "admin.domains.ownership.wefact.migrate")
    del answer["data"]["original_wefact_terminated_on"]
    portal.mutation("POST", DOMAIN + "/actions/migrate-company-billing", status=200, body=answer, check=sent(body))
    r = admin(*write_args("migrate-wefact", at, "--zero-cost-contract", "--yes"))
    assert (r.code, r.out) == (4, ""), r
    review, rest = r.err.split("\n}\n", 1)
    assert json.loads(review + "}")["review"]["plan_version"] == PV
    assert rest == INTENT_LINE + UNCONFIRMED
    # The doubtful write keeps its key for an explicit retry.
    assert len(list(cli.config_dir.glob("intent-*.json"))) == 1


def test_migration_whose_plan_changed_sends_nothing(admin, portal):
    at = rfc3339_in(-60)
    query = "paid_invoice_id=12&reviewed_at=" + at.replace(":", "%3A") + "&target_account_id=9"
    changed = plan(at, wefact=True, plan_version="b" * 64, paid_invoice_id=12,
                   wefact_agreement={"invoice_id": 12, "price_excl": "14.95", "coverage_kind": "paid_invoice_period"})
    portal.expect("GET", DOMAIN + "/wefact-ownership-plan?" + query, body={"data": changed})
    r = admin(*write_args("migrate-wefact", at, "--paid-invoice-id", "12", "--yes"))
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.requests() == [("GET", DOMAIN + "/wefact-ownership-plan?" + query)]


def status_record(state="requires_reconciliation", reviewed_at="2026-01-02T03:04:05Z"):
    review = plan(reviewed_at, wefact=True)
    for key in ("expires_at", "wefact_agreement", "target_company_name", "source_company_name"):
        review.pop(key)
    done = state == "completed"
    return {"id": I, "domain_id": 7, "from_account_id": 5, "to_account_id": 9, "state": state,
            "billing_mode": "wefact_to_portal", "completion_verified": done, "requires_reconciliation": not done,
            "domain_version": DV, "review": review}


def test_migration_status_prints_the_verified_migration(admin, portal):
    portal.expect("GET", DOMAIN + "/ownership-migrations/" + I, body={"data": status_record("completed")})
    r = admin("migration-status", "7", "--intent-id", I.upper())
    assert (r.code, r.err) == (0, ""), r
    data = json.loads(r.out)["data"]
    assert (data["state"], data["review"]["intent_id"]) == ("completed", I)


def test_reconcile_reads_the_migration_then_posts_once(admin, portal):
    record = status_record()
    portal.expect("GET", DOMAIN + "/ownership-migrations/" + I, body={"data": record})
    allow_ownership(portal, 42)
    portal.capabilities(42)
    portal.me()
    answer = ownership_outcome(7, 42, 9, I, DV, "admin.domains.ownership.wefact.reconcile")
    portal.mutation("POST", DOMAIN + f"/ownership-migrations/{I}/actions/reconcile", status=200, body=answer,
                    check=sent({"confirm_domain_id": 7, "confirm_intent_id": I, "domain_version": DV}))
    r = admin(*write_args("reconcile-wefact", "", "--confirm-intent", I, "--yes"))
    assert r.code == 0, r
    assert json.loads(r.out)["operation"]["action"] == "admin.domains.ownership.wefact.reconcile"
    assert json.loads(r.err)["review"]["intent_id"] == I


def test_reconcile_of_another_version_sends_nothing(admin, portal):
    record = status_record()
    record["domain_version"] = "c" * 64
    portal.expect("GET", DOMAIN + "/ownership-migrations/" + I, body={"data": record})
    r = admin(*write_args("reconcile-wefact", "", "--confirm-intent", I, "--yes"))
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_transfer_preview_shows_the_expected_values(admin, portal, cli):
    at = "2026-01-02T03:04:05Z"
    allow_ownership(portal, 42)
    portal.capabilities(42)
    expected = {"domain_id": 7, "target_account_id": 9, "period_price_excl": "14.95",
                "original_invoices_preserved": True}
    preview = {"dry_run": True, "action": "admin.domains.ownership.transfer", "account_id": 42,
               "plan": dict(expected, source_account_id=5)}
    portal.mutation("POST", DOMAIN + "/actions/transfer-company", preview=preview,
                    check=sent(transfer_body(at), dry_run=True))
    r = admin(*write_args("transfer", at, "--dry-run"))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"dry_run": True, "action": "admin.domains.ownership.transfer",
                                          "plan": expected}}
    assert list(cli.config_dir.glob("intent-*.json")) == []


def test_recovery_of_a_completed_migration_prints_its_status_and_sends_nothing(admin, portal):
    at = "2026-01-02T03:04:05Z"
    portal.expect("GET", DOMAIN + "/ownership-migrations/" + I, body={"data": status_record("completed", at)},
                  times=2)
    r = admin(*write_args("migrate-wefact", at, "--zero-cost-contract", "--recover", "--confirm-intent", I, "--yes"))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["state"] == "completed"
    r = admin(*write_args("migrate-wefact", at, "--paid-invoice-id", "12", "--recover", "--confirm-intent", I,
                          "--yes"))
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_wefact_plan_read_with_a_paid_invoice(admin, portal):
    at = rfc3339_in(-5)
    signed = plan(at, wefact=True, paid_invoice_id=12,
                  wefact_agreement={"invoice_id": 12, "price_excl": "14.95", "coverage_kind": "paid_invoice_period"})
    portal.expect("GET", DOMAIN + "/wefact-ownership-plan?paid_invoice_id=12&target_account_id=9",
                  body={"data": signed})
    r = admin("plan-wefact", "7", "--target-account", "9", "--paid-invoice-id", "12")
    assert (r.code, r.err) == (0, ""), r
    shown = json.loads(r.out)["data"]
    assert (shown["paid_invoice_id"], shown["period"]["period_months"]) == (12, 12)
    assert "wefact_agreement" not in shown and "start_billing" not in shown
