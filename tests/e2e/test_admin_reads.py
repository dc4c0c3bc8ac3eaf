"""Administrative reads against the fake portal: every argument refused
before anything is sent, one GET per command, and only verified safe fields
printed."""
import json

import pytest

from portal import admin_page, legacy_payment, portal_log, problem

INVALID = ("Invalid administrative read selection or unverified safe response. No raw event, transaction or "
           "credential data was displayed.\n")

ACCOUNT = "/api/v1/accounts/42"
LOGS = ACCOUNT + "/admin/portal-logs"
PAYMENTS = ACCOUNT + "/admin/legacy-payments"
SETTINGS = ACCOUNT + "/admin/portal-settings"
V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"


@pytest.fixture
def admin(orv):
    """orvanta with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return run


def bearer(req):
    assert req.headers.get("authorization") == "Bearer tok"
    assert not req.body


@pytest.mark.parametrize("args", [
    ["admin", "portal-logs", "list", "--limit", "0"],
    ["admin", "portal-logs", "list", "--action", "logMsg95"],
    ["admin", "portal-logs", "list", "--from", "2026-02-30"],
    ["admin", "portal-logs", "list", "--from", "2026-02-02", "--until", "2026-02-01"],
    ["admin", "portal-logs", "get", "05"],
    ["admin", "legacy-payments", "list", "--processed", "y"],
    ["admin", "legacy-payments", "list", "--cursor", "012"],
    ["admin", "companies", "resources", "42", "logs", "--search", "x"],
    ["admin", "companies", "resources", "42", "Logs"],
])
def test_refused_before_any_request(admin, portal, args):
    r = admin(*args)
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []


def test_logs_list_prints_only_safe_fields(admin, portal):
    path = LOGS + "?company_id=12&from=2026-01-01&limit=50"
    portal.expect("GET", path, check=bearer,
                  body=admin_page([portal_log(9), portal_log(4, action=None)], 50, secret_note="x"))
    r = admin("admin", "portal-logs", "list", "--company", "12", "--from", "2026-01-01")
    assert (r.code, r.err) == (0, ""), r
    assert portal.requests() == [("GET", path)]
    out = json.loads(r.out)
    assert out["meta"] == {"limit": 50, "next_cursor": None, "scope": "global"}
    assert [sorted(row) for row in out["data"]] == [["action", "company_id", "created_at", "id",
                                                     "legacy_subject_id"]] * 2
    assert [row["id"] for row in out["data"]] == [9, 4] and out["data"][1]["action"] is None
    assert "192.0.2.7" not in r.out and "raw" not in r.out


def test_resources_search_is_echoed_in_meta(admin, portal):
    path = ACCOUNT + "/admin/companies/42/resources/domains?limit=10&search=mail+box"
    row = {"id": 3, "company_id": 42, "domainname": "example.com", "status": "active", "registrar": None,
           "expires_at": None, "dns_provider": "orvanta", "auth_code": "never shown"}
    portal.expect("GET", path, body=admin_page([row], 10, scope="company_resources", company_id=42, kind="domains",
                                               ownership="verified_bindings_only", filters={"search": "mail box"}))
    r = admin("admin", "companies", "resources", "42", "domains", "--search", "mail box", "--limit", "10")
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)
    assert out["meta"]["filters"] == {"search": "mail box"}
    assert out["meta"]["ownership"] == "verified_bindings_only"
    assert out["data"] == [{k: v for k, v in row.items() if k != "auth_code"}]


def test_holder_without_handle_is_refused(admin, portal):
    path = ACCOUNT + "/admin/companies/42/resources/holders?limit=25"
    row = {"id": 3, "company_id": 42, "company_name": "Acme", "firstname": "A", "lastname": "B", "email": "a@b"}
    portal.expect("GET", path, body=admin_page([row], 25, scope="company_resources", company_id=42, kind="holders",
                                               ownership="verified_bindings_only", filters={}))
    r = admin("admin", "companies", "resources", "42", "holders")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


@pytest.mark.parametrize("args,path,body", [
    (["--company", "12"], LOGS + "?company_id=12&limit=50", admin_page([portal_log(9, company_id=None)], 50)),
    ([], LOGS + "?limit=50", admin_page([portal_log(4), portal_log(9)], 50)),
    ([], LOGS + "?limit=50", admin_page([portal_log(9)], 50, next_cursor="9")),
    ([], LOGS + "?limit=50", admin_page([portal_log(9)], 49)),
    (["--until", "2026-01-01"], LOGS + "?limit=50&until=2026-01-01",
     admin_page([portal_log(9, created_at="2026-01-01T23:30:00-02:00")], 50)),
])
def test_log_pages_refused_as_a_whole(admin, portal, args, path, body):
    portal.expect("GET", path, body=body)
    r = admin("admin", "portal-logs", "list", *args)
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_payment_with_transactions_is_refused(admin, portal):
    portal.expect("GET", PAYMENTS + "?limit=50", body=admin_page([legacy_payment(5, transactions_available=True)], 50))
    r = admin("admin", "legacy-payments", "list")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert "NL00BANK" not in r.out + r.err


def test_one_payment(admin, portal):
    portal.expect("GET", PAYMENTS + "/5", body={"data": legacy_payment(5)})
    r = admin("admin", "legacy-payments", "get", "5")
    assert (r.code, r.err) == (0, ""), r
    expected = legacy_payment(5)
    del expected["account_number"]
    assert json.loads(r.out) == {"data": expected}


def test_settings_show_four_members(admin, portal):
    portal.expect("GET", SETTINGS, check=bearer, headers={"ETag": f'"{V}"'},
                  body={"data": {"app_name": "Portal", "contact_email": "ops@example.com", "scope": "global",
                                 "version": V, "smtp_credential": "x", "logo": "l.png"}})
    r = admin("admin", "portal-settings", "get")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"app_name": "Portal", "contact_email": "ops@example.com",
                                          "scope": "global", "version": V}}


@pytest.mark.parametrize("status,code", [(403, 4), (404, 5)])
def test_settings_problem_keeps_its_exit_code(admin, portal, status, code):
    portal.expect("GET", SETTINGS, **problem(status, "Not for you"))
    r = admin("admin", "portal-settings", "get")
    assert (r.code, r.out) == (code, "")
    assert r.err != INVALID and json.loads(r.err)["status"] == status


def test_resource_counts(admin, portal):
    portal.expect("GET", ACCOUNT + "/admin/companies/9/resource-counts",
                  body={"data": {"company_id": 9, "ownership": "verified_bindings_only",
                                 "counts": {"workspaces": 1, "domains": 0, "orders": 2, "holders": 3, "logs": 4}}})
    r = admin("admin", "companies", "resource-counts", "9")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["counts"] == {"workspaces": 1, "domains": 0, "orders": 2, "holders": 3,
                                                   "logs": 4}
