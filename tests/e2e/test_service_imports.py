"""Service imports against the fake portal: refusals before anything is sent
or created, the inspection that leaves a new private review file, its dry
run, and answers or connections that leave nothing behind."""
import hashlib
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


# --- commit, recovery and billing ---------------------------------------------------

DURABLE = ("The original import has a durable submission marker. Use explicit recovery with its original review; "
           "no supplier inspection or POST was submitted.\n")
CHANGED = "The reviewed source, ownership or entitlements changed; no import was submitted.\n"
LEGACY = ("Legacy reviews cannot acquire original connection provenance by adding a principal field; no POST was "
          "submitted.\n")
OTHER = ("The original review belongs to another personal connection. Inspect its original receipt; no import was "
         "submitted.\n")
NOTICE = ("Original import {}; request key {}. Preserve the protected review and marker. No automatic import retry "
          "was made.\n")
OPERATION = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"
RECEIPT = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
OTHER_USER = "user:9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"


def inspected(imp, portal, work, family, data, selection, name="rev.json"):
    """A review file left by a real inspection; the portal's log is emptied."""
    portal.me()
    import_inspection(portal, 42, family, data)
    review = work / name
    r = imp(family, "imports", "inspect", "--from-file", private(work / f"{name}.sel", selection),
            "--file", str(review))
    assert r.code == 0, r
    portal.log.clear()
    return review, json.loads(review.read_text())


def marker_of(cli, portal, family, saved):
    digest = hashlib.sha256(f"{portal.origin}\0" f"42\0{saved['intent_id']}".encode()).hexdigest()
    return cli.config_dir / f"{family}-import-{digest}.json"


def marker_bytes(saved):
    identity = saved["selection"]
    doc = {"context_account_id": saved["context_account_id"], "endpoint": saved["endpoint"],
           "idempotency_key": saved["idempotency_key"], "intent_id": saved["intent_id"],
           "original_principal_id": saved["original_principal_id"],
           "review_identity": {"review_schema": saved["schema"],
                               "review_version": saved.get("snapshot_version", saved.get("review_version")),
                               "source_server_id": identity.get("server_id"),
                               "target_account_id": identity.get("account_id")},
           "schema": "orvanta-service-import-attempt/v2"}
    return json.dumps(doc, separators=(",", ":"), sort_keys=True).encode()


def receipt_answer(family, saved, **data):
    body = {"account_id": 7, "intent_id": saved["intent_id"], "receipt_id": RECEIPT,
            "billing_review_state": "unresolved", "supplier_changed": False, "dns_changed": False,
            "existing_billing_unchanged": True}
    if family == "hosting":
        body.update(server_id=3, product_id=9, domain="example.com", coverage_until="2030-01-01",
                    provider_subscription_id=11, provider_subscription_guid=GUID, provider_owner_id=12,
                    channel="api", coverage_source="administrator_review", provider_credentials_imported=False,
                    ftp_password_available=False, applications_inspected=False, subscription_id=77,
                    registration_linked=True, aliases=[], databases=[{"id": 1}, {"id": 2}], mailboxes=[{"id": 3}],
                    subdomains=[{"id": 4}])
    else:
        body.update(domain="example.com", coverage_until="2030-01-01", status="Complete", filter_id=31)
    body.update(data)
    return {"data": body, "operation": {"id": OPERATION, "account_id": 42, "status": "succeeded",
                                         "action": f"admin.{family}.imports.commit"}}


def commit_args(path, *more):
    return ["commit", "--from-file", str(path), "--confirm-company", "7", "--acknowledge-unresolved-billing",
            "--yes", *more]


