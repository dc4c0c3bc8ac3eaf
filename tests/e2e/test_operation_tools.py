"""Operation re-approval and database users against the fake portal: the
capability gate, the bound send with its idempotency key, the protected
answer verified field by field, every failure re-messaged under its own exit
code, and a password that never reaches an output or a local file."""
import json

import pytest

NOT_CONFIRMED = ("The original operation was not confirmed. Preserve its request intent and inspect the original "
                 "service; no protected provider response was displayed.\n")
USAGE = ("Read the exact Workspace and current version; confirm its ID and actual target company separately from "
         "the administration grant context.\n")
ACCOUNT = "/api/v1/accounts/42"
CAPS = ("GET", ACCOUNT + "/capabilities")
ME = ("GET", "/api/v1/me")
UPPER = "3F2504E0-4F89-11D3-9A0C-0305E82C3301"
LOWER = UPPER.lower()
REAPPROVE = ACCOUNT + f"/operations/{LOWER}/reapprove"
USERS = ACCOUNT + "/hosting/subscriptions/3/databases/9/users"
HEX = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
PASSWORD = "Zq7-unique-p\u00e4ssword-81"


@pytest.fixture
def tool(orv):
    """orvanta with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return run


def allow(portal, route):
    portal.allow(42, "POST", "/accounts/{account}" + route)
    portal.capabilities(42)


def reapprove_sent(req):
    assert len(req.headers.get("idempotency-key", "")) == 48, req.headers.get("idempotency-key")
    assert req.json() == {}


def test_reapproval_is_sent_once_and_prints_the_verified_answer(tool, portal):
    allow(portal, "/operations/{operation}/reapprove")
    portal.me()
    portal.reapproval(42, LOWER, task_ids=(7, 2), check=reapprove_sent)
    r = tool("operations", "reapprove", UPPER, "--yes")
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)
    assert out["data"]["task_ids"] == [7, 2]
    assert out["data"]["original_operation_id"] == LOWER
    assert out["data"]["status"] == "queued"
    assert out["operation"]["action"] == "operations.reapprove"
    assert set(out["operation"]) == {"id", "account_id", "action", "status"}
    assert portal.requests() == [CAPS, ME, ("POST", REAPPROVE)]


def test_a_reapproval_preview_sends_no_key(tool, portal):
    allow(portal, "/operations/{operation}/reapprove")

    def check(req):
        assert "idempotency-key" not in req.headers
        assert req.headers.get("x-orvanta-dry-run") == "true"
        assert req.json() == {"dry_run": True}
    portal.reapproval(42, LOWER, check=check)
    r = tool("operations", "reapprove", LOWER, "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"account_id": 42, "action": "operations.reapprove", "dry_run": True,
                                          "plan": {"operation_id": LOWER, "preserves_original_order": True,
                                                   "creates_invoice": False}}}


@pytest.mark.parametrize("setup,code", [
    ({"enabled": False}, 4),
    ({"data": {"task_ids": [3, 3]}}, 4),
    ({"data": {"original_operation_id": UPPER}}, 4),
    ({"status": 403}, 4),
    ({"status": 409}, 6),
])
def test_a_failed_reapproval_shows_only_the_module_message(tool, portal, setup, code):
    portal.allow(42, "POST", "/accounts/{account}/operations/{operation}/reapprove",
                 enabled=setup.get("enabled", True))
    portal.capabilities(42)
    if setup.get("enabled", True):
        portal.me()
        if "status" in setup:
            portal.mutation("POST", REAPPROVE, status=setup["status"],
                            body={"title": "Owner verification is too old", "status": setup["status"]})
        else:
            portal.reapproval(42, LOWER, data=setup["data"])
    r = tool("operations", "reapprove", UPPER, "--yes")
    assert r.code == code, r
    assert r.out == ""
    assert r.err.endswith(NOT_CONFIRMED), r
    assert "Owner" not in r.err and "task" not in r.err


def test_a_declined_confirmation_keeps_its_code_under_the_module_message(tool, portal):
    allow(portal, "/operations/{operation}/reapprove")
    r = tool("operations", "reapprove", LOWER, "--no-input")
    assert (r.code, r.out, r.err) == (2, "", NOT_CONFIRMED)
    assert portal.requests() == [CAPS]


def test_a_reapproval_preview_that_would_invoice_is_refused(tool, portal):
    allow(portal, "/operations/{operation}/reapprove")
    portal.reapproval(42, LOWER, plan={"creates_invoice": True})
    r = tool("operations", "reapprove", LOWER, "--dry-run")
    assert (r.code, r.out, r.err) == (4, "", NOT_CONFIRMED)


def user_input(tmp_path, username="app_user", password=PASSWORD, **more):
    path = tmp_path / "u.json"
    path.write_text(json.dumps({"username": username, "password": password, **more}))
    path.chmod(0o600)
    return str(path)


def test_a_database_user_is_created_without_the_password_leaving_the_body(tool, portal, cli, tmp_path):
    allow(portal, "/hosting/subscriptions/{subscription}/databases/{database}/users")
    portal.me()

    def check(req):
        assert req.headers.get("if-match") == f'"{HEX}"', req.headers.get("if-match")
        assert req.json() == {"username": "app_user", "password": PASSWORD}
        assert "idempotency-key" in req.headers
    portal.database_user(42, 3, 9, "app_user", check=check)
    r = tool("hosting", "databases", "users", "create", "9", "--subscription", "3", "--version", f'"{HEX}"',
             "--from-file", user_input(tmp_path), "--yes")
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)
    assert out["data"] == {"database_id": 9, "username": "app_user"}
    assert out["operation"]["action"] == "hosting.databases.users.create"
    secret = PASSWORD.encode()
    assert secret not in r.out.encode() and secret not in r.err.encode()
    for f in cli.config_dir.rglob("*"):
        if f.is_file():
            assert secret not in f.read_bytes(), f
            assert json.dumps(PASSWORD).encode() not in f.read_bytes(), f


def test_a_database_user_preview_from_standard_input(tool, portal, tmp_path):
    allow(portal, "/hosting/subscriptions/{subscription}/databases/{database}/users")
    portal.database_user(42, 3, 9, "app_user")
    r = tool("hosting", "databases", "users", "create", "9", "--subscription", "3", "--version", HEX,
             "--from-file", "-", "--dry-run", input=json.dumps({"username": "app_user", "password": PASSWORD}))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["plan"] == {"subscription_id": 3, "database_id": "9", "username": "app_user"}
    assert PASSWORD not in r.out


@pytest.mark.parametrize("given,err", [
    ({"username": "1a"}, "The protected input requires an ASCII username of 1 to 32 letters/digits/underscores "
                         "beginning with a letter.\n"),
    ({"password": "a" * 15}, "The protected password requires 16 to 128 characters without ASCII control bytes; its "
                             "bytes are never normalized.\n"),
    ({"host": "db.example"}, USAGE),
])
def test_database_user_input_is_refused_before_any_request(tool, portal, tmp_path, given, err):
    fields = {"username": "app_user", "password": PASSWORD}
    fields.update(given)
    path = tmp_path / "u.json"
    path.write_text(json.dumps(fields))
    path.chmod(0o600)
    r = tool("hosting", "databases", "users", "create", "9", "--subscription", "3", "--version", HEX,
             "--from-file", str(path), "--yes")
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []


def test_a_repeated_member_in_the_input_is_refused_like_malformed_input(tool, portal):
    def create(text):
        return tool("hosting", "databases", "users", "create", "8", "--subscription", "5", "--version", HEX,
                    "--from-file", "-", "--yes", input=text)
    malformed = create('{"username":"a","password":' + json.dumps(PASSWORD))
    repeated = create('{"username":"a","username":"b","password":' + json.dumps(PASSWORD) + "}")
    assert (malformed.code, malformed.out) == (2, ""), malformed
    assert (repeated.code, repeated.out, repeated.err) == (2, "", malformed.err)
    assert repeated.err == "Input must be a JSON object without trailing JSON or text.\n"
    assert portal.log == []


@pytest.mark.parametrize("args,err", [
    (["operations", "reapprove", "3f2504e0-4f89-11d3-9a0c-0305e82c330", "--yes"], USAGE),
    (["hosting", "databases", "users", "create", "9", "--subscription", "3", "--version", HEX.upper(), "--yes"],
     USAGE),
    (["hosting", "databases", "users", "create", "9", "--subscription", "3", "--version", HEX, "--yes"],
     "Provide a protected JSON file or stdin with username/password, plus the exact subscription, database and "
     "current database version.\n"),
])
def test_command_line_refusals_send_nothing(tool, portal, args, err):
    r = tool(*args)
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []
