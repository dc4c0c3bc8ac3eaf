"""Registrar portfolio synchronisation against the fake portal: start under
its intent key, status, one reviewed step, and run with its private journal
that is committed before every page and cleared only after a proven
outcome."""
import fcntl
import hashlib
import json
import os
import stat
import time

import pytest

from portal import (SYNC_BASE, SYNC_VERSION, USER, problem, sync_original_step_receipt, sync_start, sync_status,
                    sync_step)

ACCOUNT = "/api/v1/accounts/42"
CAPS = ("GET", ACCOUNT + "/capabilities")
ME = ("GET", "/api/v1/me")
RUN = "5b0f6a8e-3c2d-4e1f-9a8b-7c6d5e4f3a2b"
INTENT = "0F8E1C2A-AAAA-4BBB-8CCC-DDDDEEEEFFFF"
OTHER = "user:9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"
STATUS = ("GET", f"{ACCOUNT}{SYNC_BASE}/{RUN}")
STEP = ("POST", f"{ACCOUNT}{SYNC_BASE}/{RUN}/actions/step")
USAGE = ("Use the original synchronization UUID, exact phase/cursor/version and bounded page size. Confirm the "
         "ENTIRE registrar portfolio with --confirm-portfolio matching --account.\n")
NOT_CONFIRMED = ("Synchronization progress was not confirmed. Inspect the original run and operation; no next page "
                 "was submitted.\n")
UNRESOLVED = ("An original page outcome is unresolved. Inspect status and its operation, then explicitly use "
              "--recover-original with this same run; no page was submitted.\n")
PAGE_LIMIT = "Page limit reached. Completed progress is retained; run the same synchronization UUID to continue.\n"


