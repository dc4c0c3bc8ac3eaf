"""Pricing policies against the fake portal: a read asked once, and an
update that names the exact version and which prices follow, verified
before anything of its answer is printed."""
import json

import pytest

from portal import CATALOG_VERSION as V, allow_catalog, pricing_policy

INVALID = ("Read the exact module pricing policy and version, then explicitly choose none, following or all. "
           "Unconfirmed results are not displayed.\n")
EXCLUDED = "Exchange is excluded from this API and CLI release and will be rebuilt separately. No request was submitted.\n"

ACCOUNT = "/api/v1/accounts/42"
CAPABILITIES = ACCOUNT + "/capabilities"
ME = "/api/v1/me"
HOSTING = ACCOUNT + "/admin/hosting/pricing-policy"
UPDATE = ["admin", "hosting", "pricing-policy", "update", "--version", f'"{V}"', "--set", "margin=20"]


@pytest.fixture
def admin(orv):
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return run


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def result(apply_to="following", counts=(6, 3, 1), **members):
    doc = pricing_policy("hosting", default_margin="20.0000")
    doc.update(reviewed_version=V, apply_to=apply_to, old_default_margin="15.0000",
               updated_products=counts[0], fixed_products_preserved=counts[1], manual_products_preserved=counts[2],
               existing_subscriptions_unchanged=True, reseller_prices_unchanged=True, provider_changed=False)
    doc.update(members)
    return doc


def test_get_is_one_read(admin, portal):
    def check(req):
        assert req.headers.get("authorization") == "Bearer tok"
        assert req.body == b""

    portal.expect("GET", ACCOUNT + "/admin/ssl/pricing-policy", body={"data": pricing_policy("ssl", extra="x")},
                  check=check)
    r = admin("admin", "ssl", "pricing-policy", "get")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": pricing_policy("ssl")}
    assert portal.requests() == [("GET", ACCOUNT + "/admin/ssl/pricing-policy")]


def test_a_policy_of_another_module_prints_nothing(admin, portal):
    portal.expect("GET", HOSTING, body={"data": pricing_policy("ssl")})
    r = admin("admin", "hosting", "pricing-policy", "get")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_update_sends_the_bare_version_and_prints_the_verified_result(admin, portal, cli):
    allow_catalog(portal, 42)
    portal.capabilities(42)
    portal.me()

    def check(req):
        assert req.headers.get("if-match") == V, req.headers.get("if-match")
        assert "idempotency-key" in req.headers
        assert req.json() == {"margin": 20, "apply_to": "following"}, req.body

    portal.mutation("PUT", HOSTING, status=200, body={"data": dict(result(), internal="x")}, check=check)
    r = admin(*UPDATE, "--set", "apply_to=following", "--yes")
    assert (r.code, r.err) == (0, ""), r
    shown = json.loads(r.out)["data"]
    assert len(shown) == 17
    assert shown["default_margin"] == "20.0000"
    assert shown == {k: v for k, v in result().items()}
    assert portal.requests() == [("GET", CAPABILITIES), ("GET", ME), ("PUT", HOSTING)]
    assert intents(cli) == []


@pytest.mark.parametrize("answer", [
    result(counts=(6, 3, 2)),
    result(provider_changed=True),
    result(apply_to="all"),
    result(default_margin="20.5000"),
])
def test_an_unverified_update_prints_nothing(admin, portal, cli, answer):
    allow_catalog(portal, 42)
    portal.capabilities(42)
    portal.me()
    portal.mutation("PUT", HOSTING, status=200, body={"data": answer})
    r = admin(*UPDATE, "--set", "apply_to=following", "--yes")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_update_preview(admin, portal, cli):
    allow_catalog(portal, 42)
    portal.capabilities(42)
    preview = {"dry_run": True, "action": "admin.hosting.pricing-policy.update", "account_id": 42,
               "plan": result("none", (0, 0, 0))}
    portal.mutation("PUT", HOSTING, preview=preview)
    r = admin(*UPDATE, "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"dry_run": True, "plan": result("none", (0, 0, 0))}}
    assert intents(cli) == []


@pytest.mark.parametrize("args", [
    [*UPDATE, "--set", "currency=EUR", "--yes"],
    [*UPDATE, "--set", "apply_to=following", "--set", "apply_to_all=true", "--yes"],
    [*UPDATE, "--set", "rounding=Cents", "--yes"],
    ["admin", "hosting", "pricing-policy", "update", "--version", V[1:], "--set", "margin=20", "--yes"],
    ["admin", "hosting", "pricing-policy", "update", "--version", V, "--set", "margin=20.", "--yes"],
])
def test_input_is_refused_before_any_request(admin, portal, cli, args):
    r = admin(*args)
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []
    assert intents(cli) == []


def test_exchange_pricing_is_excluded(admin, portal):
    r = admin("admin", "exchange", "pricing-policy", "get")
    assert (r.code, r.out, r.err) == (4, "", EXCLUDED)
    assert portal.log == []