def test_hosting_commit_is_sent_once_and_recovered_only_by_reading(imp, portal, work, cli):
    review, saved = inspected(imp, portal, work, "hosting", hosting_data(), HOSTING_SELECTION)
    imports = ACCOUNT + "/admin/hosting/imports"
    portal.me()

    def reinspection(req):
        assert req.json() == {"reviewed_at": saved["reviewed_at"], "selection": HOSTING_NORMALISED}, req.json()
    import_inspection(portal, 42, "hosting", hosting_data(reviewed_at=saved["reviewed_at"]), check=reinspection)
    portal.allow(42, "POST", "/accounts/{account}/admin/hosting/imports")
    portal.capabilities(42)

    def sent(req):
        assert req.headers.get("idempotency-key") == saved["idempotency_key"], req.headers
        assert req.headers.get("if-match") == V, req.headers
        assert req.json() == {"acknowledge_unresolved_billing": True, "confirm_account_id": 7,
                              "intent_id": saved["intent_id"], "reviewed_at": saved["reviewed_at"],
                              "selection": HOSTING_NORMALISED, "snapshot_version": V}, req.json()
    portal.expect("POST", imports, body=receipt_answer("hosting", saved), check=sent)
    r = imp("hosting", "imports", *commit_args(review))
    assert r.code == 0, r
    assert portal.requests() == [("GET", ME), ("POST", imports + "/inspect"), ("GET", ACCOUNT + "/capabilities"),
                                 ("POST", imports)]
    out = json.loads(r.out)
    assert out["data"]["receipt_id"] == RECEIPT and out["data"]["subscription_id"] == 77
    marker = marker_of(cli, portal, "hosting", saved)
    assert marker.read_bytes() == marker_bytes(saved) and mode(marker) == 0o600

    portal.log.clear()
    r = imp("hosting", "imports", *commit_args(review))
    assert (r.code, r.out, r.err) == (4, "", DURABLE)
    assert portal.log == []

    stored = receipt_answer("hosting", saved)["data"]
    portal.expect("GET", f"{imports}/{saved['intent_id']}", body={"data": {"creation_confirmed": True,
                                                                           "result": stored}})
    r = imp("hosting", "imports", *commit_args(review, "--recover", "--confirm-intent", saved["intent_id"]))
    assert r.code == 0, r
    assert portal.requests() == [("GET", f"{imports}/{saved['intent_id']}")]
    out = json.loads(r.out)
    assert out["recovery"] is True and out["supplier_mutations"] is False
    assert out["data"]["receipt_id"] == RECEIPT


def test_spam_commit_after_a_lost_answer_is_only_replayed_by_recovery(imp, portal, work, cli):
    review, saved = inspected(imp, portal, work, "spam", spam_data(), SPAM_SELECTION)
    imports = ACCOUNT + "/admin/spam/imports"
    portal.me(times=2)
    import_inspection(portal, 42, "spam", spam_data(reviewed_at=saved["reviewed_at"]))
    portal.allow(42, "POST", "/accounts/{account}/admin/spam/imports")
    portal.capabilities(42, times=2)
    first = portal.expect("POST", imports, fault="drop")
    r = imp("spam", "imports", *commit_args(review))
    assert (r.code, r.out) == (1, ""), r
    assert NOTICE.format(saved["intent_id"], saved["idempotency_key"]) in r.err
    assert marker_of(cli, portal, "spam", saved).exists()

    seen = len(portal.log)
    r = imp("spam", "imports", *commit_args(review))
    assert (r.code, r.out, r.err) == (4, "", DURABLE)
    assert len(portal.log) == seen

    portal.expect("POST", imports, body=receipt_answer("spam", saved))
    r = imp("spam", "imports", *commit_args(review, "--recover", "--confirm-intent", saved["intent_id"]))
    assert r.code == 0, r
    assert [q for q in portal.requests()[seen:]] == [("GET", ME), ("GET", ACCOUNT + "/capabilities"),
                                                     ("POST", imports)]
    posts = [q for q in portal.log if (q.method, q.path) == ("POST", imports)]
    assert posts[0].body == posts[1].body and first.seen == 1
    assert {p.headers["idempotency-key"] for p in posts} == {saved["idempotency_key"]}
    assert json.loads(r.out)["data"]["filter_id"] == 31


def start(cli, portal, *args):
    """The import command running in the background, against the fake portal."""
    return cli.start("--endpoint", portal.origin, "--account", "42", "admin", *args,
                     env={"ORVANTA_ACCESS_TOKEN": "tok"})


def test_a_commit_killed_between_its_marker_and_its_send_is_sent_once_by_recovery(imp, portal, work, cli):
    review, saved = inspected(imp, portal, work, "spam", spam_data(), SPAM_SELECTION)
    imports = ACCOUNT + "/admin/spam/imports"
    portal.me(times=2)
    import_inspection(portal, 42, "spam", spam_data(reviewed_at=saved["reviewed_at"]))
    portal.allow(42, "POST", "/accounts/{account}/admin/spam/imports")
    portal.hold(portal.capabilities(42))  # the marker is written; the send waits for this answer
    proc = start(cli, portal, "spam", "imports", *commit_args(review))
    portal.wait_for("GET", ACCOUNT + "/capabilities")
    assert marker_of(cli, portal, "spam", saved).read_bytes() == marker_bytes(saved)
    proc.kill()
    proc.communicate(timeout=30)

    seen = len(portal.log)
    r = imp("spam", "imports", *commit_args(review))
    assert (r.code, r.out, r.err) == (4, "", DURABLE)
    assert len(portal.log) == seen

    portal.capabilities(42)
    portal.expect("POST", imports, body=receipt_answer("spam", saved))
    r = imp("spam", "imports", *commit_args(review, "--recover", "--confirm-intent", saved["intent_id"]))
    assert r.code == 0, r
    assert json.loads(r.out)["data"]["filter_id"] == 31
    posts = [q for q in portal.log if (q.method, q.path) == ("POST", imports)]
    assert [p.headers.get("idempotency-key") for p in posts] == [saved["idempotency_key"]]


