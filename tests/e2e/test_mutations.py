"""The safe mutation path against the fake portal: capability gate, preview,
confirmation, identity binding, the idempotency key kept on disk until the
receipt proves the outcome, waiting for the operation, inspection and
acknowledgement of an uncertain original, and crash safety."""
import fcntl
import hashlib
import json
import os
import re
import time

import pytest

from portal import STAMP, TOKEN_PATH, USER, token_answer
from test_reads import problem_line

ACCOUNT = 42
THINGS = "/api/v1/accounts/42/things"
ZONES = "/api/v1/accounts/42/dns/zones"
RECEIPTS = "/api/v1/accounts/42/operations/original-receipt"
CAPS = ("GET", "/api/v1/accounts/42/capabilities")
ME = ("GET", "/api/v1/me")
OTHER = "user:9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"
ANSWER = {"data": {"id": 7, "name": "x"}}

NOT_ENABLED = ("This operation is not enabled for this account and connection. "
               "Run orvanta capabilities to inspect supported actions.\n")
NEEDS_YES = "This action needs explicit --yes; server approval and policies still apply.\n"
NOT_INCLUDED = "The selected company is not included in this authenticated connection; no mutation was submitted.\n"
NOT_VERIFIED = "The authenticated connection could not be verified; no mutation was submitted.\n"
INVALID_IDENTITY = "The authenticated connection identity is invalid; no mutation was submitted.\n"
BINDING_REVIEW = ("The original request connection binding needs review. "
                  "Preserve the original metadata; no replacement mutation was submitted.\n")
KEY_SHAPE = ('--idempotency-key must be 16 to 128 characters of ASCII letters, digits, ".", "_", ":" and "-"; '
             "no request was submitted.\n")
READ_ONLY_KEY = ("This is a read-only inspection of an original request. "
                 "Omit a new idempotency key; no replacement request is allocated.\n")
ONE_TIME = ("One-time credentials require a protected file export. "
            "Use a typed credentials, transfer-code, panel or webhook command with --file.\n")
NO_ANSWER = ("Request did not complete; mutations are not retried automatically. "
             "Network or TLS error contacting the configured server.\n")
RECEIPT_REVIEW = ("The original request is still running or needs review. Its pending intent is retained; "
                  "inspect the original operation before submitting another action.\n")
RECEIPT_MALFORMED = "The original request receipt is malformed; its pending intent is retained.\n"
UNRESOLVED = ("The original request remains unresolved. Preserve its original key and connection; "
              "no mutation was submitted under the new grant.\n")
ACK_NOTHING_PENDING = ("Original acknowledgement needs an existing automatic request, its exact succeeded operation "
                       "UUID, and the original input. It never creates or submits a mutation.\n")
ACK_MISUSED = ("Use original acknowledgement only with the api command, the original mutation method/path/input and "
               "an existing automatic pending request. It performs read-only inspection and stops.\n")
ACKNOWLEDGED = ("The matching pending automatic request was acknowledged and cleared. Its permanent original-key "
                "binding remains. This command stopped without submitting another mutation.\n")

# What every bound change carries, and nothing more.
BOUND_HEADERS = {"host", "user-agent", "accept", "authorization", "content-type", "content-length", "idempotency-key"}


def key_line(key):
    return f"Request intent: {key}. Reuse it when checking or retrying an uncertain outcome.\n"


def summary(op, status):
    ok = status == "succeeded"
    return (f"Original operation {op}: {status}; request succeeded: {str(ok).lower()}; "
            f"reconciliation required: {str(not ok).lower()}. "
            "No historical result was disclosed and no task completion was asserted.\n")


def review(op):
    return (f"Review this original request before explicitly acknowledging --confirm-original-operation {op}. "
            "Acknowledgement clears only its automatic pending request and stops; it never replays the action.\n")


def intent_name(origin, method, path, profile="default"):
    text = "\0".join(["orvanta-bound-intent-v2", profile, origin, method, path])
    return f"intent-{hashlib.sha256(text.encode()).hexdigest()}.json"


def binding_name(origin, key, account=ACCOUNT):
    text = json.dumps(["orvanta-mutation-binding-v1", origin, account, key], separators=(",", ":"))
    return f"mutation-binding-{hashlib.sha256(text.encode()).hexdigest()}.json"


