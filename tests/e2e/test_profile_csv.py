"""Profile CSV export, reviewed import and bulk change against the fake
portal: refusals before anything is sent or created, the private export file,
the review file a preview leaves and the one guarded commit of it, and
answers that fail verification (nothing printed, nothing left behind)."""
import hashlib
import json
import os
import signal
import stat

import pytest

USAGE = ("Use mailbox|shared-mailbox profile export WORKSPACE --file NEW.csv; import WORKSPACE --input PRIVATE.csv "
         "--review-file NEW.json, then import WORKSPACE --input REVIEW.json --commit --confirm-workspace WORKSPACE; "
         "bulk WORKSPACE --input JSON --version ETAG. CSV is limited to 64 KiB/500 rows. Preserve the original review "
         "and request key after an uncertain import; never automatically retry.\n")
WORKSPACE_ID = ("Read the exact Workspace and current version; confirm its ID and actual target company separately "
                "from the administration grant context.\n")
PRIVATE = "Private storage must be the same owned regular file, without links or shared access.\n"
NOT_VERIFIED = ("The profile response or protected review was not verified. No confidential response was displayed; "
                "preserve the original review and request key.\n")
NOT_SENT = "The check before sending failed; no request was submitted.\n"
EXPORT_FAILED = "The profile CSV export was not confirmed; no response was displayed.\n"
COMMIT_FAILED = ("The CSV import was not confirmed. Preserve this exact private review and original request key; "
                 "inspect the original operation before another submission.\n")
OPERATION_REFUSED = ("The original administration result was not confirmed. Preserve its operation and request "
                     "intent; do not replace an uncertain change.\n")

PROFILES = "/api/v1/accounts/42/workspaces/12/profiles"
ROUTE = "/accounts/{account}/workspaces/{workspace}/profiles"
V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
V2 = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b"
CSV = "email,location,department\r\nada@example.nl,Utrecht,Sales\r\n"
TOKEN = "pvt-7f3a9c1e-profile-import-preview"
CHANGE = {"kind": "user", "id": 7, "version": V, "email": "ada@example.nl",
          "input": {"location": "Utrecht", "internal": "dropped"}, "before": {"location": "Amsterdam"}, "row": 2}
SHOWN = {"kind": "user", "id": 7, "version": V, "email": "ada@example.nl",
         "input": {"location": "Utrecht"}, "before": {"location": "Amsterdam"}}


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def private(path, content):
    path.write_text(content if isinstance(content, str) else json.dumps(content))
    path.chmod(0o600)
    return str(path)


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture
def work(tmp_path):
    """A folder of the test's own files (the home folder lies beside it)."""
    folder = tmp_path / "work"
    folder.mkdir(mode=0o700)
    return folder


