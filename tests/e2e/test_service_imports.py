"""Service imports against the fake portal: refusals before anything is sent
or created, the inspection that leaves a new private review file, its dry
run, and answers or connections that leave nothing behind."""
import json
import os
import re
import stat

import pytest

from portal import USER, import_inspection

USAGE = ("Keep the exact protected review, company, source, original UUID and key. No import is retried "
         "automatically; inspect the original receipt after uncertainty.\n")
PRIVATE = "Private storage must be the same owned regular file, without links or shared access.\n"
EXCLUDED = ("Exchange is excluded from this API and CLI release and will be rebuilt separately. "
            "No request was submitted.\n")
NOT_PERSONAL = "Import review requires a personal administrator connection.\n"

ACCOUNT = "/api/v1/accounts/42"
ME = "/api/v1/me"
V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
GUID = "123e4567-e89b-12d3-a456-426614174000"
SERVICE = "service:3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d"

HOSTING_SELECTION = {"server_id": 3, "account_id": 7, "product_id": 9, "domain": " EXAMPLE.com",
                     "coverage_until": "2030-01-01"}
HOSTING_NORMALISED = {"server_id": 3, "account_id": 7, "product_id": 9, "domain": "example.com",
                      "coverage_until": "2030-01-01", "owner_evidence": "verified_mapping",
                      "confirmed_provider_owner_id": None, "owner_review_note": None}
COUNTS = {"aliases": 0, "databases": 2, "mailboxes": 1, "subdomains": 1}
SPAM_SELECTION = {"account_id": 7, "domain": "Example.com.", "coverage_until": "2030-01-01",
                  "coverage_reference": " REF-1 "}
SPAM_NORMALISED = {"account_id": 7, "domain": "example.com", "coverage_until": "2030-01-01",
                   "coverage_reference": "REF-1"}


def hosting_data(**members):
    data = {"selection": HOSTING_NORMALISED, "snapshot_version": V, "supplier_changed": False, "dns_changed": False,
            "existing_billing_unchanged": True, "billing_review_state": "unresolved", "account_name": "Example BV",
            "provider_credentials_imported": False, "registration_linked": True,
            "subscription": {"id": 11, "owner_id": 12, "guid": GUID, "domain": "example.com", "status": 0,
                             "limits": {"disk": -1}, "overuse": None},
            "ownership_proof": {"verified": True, "kind": "current_server_customer_binding", "customer_id": 12},
            "server_hostname": "web1.example.net", "product_name": "Hosting S", "counts": COUNTS}
    data.update(members)
    return data


def spam_data(**members):
    data = {"input": SPAM_NORMALISED, "version": V, "supplier_changed": False, "dns_changed": False,
            "existing_billing_unchanged": True, "billing_review_state": "unresolved", "account_name": "Example BV",
            "provider_active": True, "provider_expiration_date": None,
            "configuration": {"domain": "example.com", "domain_id": 5, "manage_dns": False,
                              "products": {"incoming": True, "outgoing": False, "archiving": False},
                              "aliases": [], "destinations": [{"hostname": "mx.example.net", "port": 25}]}}
    data.update(members)
    return data


def private(path, content):
    path.write_text(content if isinstance(content, str) else json.dumps(content))
    path.chmod(0o600)
    return str(path)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture
def work(tmp_path):
    folder = tmp_path / "work"
    folder.mkdir(mode=0o700)
    return folder


@pytest.fixture
def imp(orv):
    """orvanta --account 42 admin ..."""
    def run(*args, **kw):
        return orv("--account", "42", "admin", *args, **kw)
    return run


def selection_check(expected):
    def check(req):
        assert "idempotency-key" not in req.headers, req.headers
        assert req.json() == {"selection": expected}, req.json()
    return check


# --- inspection ------------------------------------------------------------------