def binding_bytes(origin, key, method, path, principal=USER):
    record = {"schema": 1, "endpoint": origin, "account_id": ACCOUNT, "key": key, "method": method, "path": path,
              "principal_id": principal}
    return json.dumps(record, separators=(",", ":")).encode()


def records(cli):
    """(names of the intent files, names of the binding files) in the private directory."""
    d = cli.config_dir
    return sorted(p.name for p in d.glob("intent-*.json")), sorted(p.name for p in d.glob("mutation-binding-*.json"))


def private(path):
    return path.stat().st_mode & 0o777 == 0o600


def pending_key(cli, portal, method="POST", path=THINGS):
    """The key of the one pending intent of `method` `path`, after checking
    that it is the only intent, private, and a valid record."""
    name = intent_name(portal.origin, method, path)
    assert records(cli)[0] == [name]
    file = cli.config_dir / name
    assert private(file)
    record = json.loads(file.read_bytes())
    assert file.read_bytes() == json.dumps(record, separators=(",", ":")).encode()  # compact
    assert list(record) == ["schema", "key", "created", "principal_id", "body_sha256"]
    assert record["schema"] == 2 and record["principal_id"] == USER
    assert re.fullmatch(r"[0-9a-f]{64}", record["body_sha256"]), record
    assert re.fullmatch(r"[0-9a-f]{48}", record["key"]), record
    # UTC with the shortest exact fraction: none, or 3, 6 or 9 digits
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?Z", record["created"]), record
    assert not re.search(r"\.(\d{3})*000Z$", record["created"]), record
    return record["key"]


def assert_confirmed(cli, portal, key, method="POST", path=THINGS, principal=USER):
    """The intent is gone and the key's binding alone is left, unchanged and private."""
    intents, bindings = records(cli)
    assert intents == []
    assert bindings == [binding_name(portal.origin, key)]
    file = cli.config_dir / bindings[0]
    assert file.read_bytes() == binding_bytes(portal.origin, key, method, path, principal)
    assert cli.config_dir.stat().st_mode & 0o777 == 0o700
    assert all(private(f) for f in cli.config_dir.iterdir()), sorted(cli.config_dir.iterdir())


def sent_keys(portal, method="POST", path=THINGS):
    return [r.headers.get("idempotency-key") for r in portal.log if (r.method, r.path) == (method, path)]


@pytest.fixture
def run(orv):
    """orv with --account 42 and JSON output."""
    return lambda *args, **kw: orv("--account", str(ACCOUNT), "-o", "json", *args, **kw)


# --- a bound change -----------------------------------------------------------

@pytest.mark.parametrize("args,method,template,path,body,extra", [
    (["api", "/things", "-X", "POST", "--yes"], "POST", "/accounts/{account}/things", THINGS, {}, {}),
    (["api", "/things", "-X", "post", "--yes"], "post", "/api/v1/accounts/{account}/things", THINGS, {}, {}),
    (["api", "/things/5", "-X", "PATCH", "--set", "name=y", "--version", 'W/"3"', "--yes"], "PATCH",
     "/accounts/{account}/things/{id}", THINGS + "/5", {"name": "y"}, {"if-match": 'W/"3"'}),
    (["dns", "zones", "create", "--set", "name=x", "--yes"], "POST", "/accounts/{account}/dns/zones", ZONES,
     {"name": "x"}, {}),
    (["dns", "zones", "delete", "9", "--yes"], "DELETE", "/accounts/{account}/dns/zones/{zone}", ZONES + "/9",
     {}, {}),
], ids=["api-post", "api-lower-case", "api-patch-if-match", "zones-create", "zones-delete"])
def test_a_bound_change_is_sent_once_with_its_key_and_leaves_only_its_binding(
        run, cli, portal, args, method, template, path, body, extra):
    wire = method.upper()
    portal.allow(ACCOUNT, "GET", template, read_only=True)  # another method: not this change's entry
    portal.allow(ACCOUNT, method, template)
    portal.capabilities(ACCOUNT)
    portal.me()
    portal.mutation(wire, path, body=ANSWER)
    r = run(*args)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == ANSWER
    assert portal.requests() == [CAPS, ME, (wire, path)]
    sent = portal.log[2]
    assert set(sent.headers) == BOUND_HEADERS | set(extra)
    assert all(sent.headers[k] == v for k, v in extra.items())
    assert sent.headers["authorization"] == "Bearer tok"
    assert sent.headers["content-type"] == "application/json"
    assert json.loads(sent.body) == body
    key = sent.headers["idempotency-key"]
    assert re.fullmatch(r"[0-9a-f]{48}", key)
    assert_confirmed(cli, portal, key, wire, path)