@pytest.fixture
def prof(orv):
    """orvanta with --account 42 and JSON output, under workspace mailbox profile."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", "workspace", "mailbox", "profile", *args, **kw)
    return run


def preview_answer(token=TOKEN, version=None, changes=None):
    return {"data": {"workspace_id": 12, "version": sha(token) if version is None else version,
                     "preview_token": token, "changes": [CHANGE] if changes is None else changes}}


# --- refused before any request ---------------------------------------------------

@pytest.mark.parametrize("args,err", [
    (["export", "05", "--file", "OUT"], WORKSPACE_ID),
    (["export", "12", "--file", "-"], USAGE),
    (["import", "12", "--input", "CSV", "--review-file", "OUT", "--confirm-workspace", "12"], USAGE),
    (["import", "12", "--input", "CSV", "--review-file", "OUT", "--wait"], USAGE),
    (["bulk", "12", "--input", "BULK", "--version", V, "--idempotency-key", "k"], USAGE),
    (["bulk", "12", "13", "--input", "BULK", "--version", V], USAGE),
    (["bulk", "12", "--input", "BULK", "--version", V.upper()], USAGE),
    (["import", "12", "--input", "REVIEW", "--commit", "--confirm-workspace", "012"], USAGE),
    (["import", "12", "--input", "-/", "--commit", "--confirm-workspace", "12"], USAGE),
    (["import", "12", "--input", "NODIR", "--commit", "--confirm-workspace", "12"], PRIVATE),
    (["import", "12", "--input", "MISSING", "--commit", "--confirm-workspace", "12"], PRIVATE),
])
def test_input_is_refused_before_any_request(prof, portal, cli, work, args, err):
    files = {"OUT": str(work / "out.file"), "CSV": private(work / "in.csv", CSV),
             "BULK": private(work / "b.json", {"owners": [{"kind": "user", "id": 7, "version": V}],
                                                   "fields": {"location": "Utrecht"}}),
             "REVIEW": private(work / "r.json", "{}"), "NODIR": str(work / "nodir" / "r.json"),
             "MISSING": str(work / "gone.json")}
    before = sorted(os.listdir(work))
    r = prof(*[files.get(a, a) for a in args])
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []
    assert sorted(os.listdir(work)) == before
    assert intents(cli) == []


@pytest.mark.parametrize("body", [
    {"owners": [{"kind": "user", "id": 7, "version": V}], "fields": {"title": "x"}},
    {"owners": [{"kind": "room", "id": 3, "version": V}], "fields": {"location": None}},
    {"owners": [{"kind": "shared", "id": 4, "version": V}] * 2, "fields": {"location": None}},
    {"owners": [{"kind": "user", "id": 7, "version": V}], "fields": {"department": "a\nb"}},
    {"owners": [{"kind": "user", "id": 7, "version": V}], "fields": {"location": "x" * 101}},
])
def test_a_bulk_body_breaking_a_rule_is_refused(prof, portal, work, body):
    r = prof("bulk", "12", "--input", private(work / "b.json", body), "--version", V, "--yes")
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert portal.log == []


# --- export -----------------------------------------------------------------------------

def test_export_writes_the_csv_into_a_new_private_file_once(prof, portal, work):
    portal.expect("GET", PROFILES + "/export", body={"data": {"workspace_id": 12, "version": V, "csv": CSV}})
    out = work / "out.csv"
    r = prof("export", "12", "--file", str(out))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"bytes": len(CSV.encode()), "file_saved": True, "version": V,
                                          "workspace_id": 12}}
    assert out.read_bytes() == CSV.encode() and mode(out) == 0o600

    r = prof("export", "12", "--file", str(out))
    assert (r.code, r.out, r.err) == (2, "", PRIVATE)
    assert len(portal.log) == 1


@pytest.mark.parametrize("answer,status,code,err", [
    ({"data": {"workspace_id": 13, "version": V, "csv": CSV}}, 200, 6, NOT_VERIFIED),
    ({"data": {"workspace_id": 12, "version": V.upper(), "csv": CSV}}, 200, 6, NOT_VERIFIED),
    ({"data": {"workspace_id": 12, "version": V, "csv": "a" * 2097153}}, 200, 6, NOT_VERIFIED),
    ({"type": "about:blank", "title": "Workspace 12 of Example Corp not found", "status": 404}, 404, 5,
     EXPORT_FAILED),
])
def test_a_refused_export_leaves_no_file(prof, portal, work, answer, status, code, err):
    portal.expect("GET", PROFILES + "/export", status=status, body=answer)
    r = prof("export", "12", "--file", str(work / "out.csv"))
    assert (r.code, r.out, r.err) == (code, "", err)
    assert os.listdir(work) == []


def interrupted(cli, portal, signo, method, path, *args):
    """Starts a profile command, then sends it `signo` while it waits for
    its delayed `method` `path`; returns (exit status, stdout, stderr)."""
    proc = cli.start("--endpoint", portal.origin, "--account", "42", "-o", "json", "workspace", "mailbox", "profile",
                     *args, env={"ORVANTA_ACCESS_TOKEN": "tok"})
    proc.stdin.close()
    proc.stdin = None
    portal.wait_for(method, path)
    proc.send_signal(signo)
    out, err = proc.communicate(timeout=30)
    return proc.returncode, out, err


def test_an_interrupted_export_removes_its_empty_file_and_the_rerun_works(prof, cli, portal, work):
    portal.expect("GET", PROFILES + "/export", body={"data": {"workspace_id": 12, "version": V, "csv": CSV}},
                  delay=30)
    out = work / "out.csv"
    assert interrupted(cli, portal, signal.SIGTERM, "GET", PROFILES + "/export", "export", "12", "--file",
                       str(out)) == (-signal.SIGTERM, b"", b"")
    assert os.listdir(work) == []

    portal.expect("GET", PROFILES + "/export", body={"data": {"workspace_id": 12, "version": V, "csv": CSV}})
    r = prof("export", "12", "--file", str(out))
    assert (r.code, r.err) == (0, ""), r
    assert out.read_bytes() == CSV.encode()


def test_an_empty_export_writes_an_empty_file(prof, portal, work):
    portal.expect("GET", PROFILES + "/export", body={"data": {"workspace_id": 12, "version": V, "csv": ""}})
    r = prof("export", "12", "--file", str(work / "out.csv"))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["bytes"] == 0
    assert (work / "out.csv").read_bytes() == b""


# --- reviewed import --------------------------------------------------------------------

def preview(prof, portal, work, answer=None, extra=()):
    portal.allow(42, "POST", ROUTE + "/import/preview")
    portal.capabilities(42)
    portal.me()

    def check(req):
        assert req.json() == {"csv": CSV}, req.body
        assert "idempotency-key" in req.headers and "if-match" not in req.headers
    portal.mutation("POST", PROFILES + "/import/preview", status=200,
                    body=preview_answer() if answer is None else answer, check=check)
    return prof("import", "12", "--input", private(work / "in.csv", CSV), "--review-file",
                str(work / "r.json"), "--yes", *extra)


def test_a_preview_keeps_the_verified_changes_in_a_private_review(prof, portal, cli, work):
    r = preview(prof, portal, work)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"changes": [SHOWN], "dry_run": False, "review_file_saved": True,
                                          "version": sha(TOKEN), "workspace_id": 12}}
    review_file = work / "r.json"
    text = review_file.read_text()
    assert mode(review_file) == 0o600 and text.endswith("\n}") and text.startswith('{\n  "schema": 1,\n')
    review = json.loads(text)
    assert list(review) == ["schema", "endpoint", "account", "workspace", "version", "preview_token", "key",
                            "changes"]
    assert (review["endpoint"], review["account"], review["workspace"]) == (portal.origin, "42", 12)
    assert review["version"] == sha(review["preview_token"]) == sha(TOKEN)
    assert len(review["key"]) == 64 and all(c in "0123456789abcdef" for c in review["key"])
    assert review["changes"] == [SHOWN]
    assert TOKEN not in r.out and review["key"] not in r.out
    assert intents(cli) == []


@pytest.mark.parametrize("answer", [
    preview_answer(version=V),
    preview_answer(changes=[CHANGE] * 2),
    preview_answer(changes=[dict(CHANGE, id=n + 1) for n in range(501)]),
    # Valid in every part, but its review would be larger than a commit reads.
    preview_answer(token="t" * 900000,
                   changes=[dict(CHANGE, id=n + 1, input={"location": "x" * 204800}) for n in range(7)]),
])
def test_a_refused_preview_leaves_no_review(prof, portal, work, answer):
    r = preview(prof, portal, work, answer)
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)
    assert sorted(os.listdir(work)) == ["in.csv"]


def test_an_interrupted_preview_removes_its_empty_review_and_the_rerun_works(prof, cli, portal, work):
    portal.allow(42, "POST", ROUTE + "/import/preview")
    portal.capabilities(42)
    portal.me()
    portal.mutation("POST", PROFILES + "/import/preview", status=200, body=preview_answer(), delay=30)
    source = private(work / "in.csv", CSV)
    assert interrupted(cli, portal, signal.SIGHUP, "POST", PROFILES + "/import/preview", "import", "12", "--input",
                       source, "--review-file", str(work / "r.json"), "--yes") == (-signal.SIGHUP, b"", b"")
    assert os.listdir(work) == ["in.csv"]

    r = preview(prof, portal, work)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads((work / "r.json").read_text())["changes"] == [SHOWN]


def test_a_dry_run_preview_writes_no_review(prof, portal, work):
    portal.allow(42, "POST", ROUTE + "/import/preview")
    portal.capabilities(42)
    portal.expect("POST", PROFILES + "/import/preview", body=preview_answer())
    r = prof("import", "12", "--input", "-", "--review-file", str(work / "r.json"), "--dry-run", input=CSV)
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)["data"]
    assert (out["dry_run"], out["review_file_saved"]) == (True, False)
    assert os.listdir(work) == []


def commit_answer(portal, status=200, updated=1):
    portal.allow(42, "POST", ROUTE + "/import")
    portal.capabilities(42)
    portal.me()
    review = json.loads(open(portal.review_path).read())

    def check(req):
        assert req.headers.get("idempotency-key") == review["key"]
        assert req.headers.get("if-match") == '"' + review["version"] + '"'
        assert req.json() == {"preview_token": review["preview_token"]}, req.body
    return portal.workspace_change(42, 12, "POST", PROFILES + "/import", "workspace.profiles.csv.import",
                                   {"workspace_id": 12, "version": V2, "free": True, "updated": updated},
                                   status=status, check=check)


@pytest.fixture
def reviewed(prof, portal, work):
    """A review written by a real preview; its path is kept on the portal."""
    r = preview(prof, portal, work)
    assert r.code == 0, r
    portal.review_path = str(work / "r.json")
    return portal.review_path


def commit(prof, review, **kw):
    return prof("import", "12", "--input", review, "--commit", "--confirm-workspace", "12", **kw)


def test_a_commit_sends_the_review_once_under_its_own_key(prof, portal, cli, reviewed):
    commit_answer(portal)
    r = commit(prof, reviewed)
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)
    assert out["data"] == {"free": True, "updated": 1, "version": V2, "workspace_id": 12}
    assert out["operation"]["action"] == "workspace.profiles.csv.import"
    assert intents(cli) == []
    assert sorted(os.listdir(os.path.dirname(reviewed))) == ["in.csv", "r.json"]


def test_a_commit_leaves_the_folder_of_its_review_as_it_was(prof, portal, tmp_path, monkeypatch):
    shared = tmp_path / "shared"  # like /tmp: anyone may write, the sticky bit guards
    shared.mkdir()
    shared.chmod(0o1777)
    r = preview(prof, portal, shared)
    assert r.code == 0, r
    portal.review_path = str(shared / "r.json")
    monkeypatch.chdir(shared)
    # By its bare name: refused after reading (another Workspace), then sent.
    r = prof("import", "13", "--input", "r.json", "--commit", "--confirm-workspace", "13")
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)
    commit_answer(portal)
    r = commit(prof, "r.json")
    assert (r.code, r.err) == (0, ""), r
    assert mode(shared) == 0o1777
    assert sorted(os.listdir(shared)) == ["in.csv", "r.json"]


def test_an_unconfirmed_commit_sends_the_same_key_again(prof, portal, cli, reviewed):
    portal.allow(42, "POST", ROUTE + "/import")
    portal.capabilities(42, times=2)
    portal.me(times=2)
    problem = {"type": "about:blank", "title": "Precondition failed", "status": 412}
    portal.mutation("POST", PROFILES + "/import", status=412, body=problem, times=2)
    for _ in range(2):
        r = commit(prof, reviewed)
        # The review's own key is no intent: no line names it; no problem document.
        assert (r.code, r.out, r.err) == (6, "", COMMIT_FAILED), r
        assert "Precondition" not in r.err
    keys = [req.headers.get("idempotency-key") for req in portal.log if req.path == PROFILES + "/import"]
    assert keys == [json.loads(open(reviewed).read())["key"]] * 2
    assert intents(cli) == []


def test_a_review_for_another_endpoint_sends_nothing(prof, portal, work, reviewed):
    review = json.loads(open(reviewed).read())
    review["endpoint"] = "https://portal.example"
    copy = private(work / "edited.json", review)
    sent = len(portal.log)
    r = commit(prof, copy)
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)
    assert len(portal.log) == sent


@pytest.mark.parametrize("edit", [
    lambda r: dict(r, schema=2),
    lambda r: dict(r, extra=1),
    lambda r: dict(r, key=r["key"].upper()),
    lambda r: dict(r, version=V),
    lambda r: dict(r, workspace=13),
])
def test_a_review_failing_its_checks_sends_nothing(prof, portal, work, reviewed, edit):
    copy = private(work / "edited.json", edit(json.loads(open(reviewed).read())))
    sent = len(portal.log)
    r = commit(prof, copy)
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)
    assert len(portal.log) == sent


def test_a_review_edited_during_the_commit_is_not_sent(prof, portal, cli, reviewed):
    # The capability list arrives late: time to change the review between
    # its reading and the first run of the guard.
    entry = portal.allow(42, "POST", ROUTE + "/import")
    portal.expect("GET", "/api/v1/accounts/42/capabilities", delay=1.5,
                  body={"data": {"account_id": 42, "operations": [entry]}})
    portal.me()
    proc = cli.start("--endpoint", portal.origin, "--account", "42", "workspace", "mailbox", "profile", "import",
                     "12", "--input", reviewed, "--commit", "--confirm-workspace", "12",
                     env={"ORVANTA_ACCESS_TOKEN": "tok"})
    portal.wait_for("GET", "/api/v1/accounts/42/capabilities", count=2)
    with open(reviewed, "r+") as f:  # the same file, one character changed
        text = f.read()
        f.seek(0)
        f.write(text.replace('"schema": 1', '"schema": 1 '))
    out, err = proc.communicate(timeout=30)
    assert (proc.returncode, out, err.decode()) == (6, b"", NOT_SENT + COMMIT_FAILED)
    assert not any(req.path == PROFILES + "/import" for req in portal.log)


# --- bulk -------------------------------------------------------------------------------

BULK = {"owners": [{"kind": "user", "id": 7, "version": V}, {"kind": "shared", "id": 7, "version": V2}],
        "fields": {"location": "Utrecht", "department": None}}


@pytest.mark.parametrize("action,code", [("workspace.profiles.bulk", 0),
                                         ("workspace.profiles.csv.import", 4)])
def test_bulk_sends_the_body_under_its_version(prof, portal, cli, work, action, code):
    portal.allow(42, "POST", ROUTE + "/bulk")
    portal.capabilities(42)
    portal.me()

    def check(req):
        assert req.headers.get("if-match") == f'"{V}"'
        assert req.json() == BULK, req.body
    portal.workspace_change(42, 12, "POST", PROFILES + "/bulk", action,
                            {"workspace_id": 12, "version": V2, "free": True, "updated": 2}, check=check)
    r = prof("bulk", "12", "--input", private(work / "b.json", BULK), "--version", f'"{V}"', "--yes")
    if code:
        assert (r.code, r.out, r.err) == (code, "", OPERATION_REFUSED)
        return
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)
    assert out["data"] == {"free": True, "updated": 2, "version": V2, "workspace_id": 12}
    assert set(out["operation"]) == {"id", "account_id", "action", "status"}
    assert intents(cli) == []


@pytest.mark.parametrize("data", [
    {"workspace_id": 12, "version": V2, "free": True, "updated": 501},
    {"workspace_id": 12, "version": V2, "free": False, "updated": 2},
])
def test_an_unverified_bulk_answer_prints_nothing(prof, portal, work, data):
    portal.allow(42, "POST", ROUTE + "/bulk")
    portal.capabilities(42)
    portal.me()
    portal.workspace_change(42, 12, "POST", PROFILES + "/bulk", "workspace.profiles.bulk", data)
    r = prof("bulk", "12", "--input", private(work / "b.json", BULK), "--version", V, "--yes")
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)