def test_inspection_saves_a_new_private_review(imp, portal, work):
    portal.me()
    import_inspection(portal, 42, "hosting", hosting_data(), check=selection_check(HOSTING_NORMALISED))
    review = work / "rev.json"
    r = imp("hosting", "imports", "inspect", "--from-file", private(work / "sel.json", HOSTING_SELECTION),
            "--file", str(review))
    assert r.code == 0, r
    assert portal.requests() == [("GET", ME), ("POST", ACCOUNT + "/admin/hosting/imports/inspect")]

    text = review.read_text()
    saved = json.loads(text)
    assert mode(review) == 0o600
    assert text == json.dumps(saved, indent=2, sort_keys=True) + "\n"
    assert len(saved) == 14
    assert saved["schema"] == "orvanta-hosting-import/v2"
    assert saved["context_account_id"] == "42" and saved["endpoint"] == portal.origin
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", saved["intent_id"])
    assert re.fullmatch(r"[0-9a-f]{48}", saved["idempotency_key"])
    assert saved["original_principal_id"] == USER
    assert saved["selection"] == HOSTING_NORMALISED and saved["counts"] == COUNTS
    assert saved["expires_at"] == saved["reviewed_at"] + 600

    out = json.loads(r.out)
    assert out == {"account_id": 7, "billing_review_state": "unresolved", "context_account_id": "42",
                   "expires_at": saved["expires_at"], "intent_id": saved["intent_id"], "saved_to": str(review)}
    summary = json.loads(r.err)
    assert summary["snapshot_version"] == V and summary["ownership_proven"] is True
    assert summary["access_state"] == "unavailable"


def test_dry_run_inspection_prints_the_summary_and_writes_nothing(imp, portal, work):
    portal.me()
    import_inspection(portal, 42, "spam", spam_data(), check=selection_check(SPAM_NORMALISED))
    before = sorted(os.listdir(work))
    r = imp("spam", "imports", "inspect", "--from-file", private(work / "spam.json", SPAM_SELECTION), "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)
    assert set(out) == {"data", "dry_run", "write_checks_performed"}
    assert out["dry_run"] is True and out["write_checks_performed"] is False
    assert out["data"]["review_version"] == V and out["data"]["domain"] == "example.com"
    assert sorted(os.listdir(work)) == sorted(before + ["spam.json"])


# --- refused before any request ----------------------------------------------------

@pytest.mark.parametrize("family,args,selection,err", [
    ("spam", ["inspect", "--file", "OUT"], dict(SPAM_SELECTION, account_id="7"), USAGE),
    ("hosting", ["inspect", "--file", "OUT"], dict(HOSTING_SELECTION, domain="example.com."), USAGE),
    ("hosting", ["inspect", "--file", "OUT"], dict(HOSTING_SELECTION, coverage_until="2100-01-02"), USAGE),
    ("hosting", ["inspect", "--file", "-"], HOSTING_SELECTION, USAGE),
    ("hosting", ["inspect", "--file", "TAKEN"], HOSTING_SELECTION, PRIVATE),
    ("hosting", ["billing", "confirm", "12", "--confirm-subscription", "012", "--version", V], None, USAGE),
    ("hosting", ["billing", "confirm", "12", "--confirm-subscription", "12", "--version", V.upper()], None, USAGE),
])
def test_input_is_refused_before_any_request(imp, portal, work, family, args, selection, err):
    taken = private(work / "taken.json", "{}")
    note = {"investigation_note": "checked twice", "acknowledge_external_billing_unchanged": True}
    source = private(work / "in.json", selection if selection is not None else note)
    names = {"OUT": str(work / "out.json"), "TAKEN": taken}
    before = sorted(os.listdir(work))
    r = imp(family, "imports", *[names.get(a, a) for a in args], "--from-file", source, "--yes")
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []
    assert sorted(os.listdir(work)) == before


def test_service_connection_cannot_inspect_and_leaves_no_file(imp, portal, work):
    portal.principal = SERVICE
    portal.me()
    review = work / "rev.json"
    r = imp("hosting", "imports", "inspect", "--from-file", private(work / "sel.json", HOSTING_SELECTION),
            "--file", str(review))
    assert (r.code, r.out, r.err) == (4, "", NOT_PERSONAL)
    assert portal.requests() == [("GET", ME)]
    assert not review.exists()


def test_an_answer_that_fails_verification_leaves_nothing(imp, portal, work):
    portal.me()
    import_inspection(portal, 42, "hosting", hosting_data(), expires_in=599)
    review = work / "rev.json"
    r = imp("hosting", "imports", "inspect", "--from-file", private(work / "sel.json", HOSTING_SELECTION),
            "--file", str(review))
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert not review.exists()


@pytest.mark.parametrize("args", [["inspect", "--from-file", "x", "--file", "y"], ["inventory", "3"]])
def test_exchange_commands_are_excluded(imp, portal, args):
    r = imp("exchange", "imports", *args)
    assert (r.code, r.out, r.err) == (4, "", EXCLUDED)
    assert portal.log == []