def test_a_read_only_operation_is_sent_directly(run, cli, portal):
    path = THINGS + "/5/actions/check"
    portal.allow(ACCOUNT, "POST", "/accounts/{account}/things/{id}/actions/check", read_only=True)
    portal.capabilities(ACCOUNT)
    portal.mutation("POST", path, status=200, body=ANSWER)
    r = run("api", "/things/5/actions/check", "-X", "POST", "--no-input")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == ANSWER
    assert portal.requests() == [CAPS, ("POST", path)]
    assert "idempotency-key" not in portal.log[1].headers
    assert records(cli) == ([], [])


# --- uncertain outcomes ---------------------------------------------------------

@pytest.mark.parametrize("reply,code,err", [
    ({"status": 409, "body": {"type": "about:blank", "title": "Conflict", "detail": "Key in use."}}, 6,
     problem_line(409, title="Conflict", detail="Key in use.", type="about:blank")),
    ({"status": 503, "raw": b"", "headers": {"Retry-After": "0"}}, 1, problem_line(503)),
    ({"status": 429, "raw": b"", "headers": {"Retry-After": "0"}}, 7, problem_line(429)),
    ({"body": ANSWER, "fault": "drop-after-read"}, 1, NO_ANSWER),
    ({"body": ANSWER, "fault": "truncate"}, 1, "Could not read the API response.\n"),
], ids=["409", "503-not-retried", "429-not-retried", "dropped", "cut-short"])
def test_an_uncertain_outcome_keeps_the_key_and_the_rerun_sends_it_again(run, cli, portal, reply, code, err):
    portal.allow(ACCOUNT, "POST", "/accounts/{account}/things")
    portal.capabilities(ACCOUNT, times=2)
    portal.me(times=2)
    portal.mutation("POST", THINGS, **reply)
    portal.mutation("POST", THINGS, body=ANSWER)

    first = run("api", "/things", "-X", "POST", "--yes")
    key = pending_key(cli, portal)
    assert (first.code, first.out, first.err) == (code, "", key_line(key) + err)
    assert sent_keys(portal) == [key]
    assert records(cli)[1] == [binding_name(portal.origin, key)]

    again = run("api", "/things", "-X", "POST", "--yes")
    assert (again.code, again.err) == (0, ""), again
    assert json.loads(again.out) == ANSWER
    assert portal.requests() == [CAPS, ME, ("POST", THINGS)] * 2
    assert sent_keys(portal) == [key, key]
    assert_confirmed(cli, portal, key)


def test_a_receipt_that_names_a_member_twice_is_not_a_verified_outcome(run, cli, portal):
    portal.allow(ACCOUNT, "POST", "/accounts/{account}/things")
    portal.capabilities(ACCOUNT)
    portal.me()
    portal.mutation("POST", THINGS, raw=b'{"data":{},"operation":{"id":"op","status":"failed"},'
                                        b'"operation":{"id":"op","status":"succeeded"}}')
    r = run("api", "/things", "-X", "POST", "--yes")
    key = pending_key(cli, portal)
    assert (r.code, r.out, r.err) == (1, "", key_line(key) + "Server returned invalid JSON.\n")
    assert records(cli)[1] == [binding_name(portal.origin, key)]


@pytest.mark.parametrize("reply,code,err", [
    ({"body": ANSWER}, 0, ""),
    ({"status": 409, "body": {"title": "Conflict"}}, 6, problem_line(409, title="Conflict")),
], ids=["confirmed", "409"])
def test_a_given_key_is_pinned_and_named_but_never_recorded_as_an_intent(run, cli, portal, reply, code, err):
    key = "given-key:0123456789.abc_DEF"
    portal.allow(ACCOUNT, "POST", "/accounts/{account}/things")
    portal.capabilities(ACCOUNT)
    portal.me()
    portal.mutation("POST", THINGS, **reply)
    r = run("api", "/things", "-X", "POST", "--yes", "--idempotency-key", key)
    assert (r.code, r.err) == (code, err if code == 0 else key_line(key) + err), r
    assert portal.requests() == [CAPS, ME, ("POST", THINGS)]
    assert sent_keys(portal) == [key]
    assert_confirmed(cli, portal, key)


