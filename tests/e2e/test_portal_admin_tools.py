"""The administrator mail test, the portal settings update and announcements
against the fake portal: refusals before anything is sent, one POST under a
permanent private marker, the mutation pipeline for settings and
announcements, and nothing of an unverified answer printed."""
import hashlib
import json
import os
import re
import time

import pytest

from portal import (announcement, mail_test_preview, mail_test_record, mail_test_review, problem,
                    settings_preview)

INVALID = ("Read the current administrator or global branding version and confirm the exact target. Mail tests "
           "only use your verified administrator address; inspect an original mail intent with admin mail-test "
           "status.\n")
ANNOUNCE_INVALID = ("Use admin announcements companies|users review|send --input FILE, or get ORIGINAL_UUID. Review "
                    "the exact recipients and message before --yes; uncertain SMTP acceptance is never automatically "
                    "resent.\n")
UNCONFIRMED = ("The original announcement response was not verified. Preserve its original UUID and request key; no "
               "private message or recipient evidence was displayed.\n")
NOT_ENABLED = "This mail test is not enabled for the current account and connection.\n"

ACCOUNT = "/api/v1/accounts/42"
REVIEW = ACCOUNT + "/admin/mail-test"
TESTS = ACCOUNT + "/admin/mail-tests"
SETTINGS = ACCOUNT + "/admin/portal-settings"
ANNOUNCE = ACCOUNT + "/admin/announcements/users"
V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
U = "0f8fad5b-d9cb-469f-a165-70867728950e"
U2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
SEND = ["admin", "mail-test", "send", "--confirm-user", "7", "--intent-id", U, "--version", f'"{V}"', "--yes"]


def uncertain(intent):
    return (f"The original mail test may already have been submitted. No retry was made. Preserve intent UUID {intent} "
            f"and use admin mail-test status {intent}. Transport acceptance does not prove inbox delivery; do not "
            "replace the UUID to recover this test.\n")


@pytest.fixture
def admin(orv):
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return run


def marker(cli, portal, intent=U):
    digest = hashlib.sha256(f"{portal.origin}\0" "42" f"\0{intent}".encode()).hexdigest()
    return cli.config_dir / f"portal-mail-test-{digest}.json"


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def private_file(cli, name, doc):
    cli.config_dir.mkdir(parents=True, exist_ok=True)
    path = cli.home / name
    path.write_text(json.dumps(doc))
    os.chmod(path, 0o600)
    return str(path)


def allow_send(portal, method="POST"):
    portal.allow(42, method, "/accounts/{account}/admin/mail-tests")
    portal.capabilities(42)


# --- refusals before any request ----------------------------------------------------

@pytest.mark.parametrize("args,message", [
    (["admin", "mail-test", "send", "--confirm-user", "007", "--intent-id", U, "--version", V, "--yes"], INVALID),
    (["admin", "mail-test", "send", "--confirm-user", "7", "--intent-id", U, "--version", V[1:], "--yes"], INVALID),
    (["admin", "mail-test", "send", "--confirm-user", "7", "--intent-id", U, "--version", V, "--replace-attempt",
      U.upper(), "--yes"], INVALID),
    (["admin", "mail-test", "send", "--confirm-user", "7", "--intent-id", U, "--version", V, "--no-input"], INVALID),
    (["admin", "portal-settings", "update", "--version", V, "--from-file", "-"], INVALID),
    (["admin", "announcements", "users", "send", "--input", "-"], ANNOUNCE_INVALID),
    (["admin", "announcements", "users", "review", "--input", "-", "--dry-run"], ANNOUNCE_INVALID),
    (["admin", "announcements", "users", "get", U, "--dry-run"], ANNOUNCE_INVALID),
])
def test_refused_before_any_request(admin, portal, cli, args, message):
    r = admin(*args, input='{"app_name":"Portal","contact_email":"ops@example.com"}')
    assert (r.code, r.out, r.err) == (2, "", message)
    assert portal.log == []
    assert not cli.config_dir.exists() or list(cli.config_dir.iterdir()) == []


# --- the mail test ------------------------------------------------------------------

def post_check(req):
    assert req.headers.get("authorization") == "Bearer tok"
    assert req.headers.get("if-match") == V
    assert re.fullmatch(r"[0-9a-f]{48}", req.headers.get("idempotency-key", ""))
    assert req.json() == {"confirm_user_id": 7, "intent_id": U}


