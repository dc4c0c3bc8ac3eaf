"""The renewal forecast against the fake portal: the bounded query, pages
followed with --all, and pages or rows that are refused as a whole."""
import json

import pytest

REFUSED = ("Use a bounded renewal horizon and the original company/view cursor. The server must confirm catalogue "
           "estimates, never invoice or payment data.\n")
FORECAST = "/api/v1/accounts/42/billing/renewal-forecast"


def row(resource_id="5", **changes):
    r = {"id": f"renewal:hosting_subscription:{resource_id}", "resource_type": "hosting_subscription",
         "resource_id": resource_id, "source": "service_period_forecast",
         "pricing_source": "current_catalog_estimate", "invoice_id": None, "payment_available": False,
         "binding_status": "company_verified", "account_id": 42, "account_name": None,
         "name": "web\x1b[31m one", "period_ends_on": "2024-01-31", "pricing_available": True,
         "estimated_price_excl": "10.00", "estimated_price_incl": "12.10", "period_months": 1, "currency": "EUR",
         "estimated_next_period_ends_on": "2024-02-29", "catalog_products_active": True, "internal": 1}
    r.update(changes)
    return r


def page(rows, next_cursor=None, limit=2, **meta):
    m = {"source": "service_period_forecast", "pricing": "current_catalog_estimate", "not_an_invoice": True,
         "limit": limit, "horizon_days": 31, "next_cursor": next_cursor}
    m.update(meta)
    return {"data": rows, "meta": m}


@pytest.fixture
def forecast(orv):
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", "billing", "renewal-forecast", "list", *args, **kw)
    return run


def test_all_pages_in_order(forecast, portal):
    portal.expect("GET", FORECAST + "?horizon_days=31&limit=2", body=page([row("5"), row("6")], "C"))
    portal.expect("GET", FORECAST + "?cursor=C&horizon_days=31&limit=2",
                  body=page([row("7", pricing_available=False, pricing_reason="catalog_configuration_unavailable")]))
    r = forecast("--limit", "2", "--all")
    assert r.code == 0, r
    out = json.loads(r.out)
    assert [x["resource_id"] for x in out["data"]] == ["5", "6", "7"]
    assert out["data"][0]["name"] == "web one"
    assert out["data"][0]["estimated_next_period_ends_on"] == "2024-02-29"
    assert "internal" not in out["data"][0]
    assert "estimated_price_excl" not in out["data"][2]
    assert out["meta"]["next_cursor"] is None


@pytest.mark.parametrize("args", [["--horizon-days", "367"], ["--horizon-days", "0"], ["--limit", "101"],
                                  ["--cursor", "a.b"]])
def test_input_is_refused_before_any_request(forecast, portal, args):
    r = forecast(*args)
    assert (r.code, r.out, r.err) == (2, "", REFUSED)
    assert portal.log == []


@pytest.mark.parametrize("answer", [
    page([row(payment_available=True)]),
    page([row(invoice_id=5)]),
    page([row(account_id=43)]),
    page([row(account_name="Other")]),
    page([row(estimated_price_incl="20.01")]),
    page([row(estimated_price_excl="010.00")]),
    page([row(estimated_next_period_ends_on="2024-03-01")]),
    page([row(resource_type="domain", id="renewal:domain:5", period_months=6,
              estimated_next_period_ends_on="2024-07-31")]),
    page([row(), row()], "C"),
    page([row()], "C"),
    page([row()], not_an_invoice=False),
    page([row()], horizon_days=30),
])
def test_an_unverified_page_prints_nothing(forecast, portal, answer):
    portal.expect("GET", FORECAST + "?horizon_days=31&limit=2", body=answer)
    r = forecast("--limit", "2")
    assert (r.code, r.out, r.err) == (2, "", REFUSED)


def test_administration_view_names_the_company(orv, portal):
    unresolved = row("8", binding_status="requires_reconciliation", account_id=None, pricing_available=False,
                     pricing_reason="company_binding_unresolved")
    portal.expect("GET", "/api/v1/accounts/42/admin/billing/renewal-forecast?horizon_days=366&limit=100",
                  body=page([row(account_id=77, account_name="Acme"), unresolved], limit=100, horizon_days=366))
    r = orv("--account", "42", "-o", "json", "admin", "billing", "renewal-forecast", "list", "--horizon-days", "366")
    assert r.code == 0, r
    assert [x["account_id"] for x in json.loads(r.out)["data"]] == [77, None]