@pytest.mark.parametrize("reply,code,err", [
    ({"status": 202, "body": ANSWER}, 6, RECEIPT_REVIEW),
    ({"body": {"data": {"requires_reconciliation": "false"}}}, 6, RECEIPT_REVIEW),
    ({"body": {"data": {}, "operation": {"id": "op", "status": "running"}}}, 6, RECEIPT_REVIEW),
    ({"body": {"data": {}, "operation": {"id": "op", "status": "Succeeded"}}}, 1, RECEIPT_MALFORMED),
    ({"body": {"data": {}, "operation": "op"}}, 1, RECEIPT_MALFORMED),
], ids=["202", "reconciliation-text", "running", "unknown-status", "operation-text"])
def test_an_unconfirmable_receipt_keeps_the_intent_without_a_key_line(run, cli, portal, reply, code, err):
    portal.allow(ACCOUNT, "POST", "/accounts/{account}/things")
    portal.capabilities(ACCOUNT)
    portal.me()
    portal.mutation("POST", THINGS, **reply)
    r = run("api", "/things", "-X", "POST", "--yes")
    assert (r.code, r.out, r.err) == (code, "", err)
    key = pending_key(cli, portal)
    assert sent_keys(portal) == [key]


# --- refusals -------------------------------------------------------------------

def _nothing(portal):
    pass


def _no_capability(portal):
    portal.allow(ACCOUNT, "POST", "/accounts/{account}/others")
    portal.capabilities(ACCOUNT)


def _capability(**entry):
    def setup(portal):
        portal.allow(ACCOUNT, **{"method": "POST", "path": "/accounts/{account}/things", **entry})
        portal.capabilities(ACCOUNT)
    return setup


def _bound(identity=None, **reply):
    def setup(portal):
        _capability()(portal)
        if identity is None and not reply:
            portal.me()
        else:
            portal.expect("GET", "/api/v1/me", body={"data": identity}, **reply)
    return setup


@pytest.mark.parametrize("setup,args,code,err,sent", [
    (_no_capability, ["--yes"], 4, NOT_ENABLED, [CAPS]),
    (_capability(enabled=False), ["--yes"], 4, NOT_ENABLED, [CAPS]),
    (_capability(enabled="true"), ["--yes"], 4, NOT_ENABLED, [CAPS]),
    (_capability(method="POS"), ["--yes"], 4, NOT_ENABLED, [CAPS]),
    (_capability(path="/accounts/{account}/things/{id}"), ["--yes"], 4, NOT_ENABLED, [CAPS]),
    (_capability(), ["--no-input"], 2, NEEDS_YES, [CAPS]),
    (_capability(), [], 2, NEEDS_YES, [CAPS]),
    (_capability(read_only="true"), [], 2, NEEDS_YES, [CAPS]),
    (_bound({"principal_id": USER, "account_ids": [7, 43]}), ["--yes"], 4, NOT_INCLUDED, [CAPS, ME]),
    (_bound({"principal_id": USER, "account_ids": [42, 42]}), ["--yes"], 3, INVALID_IDENTITY, [CAPS, ME]),
    (_bound({"principal_id": "user:ABC", "account_ids": [42]}), ["--yes"], 3, INVALID_IDENTITY, [CAPS, ME]),
    (_bound(status=401), ["--yes"], 3, NOT_VERIFIED, [CAPS, ME]),
    # A key is looked at only where one would be bound: after the capability
    # read has told a change from a read, before any question or record.
    (_capability(), ["--idempotency-key", "my-key-123"], 2, KEY_SHAPE, [CAPS]),
    (_capability(), ["--yes", "--idempotency-key", "short-key-15chr"], 2, KEY_SHAPE, [CAPS]),
    (_capability(), ["--yes", "--idempotency-key", "k" * 129], 2, KEY_SHAPE, [CAPS]),
    (_capability(), ["--yes", "--idempotency-key", "key/with/a/slash/in/it"], 2, KEY_SHAPE, [CAPS]),
    (_capability(read_only=True), ["--yes", "--idempotency-key", "a" * 48], 2, READ_ONLY_KEY, [CAPS]),
    (_capability(read_only=True), ["--yes", "--idempotency-key", "my-key-123"], 2, READ_ONLY_KEY, [CAPS]),
    (_nothing, ["--confirm-original-operation", "3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d"], 2,
     ACK_NOTHING_PENDING, []),
    (_nothing, ["--confirm-original-operation", "3F2C8A51-6D4E-4B7A-9C10-2E5F7A8B9C0D"], 2, ACK_MISUSED, []),
    (_nothing, ["--confirm-original-operation", "3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d", "--dry-run"], 2,
     ACK_MISUSED, []),
], ids=["no-entry", "disabled", "enabled-text", "method-prefix", "other-route", "no-input", "no-terminal",
        "read-only-text", "account-not-bound", "duplicate-account", "bad-principal", "me-401", "key-of-10", "key-too-short",
        "key-too-long", "key-with-slash", "read-only-with-key", "read-only-with-key-of-10",
        "acknowledge-nothing-pending",
        "acknowledge-upper-case", "acknowledge-dry-run"])