def test_send_once_under_a_private_marker(admin, portal, cli):
    portal.expect("GET", REVIEW, body=mail_test_review(V))
    allow_send(portal)
    portal.me()
    post = portal.expect("POST", TESTS, status=201, check=post_check, body={"data": mail_test_record(U)})
    r = admin(*SEND)
    assert r.code == 0, r
    assert [m for m, _ in portal.requests()] == ["GET", "GET", "GET", "POST"]
    assert portal.requests()[:2] == [("GET", REVIEW), ("GET", ACCOUNT + "/capabilities")]
    out = json.loads(r.out)
    assert out["data"]["state"] == "accepted" and "recipient" not in out["data"]
    assert json.loads(r.err) == {"actor_id": 7, "context_account_id": 42, "intent_id": U,
                                 "recipient": "admin@example.com"}
    path = marker(cli, portal)
    assert oct(path.stat().st_mode & 0o777) == "0o600"
    key = portal.log[-1].headers["idempotency-key"]
    assert path.read_text() == json.dumps(
        {"actor_id": 7, "context_account_id": "42", "endpoint": portal.origin, "idempotency_key": key,
         "intent_id": U, "principal_id": portal.principal, "schema": "orvanta-portal-mail-test/v2", "version": V},
        separators=(",", ":"))

    portal.expect("GET", REVIEW, body=mail_test_review(V))
    portal.capabilities(42)
    portal.me()
    again = admin(*SEND)
    assert (again.code, again.out) == (4, "")
    assert again.err.endswith(uncertain(U))
    assert post.seen == 1


def test_two_sends_at_once_and_a_kill_send_the_mail_test_once(admin, portal, cli):
    portal.expect("GET", REVIEW, body=mail_test_review(V), times=2)
    portal.allow(42, "POST", "/accounts/{account}/admin/mail-tests")
    portal.capabilities(42, times=2)
    # Both reach the marker together; the POST that follows is held until the sender is killed.
    both = portal.hold(portal.me(times=2))
    portal.hold(portal.expect("POST", TESTS, status=201, check=post_check, body={"data": mail_test_record(U)}))
    procs = [cli.start("--endpoint", portal.origin, "--account", "42", "-o", "json", *SEND,
                       env={"ORVANTA_ACCESS_TOKEN": "tok"}) for _ in range(2)]
    try:
        portal.wait_for("GET", "/api/v1/me", count=2)
    finally:
        both.set()
    portal.wait_for("POST", TESTS)
    deadline = time.monotonic() + 30
    while all(p.poll() is None for p in procs) and time.monotonic() < deadline:
        time.sleep(0.01)
    loser = next(p for p in procs if p.poll() is not None)
    sender = next(p for p in procs if p is not loser)
    out, err = loser.communicate(timeout=30)
    assert (loser.returncode, out) == (4, b"") and err.decode().endswith(uncertain(U)), err
    assert sender.poll() is None  # still waiting for the answer to its POST
    sender.kill()
    sender.communicate(timeout=30)
    assert marker(cli, portal).exists()

    portal.expect("GET", REVIEW, body=mail_test_review(V))
    portal.capabilities(42)
    portal.me()
    again = admin(*SEND)
    assert (again.code, again.out) == (4, "") and again.err.endswith(uncertain(U))
    assert [q.method for q in portal.log if q.path == TESTS] == ["POST"]


def test_dispatching_receipt_is_printed_then_unproven(admin, portal, cli):
    portal.expect("GET", REVIEW, body=mail_test_review(V))
    allow_send(portal)
    portal.me()
    portal.expect("POST", TESTS, status=202, body={"data": mail_test_record(U, "dispatching")})
    r = admin(*SEND)
    assert r.code == 4 and r.err.endswith(uncertain(U))
    assert json.loads(r.out)["data"]["state"] == "dispatching"


def test_dropped_post_keeps_the_marker(admin, portal, cli):
    portal.expect("GET", REVIEW, body=mail_test_review(V))
    allow_send(portal)
    portal.me()
    portal.expect("POST", TESTS, fault="drop")
    r = admin(*SEND)
    assert (r.code, r.out) == (4, "") and r.err.endswith(uncertain(U))
    assert marker(cli, portal).exists()


def test_lower_case_capability_method_does_not_enable(admin, portal, cli):
    portal.expect("GET", REVIEW, body=mail_test_review(V))
    allow_send(portal, method="post")
    r = admin(*SEND)
    assert (r.code, r.out, r.err) == (4, "", NOT_ENABLED)
    assert not marker(cli, portal).exists()


def test_known_attempt_is_never_sent(admin, portal, cli):
    portal.expect("GET", REVIEW, body=mail_test_review(V, attempts=[mail_test_record(U, "uncertain")]))
    r = admin(*SEND)
    assert (r.code, r.out, r.err) == (4, "", uncertain(U))
    assert not cli.config_dir.exists() or not list(cli.config_dir.glob("portal-mail-test-*"))


def test_version_mismatch_is_refused_before_capabilities(admin, portal):
    portal.expect("GET", REVIEW, body=mail_test_review(V[:-1] + "0"))
    r = admin(*SEND)
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_review_problem_is_the_usage_error(admin, portal):
    portal.expect("GET", REVIEW, **problem(403, "Forbidden"))
    r = admin("admin", "mail-test", "get")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_status_of_another_administrators_test(admin, portal):
    portal.expect("GET", REVIEW, body=mail_test_review(V))
    portal.expect("GET", TESTS + "/" + U, body={"data": mail_test_record(U, actor=8)})
    r = admin("admin", "mail-test", "status", U.upper())
    assert (r.code, r.out, r.err) == (4, "", uncertain(U))


