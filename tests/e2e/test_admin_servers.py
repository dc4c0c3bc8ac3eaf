"""Provider servers against the fake portal: input and credentials refused
before anything is sent, list pages held to their cursors, single reads to
their id and ETag, and changes whose receipts must hold what was submitted,
without a credential ever reaching either stream."""
import json
import os

import pytest

from portal import SERVER_VERSION as V, hosting_server, server_change, workspace_server

INVALID = ("Read the exact provider configuration and ETag, confirm the selected server, and use protected input "
           "for credentials. Unverified responses are not displayed.\n")
SECRET_FLAG = ("Secret fields cannot be supplied through command-line flags, including nested JSON; use a protected "
               "JSON file or stdin.\n")
EXCLUDED = ("Exchange is excluded from this API and CLI release and will be rebuilt separately. No request was "
            "submitted.\n")

ACCOUNT = "/api/v1/accounts/42"
CAPABILITIES = ACCOUNT + "/capabilities"
ME = "/api/v1/me"
HOSTING = ACCOUNT + "/admin/hosting/servers"
WORKSPACE = ACCOUNT + "/admin/workspace/servers"
ROUTE = "/accounts/{account}/admin/hosting/servers"
PASSWORD = "0123456789abcdef"
DOCUMENT = {"hostname": "web1.example.com", "ipv4": "192.0.2.10", "username": "admin", "password": PASSWORD}