def test_refusals_send_nothing_more_and_keep_no_record(run, cli, portal, setup, args, code, err, sent):
    setup(portal)
    r = run("api", "/things", "-X", "POST", *args)
    assert (r.code, r.out, r.err) == (code, "", err)
    assert portal.requests() == sent
    assert not cli.config_dir.exists() or records(cli) == ([], [])


@pytest.mark.parametrize("account", ["9223372036854775808", "18446744073709551615"])
def test_a_change_for_an_account_no_binding_takes_sends_nothing(orv, cli, portal, account, tmp_path):
    for args in (["api", "/things", "-X", "POST", "--yes"],
                 ["dns", "zones", "delete", "5", "--version", "v1", "--confirm-resource", "5", "--yes"],
                 ["domains", "transfer-code", "17", "--version", "e1", "--file", str(tmp_path / "code.txt"), "--yes"]):
        r = orv("--account", account, *args)
        assert (r.code, r.out, r.err) == (2, "", "Select a valid numeric company before binding a request.\n"), r
    assert portal.log == [] and not (tmp_path / "code.txt").exists()
    assert not cli.config_dir.exists() or records(cli) == ([], [])
    # A read keeps the wider range of accounts.
    portal.expect("GET", f"/api/v1/accounts/{account}/things?limit=100", body={"data": []})
    r = orv("--account", account, "-o", "json", "api", "/things")
    assert (r.code, r.err) == (0, ""), r


@pytest.mark.parametrize("args", [
    ["api", "/hosting/subscriptions/5/actions/password-reset", "-X", "POST"],
    ["api", "/hosting/subscriptions/5/ACTIONS/Panel-Password-Reveal/", "-X", "POST"],
    ["api", "/domains/5/actions/%74ransfer-code", "-X", "POST"],
    ["api", "/webhooks", "-X", "POST"],
    ["api", "/credential-claims/5/consume", "-X", "PUT"],
    ["domains", "actions", "run", "5", "transfer-code"],
])
def test_one_time_secret_routes_send_nothing(run, cli, portal, args):
    r = run(*args, "--yes")
    assert (r.code, r.out, r.err) == (2, "", ONE_TIME)
    assert portal.log == []
    assert not cli.config_dir.exists() or records(cli) == ([], [])


# --- previews -------------------------------------------------------------------

