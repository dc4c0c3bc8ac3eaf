"""Delegates, mailing lists and rooms against the fake portal: input refused
before anything is sent, paged lists, items reduced to their fixed keys,
writes through the mutation pipeline with their receipts and previews, and
answers that fail verification."""
import json

import pytest

USAGE = ("Use workspace delegates list|access WORKSPACE MAILBOX or set|remove WORKSPACE OWNER DELEGATE; workspace "
         "lists|rooms list|create WORKSPACE or get|update|delete WORKSPACE RESOURCE. Typed list members use WORKSPACE "
         "LIST KIND ID; room managers use WORKSPACE ROOM MAILBOX. Writes need --version; create/update/delegate set "
         "use --input FILE. Delete confirms --confirm-address ADDRESS --yes. All four features are free; no product, "
         "order or billing fields are accepted.\n")
WORKSPACE_ID = ("Read the exact Workspace and current version; confirm its ID and actual target company separately "
                "from the administration grant context.\n")
NOT_VERIFIED = ("The mail collaboration response was not verified. Preserve its original operation and request key; "
                "no private mail-server fields were displayed.\n")
NOT_CONFIRMED = ("The original administration result was not confirmed. Preserve its operation and request intent; "
                 "do not replace an uncertain change.\n")

ACCOUNT = "/api/v1/accounts/42"
CAPABILITIES = ACCOUNT + "/capabilities"
ME = "/api/v1/me"
WS = ACCOUNT + "/workspaces/12"
LISTS = WS + "/mailing-lists"
ROOMS = WS + "/rooms"
WS_ROUTE = "/accounts/{account}/workspaces/{workspace}"

V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
V2 = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b"
OPERATION = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"

MEMBER = {"key": "shared_mailbox-15", "kind": "shared_mailbox", "id": 15, "address": "sales@example.com"}
LIST = {"id": 7, "workspace_id": 12, "domain_id": 5, "local_part": "team", "display_name": "Team",
        "address": "team@example.com", "status": "active", "revision": 4, "version": V2, "free": True,
        "members": [MEMBER], "aliases": ["all@example.com"]}
ROOM = {"id": 9, "workspace_id": 12, "address": "board@example.com", "version": V2, "free": True, "kind": "room",
        "capacity": 12, "location": "2nd floor",
        "managers": [{"key": "mailbox-31", "kind": "mailbox", "id": 31, "address": "ann@example.com"}]}
DELEGATION = {"id": 3, "mailbox_id": 34, "delegate_mailbox_id": 56, "mailbox_address": "ann@example.com",
              "delegate_address": "bob@example.com", "level": "full", "send_as": True, "calendar_level": "write",
              "status": "active", "source": "portal", "version": V2}


def internal(item, **changes):
    """item with changes, plus server fields that are never shown."""
    out = dict(item, smtp_host="mx7.internal")
    out.update(changes)
    return out


def operation(action):
    return {"account_id": 42, "action": action, "id": OPERATION, "status": "queued"}


def receipt(action, resource, **data):
    d = {"resource_id": resource, "workspace_id": 12, "version": V2, "free": True, "task_ids": [81],
         "delivery_status": "queued", "mailbox_host": "mx7.internal"}
    d.update(data)
    return {"data": d, "operation": operation(action)}


def shown(answer):
    """What a verified receipt of receipt() shows."""
    data = {k: v for k, v in answer["data"].items() if k != "mailbox_host"}
    return {"data": data, "operation": answer["operation"]}


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def private_file(path, document, mode=0o600):
    path.write_text(json.dumps(document))
    path.chmod(mode)
    return str(path)


def sent(method, body, key=True, dry_run=False):
    """A check of a write: this JSON body, If-Match with the version in one
    pair of quotes, a key unless it is a preview."""
    def check(req):
        assert req.headers.get("authorization") == "Bearer tok"
        assert req.headers.get("if-match") == f'"{V}"', req.headers.get("if-match")
        assert ("idempotency-key" in req.headers) == key
        assert req.headers.get("x-orvanta-dry-run") == ("true" if dry_run else None)
        assert req.json() == body, req.body
    return check


def write(portal, method, path, template, body, answer, preview=None):
    """Enable the route and expect the capability read, /me (not for a
    preview) and the write itself."""
    portal.allow(42, method, WS_ROUTE + template)
    portal.capabilities(42)
    if preview is None:
        portal.me()
    return portal.mutation(method, path, body=answer, preview=preview["data"] if preview else None,
                           check=sent(method, dict(body, dry_run=True) if preview else body, key=preview is None,
                                      dry_run=preview is not None))