@pytest.fixture
def sync(orv):
    """orvanta with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return run


def journal_file(cli, portal, run=RUN):
    text = "\0".join(["default", portal.origin, "42", run])
    return cli.config_dir / f"registrar-sync-{hashlib.sha256(text.encode()).hexdigest()}.json"


def journal(cli, portal):
    return json.loads(journal_file(cli, portal).read_text())


def allow(portal, route, times=1):
    portal.allow(42, "POST", "/accounts/{account}" + SYNC_BASE + route)
    portal.capabilities(42, times=times)


def step_sent(keys):
    """Check of a page request: its body, its bare If-Match, and a 48-hex key
    that is recorded in `keys`."""
    def check(req):
        assert req.json() == {"cursor": 0, "limit": 25, "phase": "holders"}, req.json()
        assert req.headers.get("if-match") == SYNC_VERSION
        key = req.headers.get("idempotency-key", "")
        assert len(key) == 48 and all(c in "0123456789abcdef" for c in key), key
        keys.append(key)
    return check


def test_start_sends_the_intent_once_under_its_intent_key(sync, portal):
    allow(portal, "")
    portal.me()

    def check(req):
        assert req.json() == {"intent_id": INTENT.lower()}
        assert req.headers.get("idempotency-key") == "registrar-sync-start-" + INTENT.lower()
    sync_start(portal, 42, RUN, check=check)
    r = sync("admin", "domains", "registrar", "sync", "start", "--confirm-portfolio", "42", "--intent", INTENT,
             "--yes")
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)
    assert out["data"]["id"] == RUN and out["data"]["phase"] == "holders"
    assert set(out) == {"data"} and "version" not in out["data"]
    assert portal.requests() == [CAPS, ME, ("POST", ACCOUNT + SYNC_BASE)]


def test_run_commits_sends_verifies_and_clears_one_page(sync, cli, portal):
    sync_status(portal, 42, RUN)
    portal.me()
    allow(portal, "/{run}/actions/step")
    keys = []
    sync_step(portal, 42, RUN, check=step_sent(keys))
    r = sync("admin", "domains", "registrar", "sync", "run", RUN, "--confirm-portfolio", "42", "--max-pages", "1",
             "--yes")
    assert (r.code, r.err) == (0, PAGE_LIMIT), r
    assert json.loads(r.out)["data"]["cursor"] == 25
    assert portal.requests() == [STATUS, ME, CAPS, STEP]
    path = journal_file(cli, portal)
    assert stat.S_IMODE(os.lstat(path).st_mode) == 0o600
    text = path.read_text()
    assert text == json.dumps({"schema": "orvanta-registrar-sync/v2", "endpoint": portal.origin,
                               "context_account_id": "42", "run_id": RUN, "pending": None}, separators=(",", ":"))


def test_an_unconfirmed_page_blocks_the_run_until_it_is_replayed(sync, cli, portal):
    sync_status(portal, 42, RUN)
    portal.me()
    allow(portal, "/{run}/actions/step", times=2)
    keys = []
    portal.expect("POST", STEP[1], check=step_sent(keys), **problem(500, "Server error"))
    args = ("admin", "domains", "registrar", "sync", "run", RUN, "--confirm-portfolio", "42", "--max-pages", "1",
            "--yes")
    r = sync(*args)
    assert r.code == 1, r
    assert f"Original synchronization {RUN}; request key {keys[0]}." in r.err
    assert "The original page outcome is unconfirmed." in r.err
    pending = journal(cli, portal)["pending"]
    assert pending == {"phase": "holders", "cursor": 0, "limit": 25, "version": SYNC_VERSION,
                       "idempotency_key": keys[0], "original_principal_id": USER}

    before = len(portal.requests())
    r = sync(*args)
    assert (r.code, r.err) == (4, UNRESOLVED), r
    assert len(portal.requests()) == before

    portal.me()
    sync_step(portal, 42, RUN, check=step_sent(keys))
    r = sync(*args, "--recover-original")
    assert (r.code, r.err) == (0, PAGE_LIMIT), r
    assert keys[1] == keys[0]
    assert portal.requests()[before:] == [ME, CAPS, STEP]
    assert journal(cli, portal)["pending"] is None


def test_a_confirmed_failure_clears_the_page(sync, cli, portal):
    sync_status(portal, 42, RUN)
    portal.me()
    allow(portal, "/{run}/actions/step")
    failed = problem(409, "Failed")
    failed["body"]["code"] = "operation_failed"
    portal.expect("POST", STEP[1], **failed)
    r = sync("admin", "domains", "registrar", "sync", "run", RUN, "--confirm-portfolio", "42", "--yes")
    assert r.code == 4, r
    assert r.err.endswith(
        "The server confirmed that the original operation failed. No next page was submitted. Inspect current status "
        "and resolve its refusal before explicitly running this same synchronization again.\n"), r
    assert journal(cli, portal)["pending"] is None


@pytest.mark.parametrize("status,code,message,resolved", [
    ("succeeded", 0, "Original pending receipt resolved.", True),
    ("failed", 4, "failed. Inspect it, then repeat --recover-original with --confirm-failed-operation", False),
    ("running", 4, "The original operation is still running.", False),
])
def test_another_principal_resolves_a_page_only_through_its_original_receipt(sync, cli, portal, status, code,
                                                                             message, resolved):
    key = "ab" * 24
    cli.config_dir.mkdir(parents=True, mode=0o700)
    entry = {"schema": "orvanta-registrar-sync/v2", "endpoint": portal.origin, "context_account_id": "42",
             "run_id": RUN, "pending": {"phase": "holders", "cursor": 0, "limit": 25, "version": SYNC_VERSION,
                                        "idempotency_key": key, "original_principal_id": OTHER}}
    path = journal_file(cli, portal)
    path.write_text(json.dumps(entry, separators=(",", ":")))
    path.chmod(0o600)
    portal.me()
    sync_original_step_receipt(portal, 42, RUN, OTHER, status=status)
    r = sync("admin", "domains", "registrar", "sync", "run", RUN, "--confirm-portfolio", "42", "--recover-original",
             "--yes")
    assert r.code == code, r
    assert message in r.err
    out = json.loads(r.out)
    assert out["operation"]["status"] == status
    assert out["receipt"]["local_pending_resolved"] is resolved
    assert (journal(cli, portal)["pending"] is None) is resolved
    assert ("POST", f"{ACCOUNT}{SYNC_BASE}/{RUN}/actions/step") not in portal.requests()


def test_a_journal_changed_between_its_commit_and_the_send_sends_nothing(cli, portal):
    sync_status(portal, 42, RUN)
    portal.me()
    portal.allow(42, "POST", "/accounts/{account}" + SYNC_BASE + "/{run}/actions/step")
    release = portal.hold(portal.capabilities(42))  # the page is committed; its send waits for this answer
    proc = cli.start("--endpoint", portal.origin, "--account", "42", "-o", "json", "admin", "domains", "registrar",
                     "sync", "run", RUN, "--confirm-portfolio", "42", "--yes", env={"ORVANTA_ACCESS_TOKEN": "tok"})
    try:
        portal.wait_for(*CAPS)
        path = journal_file(cli, portal)
        committed = path.read_bytes()
        at = committed.index(json.loads(committed)["pending"]["idempotency_key"].encode())
        changed = committed[:at] + (b"0" if committed[at:at + 1] != b"0" else b"1") + committed[at + 1:]
        with open(path, "r+b") as f:  # the same file, one byte other
            f.write(changed)
    finally:
        release.set()
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out) == (4, b""), err
    assert err.decode().endswith("The original synchronization journal changed. Preserve its original metadata and "
                                 "inspect the original receipt before recovery; local progress was not published.\n")
    assert portal.requests() == [STATUS, ME, CAPS]
    assert path.read_bytes() == changed


def test_a_held_journal_lock_stops_the_run(sync, cli, portal):
    cli.config_dir.mkdir(parents=True, mode=0o700)
    lock = str(journal_file(cli, portal)) + ".lock"
    fd = os.open(lock, os.O_CREAT | os.O_RDWR, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        started = time.monotonic()
        r = sync("admin", "domains", "registrar", "sync", "run", RUN, "--confirm-portfolio", "42", "--yes")
        assert r.code == 6, r
        assert r.err == "Another process owns this original synchronization journal; inspect it before continuing.\n"
        assert time.monotonic() - started >= 14
    finally:
        os.close(fd)


@pytest.mark.parametrize("args", [
    ["start", "--confirm-portfolio", "07", "--intent", INTENT],
    ["run", RUN, "--confirm-portfolio", "42", "--max-pages", "0"],
    ["run", RUN, "--confirm-portfolio", "42", "--idempotency-key", "k" * 20],
    ["run", RUN, "--confirm-portfolio", "42", "--confirm-failed-operation", RUN],
    ["step", RUN, "--confirm-portfolio", "42", "--phase", "completed", "--version", SYNC_VERSION],
    ["status", "not-a-uuid"],
])
def test_refused_input_sends_nothing(sync, portal, args):
    r = sync("admin", "domains", "registrar", "sync", *args, "--yes")
    assert (r.code, r.out, r.err) == (2, "", USAGE), r
    assert portal.requests() == []


def test_a_resumable_run_with_a_blocked_reason_is_not_shown(sync, portal):
    sync_status(portal, 42, RUN, blocked_reason="source_changed")
    r = sync("admin", "domains", "registrar", "sync", "status", RUN)
    assert (r.code, r.out, r.err) == (4, "", NOT_CONFIRMED), r


def test_status_prints_the_verified_progress(sync, portal):
    sync_status(portal, 42, RUN, resumable=False, source_current=False, blocked_reason="source_changed")
    r = sync("admin", "domains", "registrar", "sync", "status", RUN)
    assert (r.code, r.err) == (0, ""), r
    data = json.loads(r.out)["data"]
    assert data["version"] == SYNC_VERSION and data["blocked_reason"] == "source_changed"
    assert set(data) == {"id", "context_account_id", "phase", "cursor", "counts", "done", "supplier_mutations",
                         "expires_at", "completed_at", "version", "source_current", "resumable", "expired",
                         "blocked_reason"}


def test_a_step_with_an_upper_case_run_uses_the_lower_case_run(sync, portal):
    allow(portal, "/{run}/actions/step")
    portal.me()
    page = f"{RUN}\0holders0:25\0{SYNC_VERSION}"
    key = "registrar-sync-step-" + hashlib.sha256(page.encode()).hexdigest()

    def check(req):
        assert req.headers.get("idempotency-key") == key
        assert req.headers.get("if-match") == SYNC_VERSION
    sync_step(portal, 42, RUN, check=check)
    r = sync("admin", "domains", "registrar", "sync", "step", RUN.upper(), "--confirm-portfolio", "42", "--phase",
             "holders", "--version", f'"{SYNC_VERSION}"', "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["id"] == RUN
    assert portal.requests() == [CAPS, ME, STEP]


def test_a_run_preview_leaves_a_committed_page_alone(sync, cli, portal):
    sync_status(portal, 42, RUN)
    allow(portal, "/{run}/actions/step")

    def check(req):
        assert "idempotency-key" not in req.headers
        assert req.headers.get("x-orvanta-dry-run") == "true"
    sync_step(portal, 42, RUN, check=check)
    cli.config_dir.mkdir(parents=True, mode=0o700)
    entry = {"schema": "orvanta-registrar-sync/v2", "endpoint": portal.origin, "context_account_id": "42",
             "run_id": RUN, "pending": {"phase": "holders", "cursor": 0, "limit": 25, "version": SYNC_VERSION,
                                        "idempotency_key": "cd" * 24, "original_principal_id": USER}}
    path = journal_file(cli, portal)
    text = json.dumps(entry, separators=(",", ":"))
    path.write_text(text)
    path.chmod(0o600)
    r = sync("admin", "domains", "registrar", "sync", "run", RUN, "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"dry_run": True, "run_id": RUN, "supplier_mutations": False}}
    assert path.read_text() == text


def test_a_legacy_pending_page_is_never_adopted(sync, cli, portal):
    cli.config_dir.mkdir(parents=True, mode=0o700)
    key = "ef" * 24
    entry = {"schema": "orvanta-registrar-sync/v1", "endpoint": portal.origin, "context_account_id": "42",
             "run_id": RUN, "pending": {"phase": "holders", "cursor": 0, "limit": 25, "version": SYNC_VERSION,
                                        "idempotency_key": key}}
    path = journal_file(cli, portal)
    path.write_text(json.dumps(entry))
    path.chmod(0o600)
    for extra in (["--recover-original", "--yes"], ["--dry-run"]):
        r = sync("admin", "domains", "registrar", "sync", "run", RUN, "--confirm-portfolio", "42", *extra)
        assert r.code == 4, r
        assert r.err == (f"Original synchronization {RUN}; request key {key}. Preserve this metadata for operator "
                         "inspection.\nThis legacy pending page has no captured original personal principal. It "
                         "cannot be adopted by the current connection; no page was submitted.\n")
    assert portal.requests() == []


def test_a_finished_run_is_shown_without_a_journal(sync, cli, portal):
    sync_status(portal, 42, RUN, phase="completed", cursor=0)
    r = sync("admin", "domains", "registrar", "sync", "run", RUN, "--confirm-portfolio", "42", "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["done"] is True
    assert not journal_file(cli, portal).exists()