@pytest.mark.parametrize("args,path,template,sent,out", [
    (["api", "/things", "-X", "POST", "--set", "name=x", "--set", "dry_run=no"], THINGS,
     "/accounts/{account}/things", {"name": "x", "dry_run": True}, None),
    (["dns", "zones", "create", "--set", "name=x"], ZONES, "/accounts/{account}/dns/zones",
     {"name": "x", "dry_run": True}, None),
    (["api", "/hosting/subscriptions/5/actions/password-reset", "-X", "POST"],
     "/api/v1/accounts/42/hosting/subscriptions/5/actions/password-reset",
     "/accounts/{account}/hosting/subscriptions/{id}/actions/password-reset", {"dry_run": True},
     {"data": {"dry_run": True, "one_time": True}}),
    # A preview carries no key, so a key it could not bind is not looked at.
    (["api", "/things", "-X", "POST", "--set", "name=x", "--idempotency-key", "my-key-123"], THINGS,
     "/accounts/{account}/things", {"name": "x", "dry_run": True}, None),
], ids=["api", "zones-create", "one-time-secret", "api-with-a-key-of-10"])
def test_a_preview_is_sent_once_with_the_header_and_keeps_nothing(run, cli, portal, args, path, template, sent,
                                                                   out):
    portal.allow(ACCOUNT, "POST", template)
    portal.capabilities(ACCOUNT)
    portal.mutation("POST", path)
    r = run(*args, "--dry-run", "--no-input")
    assert (r.code, r.err) == (0, ""), r
    assert portal.requests() == [CAPS, ("POST", path)]
    preview = portal.log[1]
    assert preview.headers["x-orvanta-dry-run"] == "true"
    assert set(preview.headers) == BOUND_HEADERS - {"idempotency-key"} | {"x-orvanta-dry-run"}
    assert preview.json() == sent
    expected = {"data": {"dry_run": True, "request": {"method": "POST", "path": path, "body": sent}}}
    assert json.loads(r.out) == (expected if out is None else out)
    assert not cli.config_dir.exists() or records(cli) == ([], [])
    assert portal.processed == {}


# --- waiting for the operation ----------------------------------------------------

@pytest.mark.parametrize("final,code,err", [
    ("succeeded", 0, ""),
    ("failed", 1, "Operation {op} ended without success.\n"),
])
def test_wait_follows_the_operation_of_the_answer(run, cli, portal, final, code, err):
    op = portal.operation(ACCOUNT, ["running", final], action="things.create")
    portal.allow(ACCOUNT, "POST", "/accounts/{account}/things")
    portal.capabilities(ACCOUNT)
    portal.me()
    portal.mutation("POST", THINGS, body={"data": {"id": 7}, "operation": {"id": op, "status": "queued"}}, operation=op)
    portal.operation_polls(ACCOUNT, op, times=2)
    r = run("api", "/things", "-X", "POST", "--yes", "--wait")
    assert (r.code, r.err) == (code, err.format(op=op)), r
    assert json.loads(r.out) == {"data": {"id": op, "account_id": ACCOUNT, "status": final,
                                          "action": "things.create", "created_at": STAMP, "updated_at": STAMP}}
    assert portal.requests() == [CAPS, ME, ("POST", THINGS)] + [("GET", f"/api/v1/accounts/42/operations/{op}")] * 2
    assert_confirmed(cli, portal, portal.log[2].headers["idempotency-key"])


# --- an uncertain original under another principal ----------------------------------

@pytest.mark.parametrize("state,switch", [("succeeded", True), ("failed", True), ("succeeded", False)],
                         ids=["succeeded", "failed", "same-principal"])