@pytest.fixture
def ws(orv):
    """orvanta workspace with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", "workspace", *args, **kw)
    return run


# --- input refused before any request -----------------------------------------

@pytest.mark.parametrize("args,err", [
    (["delegates", "list", "12", "034"], WORKSPACE_ID),
    (["lists", "members", "add", "12", "7", "group", "0042", "--version", V], WORKSPACE_ID),
    (["lists", "list", "12", "--limit", "0"], WORKSPACE_ID),
    (["rooms", "managers", "remove", "12", "9", "31", "--version", V.upper()], WORKSPACE_ID),
    (["lists", "members", "add", "12", "7", "group", "42", "--version", V], USAGE),
    (["lists", "members", "add", "12", "7", "Mailbox", "42", "--version", V], USAGE),
    (["lists", "get", "12", "7", "--dry-run"], USAGE),
    (["delegates", "access", "12", "34", "--idempotency-key", "k"], USAGE),
    (["rooms", "managers", "add", "12", "9", "31", "--version", V, "--all"], USAGE),
    (["lists", "list", "12", "--limit", "101"], USAGE),
    (["lists", "get", "12", "7", "8", "9"], USAGE),
    (["lists", "delete", "12", "7", "--version", V, "--confirm-address", "team@example.com"], USAGE),
    (["rooms", "delete", "12", "9", "--version", V, "--confirm-address", "board", "--yes"], USAGE),
])
def test_input_is_refused_before_any_request(ws, portal, cli, args, err):
    r = ws(*args)
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []
    assert intents(cli) == []


@pytest.mark.parametrize("args,doc", [
    (["delegates", "set", "12", "1", "2"], {"level": "read", "send_as": True, "calendar_level": "none"}),
    (["delegates", "set", "12", "1", "2"], {"level": "full", "send_as": True}),
    (["delegates", "set", "12", "1", "2"], {"level": "full", "send_as": False, "calendar_level": "all"}),
    (["delegates", "set", "12", "1", "2"], {"level": "none", "send_as": False, "calendar_level": "none",
                                            "dry_run": False}),
    (["lists", "create", "12"], {"domain_id": 5.0, "local_part": "team"}),
    (["lists", "create", "12"], {"domain_id": "5", "local_part": "team"}),
    (["lists", "create", "12"], {"domain_id": 5, "local_part": "t" * 65}),
    (["lists", "create", "12"], {"domain_id": 5, "local_part": "team", "product_id": 3}),
    (["lists", "update", "12", "7"], {"members": [{"kind": "alias", "id": 3, "note": "x"}]}),
    (["lists", "update", "12", "7"], {}),
    (["rooms", "create", "12"], {"domain_id": 5, "local_part": "board"}),
    (["rooms", "update", "12", "9"], {"kind": "hall"}),
    (["rooms", "update", "12", "9"], {"manager_ids": [0]}),
])
def test_documents_are_checked_before_any_request(ws, portal, tmp_path, args, doc):
    path = private_file(tmp_path / "doc.json", doc)
    r = ws(*args, "--input", path, "--version", V, "--yes")
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert portal.log == []


def test_no_account_is_named_after_the_input_is_checked(cli, portal):
    r = cli("--endpoint", portal.origin, "workspace", "lists", "get", "12", "7", env={"ORVANTA_ACCESS_TOKEN": "tok"})
    assert (r.code, r.out, r.err) == (2, "", WORKSPACE_ID)
    r = cli("--endpoint", portal.origin, "workspace", "lists", "get", "12", "x", env={"ORVANTA_ACCESS_TOKEN": "tok"})
    assert (r.code, r.out, r.err) == (2, "", WORKSPACE_ID)
    r = cli("--endpoint", portal.origin, "workspace", "lists", "get", "12", "7", "--dry-run",
            env={"ORVANTA_ACCESS_TOKEN": "tok"})
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert portal.log == []


# --- reads ------------------------------------------------------------------------

def test_lists_list_all_reads_every_page_in_order(ws, portal):
    second = dict(LIST, id=8, address="ops@example.com")
    portal.pages(LISTS, [[internal(LIST)], [internal(second)]], meta={"total": 2, "etag": "e1"})
    r = ws("lists", "list", "12", "--all")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [LIST, second], "meta": {"etag": "e1"}}
    assert portal.requests() == [("GET", LISTS + "?limit=100"), ("GET", LISTS + "?limit=100&cursor=c2")]


def test_lists_list_sends_its_cursor_form_encoded(ws, portal):
    portal.expect("GET", LISTS + "?limit=100&cursor=a+b%26c", body={"data": [], "meta": {"next_cursor": "d"}})
    r = ws("lists", "list", "12", "--cursor", "a b&c")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [], "meta": {"next_cursor": "d"}}


def test_rooms_get_and_managers_list(ws, portal):
    portal.expect("GET", ROOMS + "/9", body={"data": internal(ROOM)})
    portal.expect("GET", ROOMS + "/9/managers", body={"data": [internal(ROOM["managers"][0])]})
    r = ws("rooms", "get", "12", "9", "--all")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": ROOM}
    r = ws("rooms", "managers", "list", "12", "9")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": ROOM["managers"]}


def test_delegates_list_and_access_check_their_own_mailbox(ws, portal):
    custom = dict(DELEGATION, id=4, level="custom", calendar_level="custom", source="user")
    portal.expect("GET", WS + "/mailboxes/34/delegates", body={"data": [internal(DELEGATION), internal(custom)],
                                                               "meta": {"next_cursor": "n", "mailbox_version": V2}})
    portal.expect("GET", WS + "/mailboxes/56/delegations", body={"data": [internal(DELEGATION)]})
    r = ws("delegates", "list", "12", "34")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [DELEGATION, custom], "meta": {"next_cursor": "n", "mailbox_version": V2}}
    r = ws("delegates", "access", "12", "56")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": [DELEGATION]}


def test_delegates_do_not_page(ws, portal):
    portal.expect("GET", WS + "/mailboxes/34/delegates", body={"data": [DELEGATION], "meta": {"next_cursor": "n"}})
    r = ws("delegates", "list", "12", "34", "--all")
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)


@pytest.mark.parametrize("args,path,answer", [
    (["lists", "get", "12", "7"], LISTS + "/7", {"data": dict(LIST, id=8)}),
    (["lists", "get", "12", "7"], LISTS + "/7", {"data": dict(LIST, aliases=["all"])}),
    (["lists", "get", "12", "7"], LISTS + "/7",
     {"data": dict(LIST, members=[dict(MEMBER, kind="alias", key="mailbox-15")])}),
    (["lists", "list", "12"], LISTS + "?limit=100", {"data": [dict(LIST, workspace_id=13)]}),
    (["rooms", "get", "12", "9"], ROOMS + "/9", {"data": dict(ROOM, managers=None, members=[])}),
    (["delegates", "list", "12", "34"], WS + "/mailboxes/34/delegates", {"data": [dict(DELEGATION, mailbox_id=35)]}),
    (["delegates", "list", "12", "34"], WS + "/mailboxes/34/delegates", {"data": [dict(DELEGATION, send_as="yes")]}),
    (["delegates", "list", "12", "34"], WS + "/mailboxes/34/delegates",
     {"data": [dict(DELEGATION, level="custom", source="admin")]}),
    (["delegates", "access", "12", "34"], WS + "/mailboxes/34/delegations", {"data": [DELEGATION]}),
])
def test_answers_that_fail_verification_show_nothing(ws, portal, args, path, answer):
    portal.expect("GET", path, body=answer)
    r = ws(*args)
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)


# --- writes -------------------------------------------------------------------

def test_a_list_member_is_added_with_one_send(ws, portal, cli):
    member = LISTS + "/7/members/mailbox-3"
    answer = receipt("workspace.lists.members.add", 7)
    write(portal, "PUT", member, "/mailing-lists/{list}/members/{member}", {}, answer)
    r = ws("lists", "members", "add", "12", "7", "mailbox", "3", "--version", f'"{V}"', "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == shown(answer)
    assert portal.requests() == [("GET", CAPABILITIES), ("GET", ME), ("PUT", member)]
    assert portal.log[-1].body == b"{}"
    assert intents(cli) == []


def test_create_shows_the_created_list(ws, portal, cli, tmp_path):
    doc = {"domain_id": 5, "local_part": "team", "members": [{"kind": "alias", "id": 3}], "aliases": []}
    path = private_file(tmp_path / "list.json", doc)
    answer = {"data": internal(LIST, task_ids=[81, 82], delivery_status="queued"),
              "operation": operation("workspace.lists.create")}
    write(portal, "POST", LISTS, "/mailing-lists", doc, answer)
    r = ws("lists", "create", "12", "--input", path, "--version", V, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": dict(LIST, task_ids=[81, 82], delivery_status="queued"),
                                 "operation": operation("workspace.lists.create")}
    assert intents(cli) == []


def test_delegate_set_and_room_delete_take_their_own_routes(ws, portal, cli):
    doc = {"level": "full", "send_as": True, "calendar_level": "freebusy"}
    set_answer = receipt("workspace.delegates.set", 1)
    write(portal, "PUT", WS + "/mailboxes/1/delegates/2", "/mailboxes/{owner}/delegates/{delegate}", doc, set_answer)
    delete_answer = receipt("workspace.rooms.delete", 9)
    write(portal, "DELETE", ROOMS + "/9", "/rooms/{room}", {"confirm_address": "Board@example.com"}, delete_answer)
    r = ws("delegates", "set", "12", "1", "2", "--input", "-", "--version", V, "--yes", input=json.dumps(doc))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == shown(set_answer)
    r = ws("rooms", "delete", "12", "9", "--version", V, "--confirm-address", "Board@example.com", "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == shown(delete_answer)
    assert intents(cli) == []


PREVIEW_SHAPED = {"data": {"dry_run": True, "action": "workspace.rooms.managers.add", "account_id": 42,
                           "plan": {"workspace_id": 12, "resource_id": 9, "free": True}}}


@pytest.mark.parametrize("answer,code,err", [
    (receipt("workspace.rooms.managers.add", 9, task_ids=[]), 4, NOT_CONFIRMED),
    (receipt("workspace.rooms.managers.add", 9, task_ids=[5, 5]), 4, NOT_CONFIRMED),
    ({"data": receipt("workspace.rooms.managers.add", 9)["data"]}, 4, NOT_CONFIRMED),
    (receipt("workspace.rooms.managers.remove", 9), 4, NOT_CONFIRMED),
    (receipt("workspace.rooms.managers.add", 9, free=False), 6, NOT_VERIFIED),
    (receipt("workspace.rooms.managers.add", 9, version=V2[:63]), 6, NOT_VERIFIED),
    (receipt("workspace.rooms.managers.add", 9, resource_id=31), 6, NOT_VERIFIED),
    (receipt("workspace.rooms.managers.add", 9, delivery_status="awaiting_payment"), 6, NOT_VERIFIED),
    # A preview-shaped answer to a real send proves nothing about the change.
    (PREVIEW_SHAPED, 6, NOT_VERIFIED),
])
def test_an_unverified_receipt_keeps_the_intent(ws, portal, cli, answer, code, err):
    write(portal, "PUT", ROOMS + "/9/managers/31", "/rooms/{room}/managers/{mailbox}", {}, answer)
    r = ws("rooms", "managers", "add", "12", "9", "31", "--version", V, "--yes")
    assert (r.code, r.out, r.err) == (code, "", err)
    assert len(intents(cli)) == 1


def test_a_preview_shows_only_its_plan(ws, portal, cli):
    preview = json.loads(json.dumps(PREVIEW_SHAPED))
    preview["data"]["plan"]["mailbox_host"] = "mx7.internal"
    preview["data"]["request_id"] = "internal"
    write(portal, "PUT", ROOMS + "/9/managers/31", "/rooms/{room}/managers/{mailbox}", {}, None, preview=preview)
    r = ws("rooms", "managers", "add", "12", "9", "31", "--version", V, "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == PREVIEW_SHAPED
    assert portal.requests() == [("GET", CAPABILITIES), ("PUT", ROOMS + "/9/managers/31")]
    assert intents(cli) == []


@pytest.mark.parametrize("change", [{"action": "workspace.rooms.managers.remove"}, {"account_id": 43},
                                    {"dry_run": None}])
def test_a_preview_that_does_not_match_is_refused(ws, portal, change):
    preview = json.loads(json.dumps(PREVIEW_SHAPED))
    preview["data"].update(change)
    preview["data"] = {k: v for k, v in preview["data"].items() if v is not None}
    write(portal, "PUT", ROOMS + "/9/managers/31", "/rooms/{room}/managers/{mailbox}", {}, None, preview=preview)
    r = ws("rooms", "managers", "add", "12", "9", "31", "--version", V, "--dry-run")
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)


def test_wait_follows_the_operation_of_a_verified_receipt(ws, portal, cli):
    action = "workspace.rooms.managers.remove"
    op = portal.operation(42, ["running", "succeeded"], action=action)
    answer = receipt(action, 9)
    answer["operation"]["id"] = op
    write(portal, "DELETE", ROOMS + "/9/managers/31", "/rooms/{room}/managers/{mailbox}", {}, answer)
    portal.operation_polls(42, op, times=2)
    r = ws("rooms", "managers", "remove", "12", "9", "31", "--version", V, "--yes", "--wait")
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)["data"]
    assert (out["id"], out["status"], out["action"]) == (op, "succeeded", action)
    assert intents(cli) == []