def test_two_commits_of_one_review_at_once_send_it_once(imp, portal, work, cli):
    review, saved = inspected(imp, portal, work, "spam", spam_data(), SPAM_SELECTION)
    imports = ACCOUNT + "/admin/spam/imports"
    portal.me(times=2)
    # Both pass the marker test before either reserves it: their re-inspections are answered together.
    both = portal.hold(import_inspection(portal, 42, "spam", spam_data(reviewed_at=saved["reviewed_at"]), times=2))
    portal.allow(42, "POST", "/accounts/{account}/admin/spam/imports")
    portal.capabilities(42)
    portal.expect("POST", imports, body=receipt_answer("spam", saved))
    procs = [start(cli, portal, "spam", "imports", *commit_args(review)) for _ in range(2)]
    try:
        portal.wait_for("POST", imports + "/inspect", count=2)
    finally:
        both.set()
    results = sorted((p.returncode, out, err) for p in procs for out, err in [p.communicate(timeout=60)])
    (won, out, _), (lost, lost_out, lost_err) = results
    assert (won, lost, lost_out) == (0, 4, b""), results
    assert json.loads(out)["data"]["filter_id"] == 31
    assert lost_err.decode().endswith("The original import has a durable submission marker. Keep its original review and "
                                 "use explicit recovery; no POST was submitted.\n"), lost_err
    assert [q.path for q in portal.log if q.method == "POST"].count(imports) == 1


def test_a_changed_reinspection_submits_nothing_and_leaves_no_marker(imp, portal, work, cli):
    review, saved = inspected(imp, portal, work, "hosting", hosting_data(), HOSTING_SELECTION)
    portal.me()
    import_inspection(portal, 42, "hosting", hosting_data(reviewed_at=saved["reviewed_at"], snapshot_version="a" * 64))
    r = imp("hosting", "imports", *commit_args(review))
    assert (r.code, r.out, r.err) == (6, "", CHANGED)
    assert not marker_of(cli, portal, "hosting", saved).exists()


@pytest.mark.parametrize("change,code,err,asked", [
    ({"schema": "orvanta-hosting-import/v1", "original_principal_id": None}, 4, LEGACY, []),
    ({"original_principal_id": OTHER_USER}, 6, OTHER, [("GET", ME)]),
])
def test_a_review_of_another_connection_is_not_submitted(imp, portal, work, change, code, err, asked):
    review, saved = inspected(imp, portal, work, "hosting", hosting_data(), HOSTING_SELECTION)
    for k, v in change.items():
        if v is None:
            saved.pop(k)
        else:
            saved[k] = v
    edited = work / "edited.json"
    private(edited, json.dumps(saved, indent=2))
    if asked:
        portal.me()
    r = imp("hosting", "imports", *commit_args(edited))
    assert (r.code, r.out, r.err) == (code, "", err)
    assert portal.requests() == asked


def test_a_receipt_of_another_intent_is_not_shown_and_the_marker_stays(imp, portal, work, cli):
    review, saved = inspected(imp, portal, work, "spam", spam_data(), SPAM_SELECTION)
    portal.me()
    import_inspection(portal, 42, "spam", spam_data(reviewed_at=saved["reviewed_at"]))
    portal.allow(42, "POST", "/accounts/{account}/admin/spam/imports")
    portal.capabilities(42)
    portal.expect("POST", ACCOUNT + "/admin/spam/imports",
                  body=receipt_answer("spam", saved, intent_id="0f8fad5b-d9cb-469f-a165-70867728950e"))
    r = imp("spam", "imports", *commit_args(review))
    assert (r.code, r.out) == (2, ""), r
    assert r.err.index(NOTICE.format(saved["intent_id"], saved["idempotency_key"])) < r.err.index(USAGE)
    assert marker_of(cli, portal, "spam", saved).exists()