def test_an_uncertain_original_is_inspected_and_acknowledged_never_sent_again(run, cli, portal, state, switch):
    runs = 3 if switch else 2
    op = portal.operation(ACCOUNT, [state], action="things.create")
    portal.allow(ACCOUNT, "POST", "/accounts/{account}/things")
    portal.allow(ACCOUNT, "POST", "/accounts/{account}/operations/original-receipt", read_only=True)
    portal.capabilities(ACCOUNT, times=runs)
    portal.me(times=runs)
    portal.mutation("POST", THINGS, body=ANSWER, operation=op, fault="drop-after-read")
    portal.original_receipts(ACCOUNT, times=runs - 1)

    first = run("api", "/things", "-X", "POST", "--yes")
    key = pending_key(cli, portal)
    assert (first.code, first.out, first.err) == (1, "", key_line(key) + NO_ANSWER)
    binding = cli.config_dir / binding_name(portal.origin, key)
    kept = binding.read_bytes()

    if switch:  # the connection now acts for another person: nothing is sent under the new grant
        portal.principal = OTHER
        inspected = run("api", "/things", "-X", "POST", "--yes")
        guidance = review(op) if state == "succeeded" else ""
        assert (inspected.code, inspected.out, inspected.err) == (6, "", summary(op, state) + guidance + UNRESOLVED)
        assert pending_key(cli, portal) == key

    acknowledged = run("api", "/things", "-X", "POST", "--confirm-original-operation", op)
    assert portal.requests() == [CAPS, ME, ("POST", THINGS)] + [CAPS, ME, ("POST", RECEIPTS)] * (runs - 1)
    for inspection in portal.log[5::3]:
        assert inspection.json() == {"original_principal_id": USER, "original_key": key,
                                     "request": {"method": "POST", "path": THINGS, "body": {}}}
        assert inspection.headers["accept"] == "application/json"
        assert inspection.headers["accept-encoding"] == "identity"
        assert inspection.headers["authorization"] == "Bearer tok"
        assert "idempotency-key" not in inspection.headers
    assert sent_keys(portal) == [key]
    assert binding.read_bytes() == kept
    if state != "succeeded":
        assert (acknowledged.code, acknowledged.out, acknowledged.err) == (6, "", summary(op, state) + UNRESOLVED)
        assert pending_key(cli, portal) == key
        return
    assert (acknowledged.code, acknowledged.err) == (0, summary(op, state) + ACKNOWLEDGED), acknowledged
    assert json.loads(acknowledged.out) == {
        "data": None,
        "operation": {"id": op, "account_id": ACCOUNT, "action": "things.create", "status": "succeeded",
                      "created_at": STAMP, "updated_at": STAMP},
        "receipt": {"read_only": True, "original_principal_id": USER, "request_matched": True,
                    "original_request_succeeded": True, "requires_reconciliation": False,
                    "local_pending_resolved": True, "task_completion_asserted": False, "supplier_reads": False,
                    "supplier_mutations": False}}
    assert_confirmed(cli, portal, key)


def test_a_binding_changed_while_the_request_is_in_flight_is_not_confirmed(run, cli, portal):
    portal.allow(ACCOUNT, "POST", "/accounts/{account}/things")
    portal.capabilities(ACCOUNT)
    portal.me()
    portal.mutation("POST", THINGS, body=ANSWER, delay=1.0)
    proc = cli.start("--endpoint", portal.origin, "--account", str(ACCOUNT), "api", "/things", "-X", "POST", "--yes",
                     env={"ORVANTA_ACCESS_TOKEN": "tok"})
    sent = portal.wait_for("POST", THINGS)[0]
    binding = cli.config_dir / binding_name(portal.origin, sent.headers["idempotency-key"])
    binding.write_bytes(binding.read_bytes().replace(b'"schema":1', b'"schema":1 '))
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out, err) == (6, b"", BINDING_REVIEW.encode())
    assert pending_key(cli, portal) == sent.headers["idempotency-key"]


# --- crash safety -------------------------------------------------------------------

SERVICE = ["--service-client-id", "svc-client", "--service-secret-stdin"]