@pytest.fixture
def admin(orv):
    """orvanta with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return run


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def document(tmp_path, doc, name="s.json"):
    path = tmp_path / name
    path.write_text(json.dumps(doc))
    os.chmod(path, 0o600)
    return str(path)


def sent(body, if_match=None, dry_run=False):
    """A check of a change: this JSON body and If-Match, a key unless it is a preview."""
    def check(req):
        assert req.headers.get("if-match") == if_match, req.headers.get("if-match")
        assert ("idempotency-key" in req.headers) != dry_run, req.headers.get("idempotency-key")
        assert req.headers.get("x-orvanta-dry-run") == ("true" if dry_run else None)
        assert req.json() == body, "the body differs"  # not shown: it may hold the password
    return check


# --- refused before any request ---------------------------------------------------------

@pytest.mark.parametrize("args, doc", [
    (["delete", "12", "--confirm-server", "012", "--version", '"V"', "--yes"], None),
    (["list", "--cursor", "007"], None),
    (["list", "--limit", "101"], None),
    (["list", "--search", "<b>"], None),
    (["get", "05"], None),
    (["update", "12", "--set", "is_default=true", "--yes"], None),
    (["update", "12", "--version", '""', "--set", "is_default=true", "--yes"], None),
    (["create", "--yes"], dict(DOCUMENT, hostname="192.0.2.10")),
    (["create", "--yes"], dict(DOCUMENT, max_websites=0)),
    (["create", "--yes"], dict(DOCUMENT, password=PASSWORD[:15])),
    (["create", "--yes"], dict(DOCUMENT, api_key="k")),
])
def test_input_is_refused_before_any_request(admin, portal, cli, tmp_path, args, doc):
    extra = ["--from-file", document(tmp_path, doc)] if doc is not None else []
    r = admin("admin", "hosting", "servers", *args, *extra)
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []
    assert intents(cli) == []


def test_a_password_on_the_command_line_is_refused(admin, portal):
    r = admin("admin", "hosting", "servers", "create", "--set", "password=x", "--yes")
    assert (r.code, r.out, r.err) == (2, "", SECRET_FLAG)
    assert portal.log == []


def test_exchange_servers_are_excluded(admin, portal):
    r = admin("admin", "exchange", "servers", "list")
    assert (r.code, r.out, r.err) == (4, "", EXCLUDED)
    assert portal.log == []


# --- reads --------------------------------------------------------------------------

def test_list_sends_the_query_in_key_order_and_never_prints_a_password(admin, portal):
    path = HOSTING + "?cursor=40&limit=100&status=active"
    portal.expect("GET", path, body={"data": [hosting_server(41, password=PASSWORD), hosting_server(45)],
                                     "meta": {"next_cursor": None, "total": 2}})
    r = admin("admin", "hosting", "servers", "list", "--cursor", "40", "--status", "active")
    assert (r.code, r.err) == (0, ""), r
    assert PASSWORD not in r.out
    shown = json.loads(r.out)
    assert [row["id"] for row in shown["data"]] == [41, 45]
    assert shown["meta"] == {"next_cursor": None}
    assert shown["data"][0]["has_credentials"] == "[redacted]"
    assert portal.requests() == [("GET", path)]


def test_list_all_follows_the_id_cursors(admin, portal):
    portal.expect("GET", WORKSPACE + "?limit=2",
                  body={"data": [workspace_server(3), workspace_server(8)], "meta": {"next_cursor": "8"}})
    portal.expect("GET", WORKSPACE + "?cursor=8&limit=2",
                  body={"data": [workspace_server(9)], "meta": {"next_cursor": None}})
    r = admin("admin", "workspace", "servers", "list", "--limit", "2", "--all")
    assert (r.code, r.err) == (0, ""), r
    assert [row["id"] for row in json.loads(r.out)["data"]] == [3, 8, 9]


@pytest.mark.parametrize("rows", [
    [hosting_server(5), hosting_server(5)],
    [hosting_server(6), hosting_server(5)],
    [hosting_server(5, version=V[:63])],
    [hosting_server(5, hostname="https://web5.example.com/?x=1")],
])
def test_a_list_page_that_fails_verification_prints_nothing(admin, portal, rows):
    portal.expect("GET", HOSTING + "?limit=100", body={"data": rows, "meta": {"next_cursor": None}})
    r = admin("admin", "hosting", "servers", "list")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_get_prints_the_row_with_its_etag_as_received(admin, portal):
    row = workspace_server(52, kind="meet", status="pending")
    portal.expect("GET", WORKSPACE + "/52", body={"data": dict(row, installer_token="never shown")},
                  headers={"ETag": f'"{V}"'})
    r = admin("admin", "workspace", "servers", "get", "52")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": dict(row, has_credentials="[redacted]"), "meta": {"etag": f'"{V}"'}}


@pytest.mark.parametrize("reply", [
    {"body": {"data": hosting_server(53)}},
    {"body": {"data": hosting_server(52)}, "headers": {"ETag": '"' + "a" * 64 + '"'}},
])
def test_get_of_another_server_or_version_prints_nothing(admin, portal, reply):
    portal.expect("GET", HOSTING + "/52", **reply)
    r = admin("admin", "hosting", "servers", "get", "52")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


# --- changes ------------------------------------------------------------------------

def test_create_sends_the_document_as_written_and_never_shows_the_password(admin, portal, cli, tmp_path):
    portal.allow(42, "POST", ROUTE)
    portal.capabilities(42)
    portal.me()
    server_change(portal, 42, "hosting", "POST", check=sent(DOCUMENT))
    r = admin("admin", "hosting", "servers", "create", "--from-file", document(tmp_path, DOCUMENT), "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert PASSWORD not in r.out + r.err
    shown = json.loads(r.out)
    assert shown["data"]["hostname"] == "https://web1.example.com:8443"
    assert shown["data"]["has_credentials"] == "[redacted]"
    assert shown["meta"] == {"etag": f'"{V}"'}
    assert portal.requests() == [("GET", CAPABILITIES), ("GET", ME), ("POST", HOSTING)]
    assert intents(cli) == []


def test_create_from_stdin(admin, portal):
    portal.allow(42, "POST", ROUTE)
    portal.capabilities(42)
    portal.me()
    server_change(portal, 42, "hosting", "POST", check=sent(DOCUMENT))
    r = admin("admin", "hosting", "servers", "create", "--from-file", "-", "--yes", input=json.dumps(DOCUMENT))
    assert (r.code, r.err) == (0, ""), r


def test_a_receipt_with_the_bare_host_name_prints_nothing_and_keeps_the_intent(admin, portal, cli, tmp_path):
    portal.allow(42, "POST", ROUTE)
    portal.capabilities(42)
    portal.me()
    server_change(portal, 42, "hosting", "POST",
                  receipt=hosting_server(61, hostname="web1.example.com", ipv4="192.0.2.10"))
    r = admin("admin", "hosting", "servers", "create", "--from-file", document(tmp_path, DOCUMENT), "--yes")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert len(intents(cli)) == 1


def test_update_sends_the_version_as_typed(admin, portal, cli):
    portal.allow(42, "PATCH", ROUTE + "/{id}")
    portal.capabilities(42)
    portal.me()
    server_change(portal, 42, "hosting", "PATCH", id=12, check=sent({"max_websites": 5}, if_match=f'"{V}"'))
    r = admin("admin", "hosting", "servers", "update", "12", "--version", f'"{V}"', "--set", "max_websites=5",
              "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["max_websites"] == 5
    assert intents(cli) == []


def test_delete_confirms_the_server_and_keeps_the_supplier_server(admin, portal, cli):
    portal.allow(42, "DELETE", ROUTE + "/{id}")
    portal.capabilities(42)
    portal.me()
    server_change(portal, 42, "hosting", "DELETE", id=12, check=sent({"confirm_server_id": 12}, if_match='"V"'))
    r = admin("admin", "hosting", "servers", "delete", "12", "--confirm-server", "12", "--version", '"V"', "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"removed": True, "server_id": 12, "supplier_server_deleted": False}}
    assert intents(cli) == []


def test_a_delete_that_removed_the_supplier_server_prints_nothing(admin, portal, cli):
    portal.allow(42, "DELETE", ROUTE + "/{id}")
    portal.capabilities(42)
    portal.me()
    portal.mutation("DELETE", HOSTING + "/12", status=200,
                    body={"data": {"removed": True, "server_id": 12, "supplier_server_deleted": True}})
    r = admin("admin", "hosting", "servers", "delete", "12", "--confirm-server", "12", "--version", '"V"', "--yes")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert len(intents(cli)) == 1


@pytest.mark.parametrize("account, code", [(42, 0), (43, 2)])
def test_a_preview_must_name_the_selected_account(admin, portal, cli, account, code):
    portal.allow(42, "PATCH", ROUTE + "/{id}")
    portal.capabilities(42)
    preview = {"account_id": account, "action": "admin.hosting.servers.update", "dry_run": True,
               "plan": {"server_id": "12", "supplier_server_deleted": False, "note": "not shown"}}
    portal.expect("PATCH", HOSTING + "/12", body={"data": preview},
                  check=sent({"is_default": True, "dry_run": True}, if_match=V, dry_run=True))
    r = admin("--dry-run", "admin", "hosting", "servers", "update", "12", "--version", V, "--set", "is_default=true")
    assert r.code == code, r
    if code == 0:
        assert json.loads(r.out) == {"data": {"account_id": 42, "action": "admin.hosting.servers.update",
                                              "dry_run": True,
                                              "plan": {"server_id": 12, "supplier_server_deleted": False}}}
    else:
        assert (r.out, r.err) == ("", INVALID)
    assert intents(cli) == []
