"""Catalog products and the registrar portfolio against the fake portal:
keyset and offset pages, reads with their ETag, product writes and the
registry import, each answer checked before anything of it is printed."""
import json
import os

import pytest

from portal import CATALOG_VERSION as V, allow_catalog, catalog_product, portfolio_row

INVALID = ("Read the exact catalog or registrar identity and its current review versions. Confirm the selected "
           "product or target company; unverified results are not displayed.\n")
EXCLUDED = "Exchange is excluded from this API and CLI release and will be rebuilt separately. No request was submitted.\n"

ACCOUNT = "/api/v1/accounts/42"
CAPABILITIES = ACCOUNT + "/capabilities"
ME = "/api/v1/me"
PRODUCTS = ACCOUNT + "/admin/domains/products"
PORTFOLIO = ACCOUNT + "/admin/domains/registrar/portfolio"
IMPORT = ACCOUNT + "/admin/domains/registrar/import"


@pytest.fixture
def admin(orv):
    """orvanta with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return run


def private_file(path, document):
    path.write_text(json.dumps(document))
    os.chmod(path, 0o600)
    return str(path)


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def sent(body, if_match, dry_run=False):
    def check(req):
        assert req.headers.get("if-match") == if_match, req.headers.get("if-match")
        assert ("idempotency-key" in req.headers) != dry_run
        assert req.headers.get("x-orvanta-dry-run") == ("true" if dry_run else None)
        assert req.json() == body, req.body
    return check


# --- reads ----------------------------------------------------------------------

def test_list_sends_the_page_size_in_decimal(admin, portal):
    portal.expect("GET", PRODUCTS + "?limit=5", body={"data": [catalog_product(1)], "meta": {"next_cursor": None}})
    r = admin("admin", "domains", "products", "list", "--limit", "+5")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [catalog_product(1)], "meta": {"next_cursor": None}}


def test_list_all_rewrites_only_the_cursor(admin, portal):
    portal.expect("GET", PRODUCTS + "?limit=1&search=a+b",
                  body={"data": [catalog_product(3, internal="not shown")], "meta": {"next_cursor": "3"}})
    portal.expect("GET", PRODUCTS + "?cursor=3&limit=1&search=a+b",
                  body={"data": [catalog_product(8)], "meta": {"next_cursor": None}})
    r = admin("admin", "domains", "products", "list", "--limit", "1", "--search", "a b", "--all")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [catalog_product(3), catalog_product(8)], "meta": {"next_cursor": None}}


@pytest.mark.parametrize("cursor, page", [
    ([], {"data": [catalog_product(5), catalog_product(9), catalog_product(7)], "meta": {"next_cursor": None}}),
    (["--cursor", "9"], {"data": [catalog_product(9)], "meta": {"next_cursor": None}}),
    ([], {"data": [catalog_product(5), catalog_product(9), catalog_product(11)], "meta": {"next_cursor": "10"}}),
    ([], {"data": [catalog_product(5, sell_price="12.5")], "meta": {"next_cursor": None}}),
])
def test_a_page_that_fails_verification_prints_nothing(admin, portal, cursor, page):
    query = "?" + ("cursor=9&" if cursor else "") + "limit=3"
    portal.expect("GET", PRODUCTS + query, body=page)
    r = admin("admin", "domains", "products", "list", "--limit", "3", *cursor)
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_get_shows_the_etag_of_the_version(admin, portal):
    portal.expect("GET", PRODUCTS + "/12", body={"data": catalog_product(12)}, headers={"ETag": f'"{V}"'})
    r = admin("admin", "domains", "products", "get", "12")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": catalog_product(12), "meta": {"etag": f'"{V}"'}}


def test_registrar_pages_follow_the_offset(admin, portal):
    portal.expect("GET", PORTFOLIO + "?cursor=50&limit=2",
                  body={"data": [portfolio_row(8), portfolio_row(7)], "meta": {"limit": 2, "next_cursor": "52"}})
    portal.expect("GET", PORTFOLIO + "?cursor=52&limit=2",
                  body={"data": [portfolio_row(9)], "meta": {"limit": 2, "next_cursor": None}})
    r = admin("admin", "domains", "registrar", "list", "--limit", "2", "--cursor", "50", "--all")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [portfolio_row(8), portfolio_row(7), portfolio_row(9)],
                                 "meta": {"limit": 2, "next_cursor": None}}


# --- refusals before any request ---------------------------------------------------

@pytest.mark.parametrize("args", [
    ["registrar", "list", "--cursor", "1000001"],
    ["registrar", "get", "00012"],
    ["products", "list", "--limit", "0"],
    ["products", "list", "--search", "a<b"],
    ["products", "get", "+5"],
    ["products", "retire", "12", "--version", '"V"', "--confirm-product", "012", "--yes"],
    ["products", "update", "12", "--version", '""', "--set", "active=false", "--yes"],
    ["products", "create", "--set", "name=nl", "--set", "sell_price=12.345", "--yes"],
    ["registrar", "import", "--target-account", "42", "--confirm-target-account", "042", "--yes"],
])
def test_input_is_refused_before_any_request(admin, portal, cli, args):
    r = admin("admin", "domains", *args)
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []
    assert intents(cli) == []


@pytest.mark.parametrize("args", [["products", "list"], ["products", "create"]])
def test_exchange_products_are_excluded(admin, portal, args):
    r = admin("admin", "exchange", *args)
    assert (r.code, r.out, r.err) == (4, "", EXCLUDED)
    assert portal.log == []


# --- writes -------------------------------------------------------------------------

RETIRE = ["admin", "domains", "products", "retire", "12", "--version", '"V"', "--confirm-product", "12", "--yes"]


def test_retire_sends_the_version_as_typed(admin, portal, cli):
    allow_catalog(portal, 42)
    portal.capabilities(42)
    portal.me()
    receipt = dict(catalog_product(12, active=False), retired=True, existing_subscriptions_unchanged=True)
    portal.mutation("DELETE", PRODUCTS + "/12", status=200, body={"data": receipt},
                    check=sent({"confirm_product_id": 12}, '"V"'))
    r = admin(*RETIRE)
    assert (r.code, r.err) == (0, ""), r
    shown = json.loads(r.out)["data"]
    assert (shown["retired"], shown["active"], shown["existing_subscriptions_unchanged"]) == (True, False, True)
    assert portal.requests() == [("GET", CAPABILITIES), ("GET", ME), ("DELETE", PRODUCTS + "/12")]
    assert intents(cli) == []


def test_a_retire_receipt_of_an_active_product_prints_nothing(admin, portal, cli):
    allow_catalog(portal, 42)
    portal.capabilities(42)
    portal.me()
    receipt = dict(catalog_product(12), retired=True, existing_subscriptions_unchanged=True)
    portal.mutation("DELETE", PRODUCTS + "/12", status=200, body={"data": receipt})
    r = admin(*RETIRE)
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_update_receipt_must_show_the_normalised_request(admin, portal, tmp_path):
    allow_catalog(portal, 42)
    portal.capabilities(42)
    portal.me()
    document = {"name": " .Example ", "sell_price": 12.5}
    receipt = dict(catalog_product(12, name="example"), existing_subscriptions_unchanged=True)
    portal.mutation("PATCH", PRODUCTS + "/12", status=200, body={"data": receipt}, check=sent(document, V))
    r = admin("admin", "domains", "products", "update", "12", "--version", V, "--yes",
              "--from-file", private_file(tmp_path / "p.json", document))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": dict(catalog_product(12, name="example"),
                                              existing_subscriptions_unchanged=True)}


def test_update_preview_is_marked_and_reduced(admin, portal, cli):
    allow_catalog(portal, 42)
    portal.capabilities(42)
    preview = {"dry_run": True, "action": "admin.domains.products.update", "account_id": 42, "internal": 1,
               "plan": {"product_id": "12", "existing_subscriptions_unchanged": True, "diff": "not shown"}}
    portal.mutation("PATCH", PRODUCTS + "/12", preview=preview,
                    check=sent({"active": False, "dry_run": True}, V, dry_run=True))
    r = admin("admin", "domains", "products", "update", "12", "--version", V, "--set", "active=false", "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"account_id": 42, "action": "admin.domains.products.update",
                                          "dry_run": True,
                                          "plan": {"existing_subscriptions_unchanged": True, "product_id": 12}}}
    assert intents(cli) == []


IMPORT_DOC = {"domains": [{"provider_id": 7, "version": V}, {"provider_id": 8, "version": V,
                                                              "confirm_owner_account_id": 15}]}
IMPORT_ARGS = ["admin", "domains", "registrar", "import", "--target-account", "42", "--confirm-target-account", "42",
               "--yes"]


def import_element(provider, owner, action="imported"):
    return {"provider_id": provider, "action": action, "owner_account_id": owner, "local_id": provider + 100,
            "domain": f"d{provider}.nl", "owner_legacy_id": None}


def test_import_sends_the_reviewed_document_and_the_target(admin, portal, cli, tmp_path):
    allow_catalog(portal, 42)
    portal.capabilities(42)
    portal.me()
    domains = [import_element(7, 42), dict(import_element(8, 15, "linked"), note="not shown")]
    body = {"confirm_target_account_id": 42, "domains": IMPORT_DOC["domains"], "target_account_id": 42}
    portal.mutation("POST", IMPORT, status=200, check=sent(body, None),
                    body={"data": {"target_account_id": 42, "dry_run": False, "domains": domains}})
    r = admin(*IMPORT_ARGS, "--from-file", private_file(tmp_path / "imp.json", IMPORT_DOC))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"domains": [import_element(7, 42), import_element(8, 15, "linked")],
                                          "dry_run": False, "target_account_id": 42}}
    assert intents(cli) == []


def test_an_import_receipt_in_another_order_prints_nothing(admin, portal, tmp_path):
    allow_catalog(portal, 42)
    portal.capabilities(42)
    portal.me()
    domains = [import_element(8, 15, "linked"), import_element(7, 42)]
    portal.mutation("POST", IMPORT, status=200,
                    body={"data": {"target_account_id": 42, "dry_run": False, "domains": domains}})
    r = admin(*IMPORT_ARGS, "--from-file", private_file(tmp_path / "imp.json", IMPORT_DOC))
    assert (r.code, r.out, r.err) == (2, "", INVALID)