def test_dry_run_send_uses_the_preview(admin, portal, cli):
    portal.expect("GET", REVIEW, body=mail_test_review(V))
    allow_send(portal)
    portal.mutation("POST", TESTS, preview=mail_test_preview(42, 7, U))
    r = admin(*SEND[:-1], "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"actor_id": 7, "dry_run": True, "intent_id": U, "mail_submitted": False}}
    assert not cli.config_dir.exists() or not list(cli.config_dir.glob("portal-mail-test-*"))


# --- portal settings ----------------------------------------------------------------

def test_settings_update_through_the_pipeline(admin, portal, cli):
    doc = private_file(cli, "p.json", {"app_name": "  Portal  ", "contact_email": "ops@example.com"})
    portal.allow(42, "PUT", "/accounts/{account}/admin/portal-settings")
    portal.capabilities(42)
    portal.me()

    def check(req):
        assert req.headers.get("if-match") == V
        assert "idempotency-key" in req.headers
        assert req.json() == {"app_name": "Portal", "confirm_global": True, "contact_email": "ops@example.com"}
    portal.mutation("PUT", SETTINGS, status=200, check=check,
                    body={"data": {"app_name": "Portal", "contact_email": "ops@example.com", "scope": "global",
                                   "version": V[::-1], "logo_path": "/x"}})
    r = admin("admin", "portal-settings", "update", "--confirm-global", "--version", V, "--from-file", doc, "--yes")
    assert r.code == 0, r
    assert json.loads(r.out) == {"data": {"app_name": "Portal", "contact_email": "ops@example.com", "scope": "global",
                                          "version": V[::-1]}}
    assert intents(cli) == []


def test_settings_preview(admin, portal, cli):
    doc = private_file(cli, "p.json", {"app_name": "Portal", "contact_email": "ops@example.com"})
    portal.allow(42, "PUT", "/accounts/{account}/admin/portal-settings")
    portal.capabilities(42)
    portal.mutation("PUT", SETTINGS, preview=settings_preview(42))
    r = admin("admin", "portal-settings", "update", "--confirm-global", "--version", V, "--from-file", doc,
              "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"] == {"app_name": "Portal", "contact_email": "ops@example.com", "dry_run": True,
                                         "scope": "global"}


# --- announcements ------------------------------------------------------------------

REVIEWED = {"subject": "Maintenance", "body": "Tonight.", "intent_id": U, "review_version": V, "reviewed_at": 5,
            "confirm_recipient_count": 3}


def test_review_is_one_post(admin, portal, cli):
    doc = private_file(cli, "a.json", {"subject": "Maintenance", "body": "Tonight."})

    def check(req):
        assert "idempotency-key" not in req.headers
        assert req.json() == {"subject": "Maintenance", "body": "Tonight."}
    portal.expect("POST", ANNOUNCE + "/review", check=check, body={"data": {
        "intent_id": U, "review_version": V, "reviewed_at": 5, "recipient_count": 1,
        "recipients": [{"email": "a@example.com", "target_ids": [3], "name": "Private Person"}]}})
    r = admin("admin", "announcements", "users", "review", "--input", doc)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["recipients"] == [{"email": "a@example.com", "target_ids": [3]}]
    assert portal.requests() == [("POST", ANNOUNCE + "/review")]


def send_announcement(admin, portal, cli, answer):
    doc = private_file(cli, "s.json", REVIEWED)
    portal.allow(42, "POST", "/accounts/{account}/admin/announcements/users")
    portal.capabilities(42)
    portal.me()
    def check(req):
        assert req.json() == REVIEWED, "the document is sent as written"
    portal.mutation("POST", ANNOUNCE, status=201, check=check, body={"data": answer})
    return admin("admin", "announcements", "users", "send", "--input", doc, "--yes")


def test_send_through_the_pipeline(admin, portal, cli):
    r = send_announcement(admin, portal, cli, announcement(U, "users", accepted=1, not_started=2))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["state"] == "queued" and "subject" not in json.loads(r.out)["data"]
    assert intents(cli) == []


def test_delivery_confirmed_is_not_verified(admin, portal, cli):
    r = send_announcement(admin, portal, cli, announcement(U, "users", delivery_confirmed=True))
    assert (r.code, r.out, r.err) == (6, "", UNCONFIRMED)
    assert len(intents(cli)) == 1


def test_reconciliation_stops_at_the_receipt_then_get_reads_it(admin, portal, cli):
    held = announcement(U, "users", accepted=1, not_started=1, unconfirmed=1)
    r = send_announcement(admin, portal, cli, held)
    assert (r.code, r.out) == (6, "")
    assert len(intents(cli)) == 1
    portal.expect("GET", ANNOUNCE + "/" + U, body={"data": held})
    got = admin("admin", "announcements", "users", "get", U)
    assert (got.code, got.err) == (0, ""), got
    assert json.loads(got.out)["data"]["state"] == "requires_reconciliation"