class Crash:
    """Runs of one intended change (POST /things) killed at a chosen step."""

    def __init__(self, cli, portal):
        self.cli = cli
        self.portal = portal
        self.key = None
        portal.allow(ACCOUNT, "POST", "/accounts/{account}/things")

    def start(self, *extra, stdin=b""):
        proc = self.cli.start("--endpoint", self.portal.origin, "--account", str(ACCOUNT), "-o", "json",
                              "api", "/things", "-X", "POST", "--yes", *extra, env={"ORVANTA_ACCESS_TOKEN": "tok"})
        proc.stdin.write(stdin)
        proc.stdin.close()
        proc.stdin = None  # written and closed: communicate() leaves it alone
        return proc

    def posts(self):
        return len(sent_keys(self.portal))

    def kill(self, proc):
        assert proc.poll() is None, "the run ended before it could be killed"
        proc.kill()
        proc.communicate(timeout=10)

    def hold(self, lock):
        """Takes the flock of `lock` (an existing lock file of the binary)."""
        fd = os.open(lock, os.O_RDWR)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return fd

    def release(self, fd):
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)

    # Each kill point: a run stopped at its step, then killed.
    def before_send(self):
        # A service client whose token is never reused: every token the
        # command asks for is a grant of its own, and the fourth, taken for
        # the last identity check just before the send, never comes.
        p = self.portal
        p.discovery(times=4)
        p.client_credentials_grant("svc-client", "s3cret", token_answer("svc", expires_in=10), times=3)
        p.client_credentials_grant("svc-client", "s3cret", token_answer("svc", expires_in=10), delay=30)
        p.capabilities(ACCOUNT)
        p.me()
        posts = self.posts()
        proc = self.start(*SERVICE, stdin=b"s3cret")
        p.wait_for("POST", TOKEN_PATH, count=4)
        self.kill(proc)
        assert self.posts() == posts

    def binding_lock(self):
        # Needs the key: taken from the intent of an earlier run.
        assert self.key is not None, "binding-lock follows a kill point that allocated the key"
        p = self.portal
        p.capabilities(ACCOUNT)
        p.me()
        lock = self.cli.config_dir / (binding_name(p.origin, self.key) + ".lock")
        fd = self.hold(lock)
        try:
            posts, mes = self.posts(), sum(1 for r in p.log if (r.method, r.path) == ME)
            proc = self.start()
            p.wait_for(*ME, count=mes + 1)
            time.sleep(0.5)  # the send would follow within milliseconds
            self.kill(proc)
            assert self.posts() == posts
        finally:
            self.release(fd)

    def answer_delayed(self):
        self._killed_after_send(delay=30)

    def body_stalled(self):
        self._killed_after_send(fault="stall-body", delay=30, settle=0.3)

    def intent_lock(self):
        # The answer passes every check; the intent's removal waits for its
        # lock, which the test holds.
        p = self.portal
        p.capabilities(ACCOUNT)
        p.me()
        p.mutation("POST", THINGS, body=ANSWER, delay=1.0)
        posts = self.posts()
        proc = self.start()
        p.wait_for("POST", THINGS, count=posts + 1)
        fd = self.hold(self.cli.config_dir / (intent_name(p.origin, "POST", THINGS) + ".lock"))
        try:
            time.sleep(1.8)
            self.kill(proc)
        finally:
            self.release(fd)

    def _killed_after_send(self, settle=0.0, **reply):
        p = self.portal
        p.capabilities(ACCOUNT)
        p.me()
        p.mutation("POST", THINGS, body=ANSWER, **reply)
        proc = self.start()
        p.wait_for("POST", THINGS, count=self.posts() + 1)
        time.sleep(settle)
        self.kill(proc)

    def finish(self):
        p = self.portal
        p.capabilities(ACCOUNT)
        p.me()
        p.mutation("POST", THINGS, body=ANSWER)
        proc = self.start()
        out, err = proc.communicate(timeout=60)
        return proc.returncode, out.decode(), err.decode()


@pytest.mark.parametrize("points", [
    ["before_send"],
    ["before_send", "binding_lock"],
    ["answer_delayed"],
    ["body_stalled"],
    ["intent_lock"],
    ["before_send", "binding_lock", "answer_delayed", "body_stalled", "intent_lock"],
], ids=lambda points: "+".join(points))
def test_a_killed_run_never_loses_or_changes_the_key(cli, portal, points):
    crash = Crash(cli, portal)
    for point in points:
        getattr(crash, point)()
        key = pending_key(cli, portal)  # the killed run left its key behind
        assert crash.key in (None, key)
        crash.key = key
        assert records(cli)[1] == [binding_name(portal.origin, key)]
    code, out, err = crash.finish()
    assert (code, err) == (0, ""), (code, out, err)
    assert json.loads(out) == ANSWER
    keys = sent_keys(portal)
    assert keys and set(keys) == {crash.key}
    assert len(portal.processed) == 1
    assert_confirmed(cli, portal, crash.key)


def test_a_second_run_during_the_first_waits_for_it_and_sends_the_same_key(cli, portal):
    crash = Crash(cli, portal)
    portal.capabilities(ACCOUNT, times=2)
    portal.me(times=2)
    portal.mutation("POST", THINGS, body=ANSWER, delay=1.0, times=2)
    first = crash.start()
    portal.wait_for("POST", THINGS)
    second = crash.start()  # finds the pending intent, then waits for the binding's lock
    results = [(p.returncode, out.decode(), err.decode())
               for p in (first, second) for out, err in [p.communicate(timeout=60)]]
    assert [(code, json.loads(out), err) for code, out, err in results] == [(0, ANSWER, "")] * 2
    key = portal.log[2].headers["idempotency-key"]
    assert sent_keys(portal) == [key, key]
    assert portal.log[-1].received - portal.log[2].received >= 1.0  # sent after the first answer
    assert len(portal.processed) == 1
    assert_confirmed(cli, portal, key)