@pytest.mark.parametrize("extra,err", [
    (["--confirm-company", "007"], USAGE),
    (["--no-ack"], USAGE),
    (["--recover", "--confirm-intent", "UPPER"], USAGE),
    (["--shared"], PRIVATE),
])
def test_commit_confirmations_are_checked_before_any_request(imp, portal, work, extra, err):
    review, saved = inspected(imp, portal, work, "hosting", hosting_data(), HOSTING_SELECTION)
    args = ["commit", "--from-file", str(review), "--confirm-company", "7", "--acknowledge-unresolved-billing",
            "--yes"]
    if extra == ["--no-ack"]:
        args.remove("--acknowledge-unresolved-billing")
    elif extra == ["--shared"]:
        review.chmod(0o644)
    elif extra[0] == "--confirm-company":
        args[args.index("7")] = extra[1]
    else:
        args += ["--recover", "--confirm-intent", saved["intent_id"].upper()]
    r = imp("hosting", "imports", *args)
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []


def billing_data(family, id, state, **members):
    data = {"supplier_billing_changed": False, "account_id": 7, "version": V, "receipt_id": RECEIPT,
            "state": state, "reviewed_at": None}
    if family == "hosting":
        data["subscription_id"] = id
    else:
        data.update(kind=family, resource_id=id, id=5)
    data.update(members)
    return {"data": data}


def test_billing_confirmation_sends_the_bare_version(imp, portal, work):
    path = ACCOUNT + "/admin/hosting/subscriptions/17/actions/confirm-no-portal-billing"
    portal.allow(42, "POST", "/accounts/{account}/admin/hosting/subscriptions/{id}/actions/confirm-no-portal-billing")
    portal.capabilities(42)
    portal.me()

    def check(req):
        assert req.headers.get("if-match") == V, req.headers
        assert req.json() == {"investigation_note": "checked twice", "acknowledge_external_billing_unchanged": True,
                              "confirm_subscription_id": 17}, req.json()
    portal.expect("POST", path, body=billing_data("hosting", 17, "reviewed_no_portal_agreement"), check=check)
    note = private(work / "note.json", {"investigation_note": "checked twice",
                                        "acknowledge_external_billing_unchanged": True})
    r = imp("hosting", "imports", "billing", "confirm", "17", "--confirm-subscription", "17",
            "--version", f'"{V}"', "--from-file", note, "--yes")
    assert r.code == 0, r
    assert json.loads(r.out)["data"]["state"] == "reviewed_no_portal_agreement"


@pytest.mark.parametrize("family,collection,code", [("hosting", "subscriptions", 0), ("spam", "filters", 2)])
def test_billing_get_shows_a_verified_portal_agreement_only_for_hosting(imp, portal, family, collection, code):
    portal.expect("GET", f"{ACCOUNT}/admin/{family}/{collection}/17/import-billing",
                  body=billing_data(family, 17, "verified_portal_agreement"))
    r = imp(family, "imports", "billing", "get", "17")
    assert r.code == code, r
    if code:
        assert (r.out, r.err) == ("", USAGE)
    else:
        assert json.loads(r.out)["data"]["state"] == "verified_portal_agreement"


def test_a_dry_run_commit_previews_without_a_marker_even_after_a_submission(imp, portal, work, cli):
    review, saved = inspected(imp, portal, work, "spam", spam_data(), SPAM_SELECTION)
    marker = marker_of(cli, portal, "spam", saved)
    marker.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
    marker.write_bytes(b"an earlier submission")
    marker.chmod(0o600)
    imports = ACCOUNT + "/admin/spam/imports"
    portal.me()
    import_inspection(portal, 42, "spam", spam_data(reviewed_at=saved["reviewed_at"]))
    portal.allow(42, "POST", "/accounts/{account}/admin/spam/imports")
    portal.capabilities(42)
    plan = {"target_account_id": 7, "intent_id": saved["intent_id"], "supplier_changed": False,
            "billing_review_state": "unresolved"}

    def preview(req):
        assert req.headers.get("x-orvanta-dry-run") == "true" and "idempotency-key" not in req.headers, req.headers
        assert req.json()["dry_run"] is True, req.json()
    portal.expect("POST", imports, check=preview, body={"data": {
        "dry_run": True, "action": "admin.spam.imports.commit", "account_id": 42, "plan": dict(plan, extra=1)}})
    r = imp("spam", "imports", *commit_args(review, "--dry-run"))
    assert r.code == 0, r
    assert json.loads(r.out) == {"data": {"dry_run": True, "plan": plan}}
    assert marker.read_bytes() == b"an earlier submission"
