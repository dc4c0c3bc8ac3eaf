"""DNS commands against the fake portal: input refused before anything is
sent, the automatic version read, record writes through the protected
pipeline and their uncertain saves, change-plan proposals, schedules, and
answers that fail verification."""
import datetime
import json

import pytest

INVALID = ("Use the exact DNS zone, record or webhook, supported bounded input and the current reviewed ETag. "
           "An unverified response is not displayed.\n")
SEGMENT = "Provide a single safe resource ID.\n"
UNCERTAIN = ("We could not confirm whether DNS was saved. Your request key is retained. "
             "Run `orvanta operations list --account 42` to check the request status before trying again.\n")
NEEDS_YES = "This action needs explicit --yes; server approval and policies still apply.\n"
NOT_ENABLED = ("This operation is not enabled for this account and connection. "
               "Run orvanta capabilities to inspect supported actions.\n")
NOT_CONFIRMED = ("The protected request was not confirmed. Inspect the original intent; "
                 "no confidential response was displayed.\n")
PRIVATE = "Private storage must be the same owned regular file, without links or shared access.\n"
KEY_LINE = "Request intent: {}. Reuse it when checking or retrying an uncertain outcome.\n"

ACCOUNT = "/api/v1/accounts/42"
CAPABILITIES = ACCOUNT + "/capabilities"
ME = "/api/v1/me"
ZONE = ACCOUNT + "/dns/zones/example.com"
RECORDS = ZONE + "/records"
RECORD_7 = RECORDS + "/7"
SCHEDULE = ZONE + "/scheduled-change"
CHANGE_PLANS = ACCOUNT + "/dns/change-plans"

V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
V2 = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b"
OPERATION = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"
MUTATION = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
PLAN = "0f8fad5b-d9cb-469f-a165-70867728950e"
SCHEDULED = "6e2a1d0f-9b8c-4d4e-8f3a-2b1c0d9e8f7a"
KEY = "dns-retry-key-0001"

UPDATE = ["dns", "records", "update", "Example.COM.", "7", "--name", "www", "--type", "a", "--value", "192.0.2.9"]
UPDATE_BODY = {"name": "www", "ttl": 3600, "type": "A", "value": "192.0.2.9"}


def at(seconds=3600):
    """An RFC 3339 UTC time this many seconds from now, whole seconds."""
    t = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(seconds=seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def bearer(req):
    assert req.headers.get("authorization") == "Bearer tok", req.headers.get("authorization")


# --- the portal's side of a DNS change ------------------------------------------

def records_read(portal, meta=None, data=None, **reply):
    """Expect one GET of the zone's records: rows `data` (default none) and a
    meta block naming example.com (zone 9) at version V with the ETag quoted."""
    block = {"etag": f'"{V}"', "version": V, "zone": "example.com", "zone_id": 9}
    block.update(meta or {})
    block = {k: v for k, v in block.items() if v is not None}
    if "raw" not in reply and "body" not in reply:
        reply["body"] = {"data": data or [], "meta": block}
    def check(req):
        bearer(req)
        assert "if-match" not in req.headers and req.body == b"", (req.headers, req.body)
    return portal.expect("GET", RECORDS, check=check, **reply)


def capabilities(portal, method, template, times=1):
    """Enable one operation of account 42 and expect `times` capability reads."""
    portal.allow(42, method, template)
    return portal.capabilities(42, times=times)


def me(portal, times=1):
    """Expect the identity read(s) of a bound send."""
    return portal.me(times=times)


def operation(action):
    return {"account_id": 42, "action": action, "id": OPERATION, "status": "succeeded"}


def record_answer(verb="update", record_id=7, **data):
    inner = {"zone_id": 9, "zone": "example.com", "record_action": verb, "requested_record_id": record_id,
             "status": "applied", "published": True, "version": V2, "id": OPERATION, "dns_mutation_id": MUTATION}
    inner.update(data)
    return {"data": inner, "operation": operation(f"dns.records.{verb}")}


def record_projection(verb="update", record_id=7):
    return {"data": {"dns_mutation_id": MUTATION, "id": OPERATION, "published": True, "record_action": verb,
                     "requested_record_id": record_id, "status": "applied", "version": V2, "zone": "example.com",
                     "zone_id": 9},
            "operation": operation(f"dns.records.{verb}")}


def sent(method, body=None, if_match=None, key=True, dry_run=False):
    """A check of a change request: exactly this JSON body, this If-Match (or
    none), an Idempotency-Key unless it is a preview, the preview header
    only for a preview."""
    def check(req):
        bearer(req)
        assert req.method == method
        assert req.headers.get("if-match") == if_match, req.headers.get("if-match")
        assert ("idempotency-key" in req.headers) == key, req.headers.get("idempotency-key")
        assert req.headers.get("x-orvanta-dry-run") == ("true" if dry_run else None)
        assert (req.json() if req.body else None) == body, req.body
    return check


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


@pytest.fixture
def dns(orv):
    """orvanta with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return run


def private_file(path, document, mode=0o600):
    path.write_text(json.dumps(document))
    path.chmod(mode)
    return str(path)


# --- input refused before any request -----------------------------------------

@pytest.mark.parametrize("args,err", [
    (["dns", "records", "update", "--name", "www", "--type", "A", "--value", "192.0.2.9", "--yes"], INVALID),
    (["dns", "records", "update", "example.com", "7", "--value", "192.0.2.9", "--yes"], INVALID),
    (["dns", "records", "list", "example.com", "--limit", "0"], INVALID),
    (["dns", "records", "list", "example.com", "--cursor", "c2"], INVALID),
    (["dns", "records", "list", "042"], INVALID),
    (["dns", "records", "list", "a/b"], SEGMENT),
    (["dns", "records", "create", "example.com", "--name", "www", "--type", "ALIAS", "--value", "x", "--yes"],
     INVALID),
    (["dns", "records", "create", "example.com", "--name", "www", "--type", "A", "--value", "192.0.2.01", "--yes"],
     INVALID),
    (["dns", "records", "create", "example.com", "--name", "www", "--type", "A", "--value", "192.0.2.1",
      "--ttl", "59", "--yes"], INVALID),
    (["dns", "records", "create", "example.com", "--name", "mx", "--type", "MX", "--value", "mx.example.net",
      "--priority=-2", "--yes"], INVALID),
    (["dns", "records", "update", *UPDATE[3:], "--version", V.upper(), "--yes"], INVALID),
    (["dns", "change-plans", "apply", PLAN, "--yes"], INVALID),
    (["dns", "schedules", "pause", "example.com", "--yes"], INVALID),
])
def test_input_is_refused_before_any_request(dns, portal, cli, args, err):
    r = dns(*args)
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []
    assert intents(cli) == []


@pytest.mark.parametrize("document", [
    {"changes": [{"action": "create", "name": "www", "type": "A", "value": "192.0.2.9"}], "execute_at": at(),
     "dry_run": True},
    {"changes": [{"action": "create", "name": "www", "type": "A", "value": "192.0.2.9"}]},
    {"changes": [{"action": "create", "name": "www", "type": "A", "value": "192.0.2.9"}],
     "execute_at": at(31 * 86400)},
    {"changes": [], "execute_at": at()},
])
def test_schedule_documents_are_checked_before_any_request(dns, portal, tmp_path, document):
    doc = private_file(tmp_path / "schedule.json", document)
    r = dns("dns", "schedules", "set", "example.com", "--from-file", doc, "--version", V, "--yes")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []


# --- reads ------------------------------------------------------------------------

ROW = {"id": "r1", "name": "www", "type": "A", "value": "192.0.2.9", "ttl": 3600, "priority": 0, "weight": 0,
       "port": 0, "comment": "", "proxied": False, "internal": "not shown"}


def test_records_list_prints_the_verified_rows(dns, portal):
    records_read(portal, data=[ROW])
    r = dns("dns", "records", "list", "Example.COM.")
    assert (r.code, r.err) == (0, ""), r
    row = {k: v for k, v in ROW.items() if k != "internal"}
    assert json.loads(r.out) == {"data": [row], "meta": {"etag": V, "version": V, "zone": "example.com",
                                                         "zone_id": 9}}
    assert portal.requests() == [("GET", RECORDS)]


@pytest.mark.parametrize("meta", [{"version": f'"{V}"'}, {"zone": "other.example"}, {"zone": None}])
def test_a_records_list_that_fails_verification_prints_nothing_of_itself(dns, portal, meta):
    records_read(portal, meta=meta, data=[dict(ROW, comment="secret-marker")])
    r = dns("dns", "records", "list", "example.com")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def test_a_failed_read_is_reported_unchanged(dns, portal):
    records_read(portal, status=404, body={"title": "Not found", "detail": "No such zone.", "status": 404})
    r = dns("dns", "records", "list", "example.com")
    assert r.code == 5 and r.out == "", r
    assert json.loads(r.err)["detail"] == "No such zone."


def schedule_data(status, changes=None, execute_at=None, **more):
    data = {"zone_id": 9, "zone": "example.com", "status": status, "id": SCHEDULED, "execute_at": execute_at,
            "failure_code": None, "changes": changes or []}
    data.update(more)
    return data


def test_schedules_get_reads_the_schedule_and_its_etag(dns, portal):
    portal.expect("GET", SCHEDULE, check=bearer,
                  body={"data": schedule_data("failed", failure_code="supplier.timeout"), "meta": {"etag": V}})
    r = dns("dns", "schedules", "get", "example.com")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"changes": [], "execute_at": None, "failure_code": "supplier.timeout",
                                          "id": SCHEDULED, "status": "failed", "zone_id": 9},
                                 "meta": {"etag": V}}
    assert portal.requests() == [("GET", SCHEDULE)]


# --- record writes -------------------------------------------------------------

RECORD_ROUTE = "/accounts/{account}/dns/zones/{zone}/records/{record}"


def expect_update(portal, answer=None, times=1, status=200, **reply):
    """The write of UPDATE after its version read: capabilities, /me, and the
    PATCH, answered as the portal does (a key it has seen is replayed)."""
    capabilities(portal, "PATCH", RECORD_ROUTE, times=times)
    me(portal, times=times)
    body = answer if answer is not None else record_answer()
    return portal.mutation("PATCH", RECORD_7, status=status, body=body, times=times,
                           check=sent("PATCH", UPDATE_BODY, f'"{V}"'), **reply)


def test_update_without_version_reads_the_zone_etag_first(dns, portal, cli):
    records_read(portal)
    expect_update(portal)
    r = dns(*UPDATE, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == record_projection()
    assert portal.requests() == [("GET", RECORDS), ("GET", CAPABILITIES), ("GET", ME), ("PATCH", RECORD_7)]
    patch = portal.log[-1]
    assert patch.body == b'{"name":"www","ttl":3600,"type":"A","value":"192.0.2.9"}'
    assert intents(cli) == []


def test_update_with_version_sends_only_the_write(dns, portal):
    expect_update(portal)
    r = dns(*UPDATE, "--version", f'"{V}"', "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == record_projection()
    assert portal.requests() == [("GET", CAPABILITIES), ("GET", ME), ("PATCH", RECORD_7)]


def test_create_and_delete_take_their_own_routes(dns, portal):
    records_read(portal, times=2)
    capabilities(portal, "POST", "/accounts/{account}/dns/zones/{zone}/records")
    capabilities(portal, "DELETE", "/accounts/{account}/dns/zones/{zone}/records/{record}")
    me(portal, times=2)
    created = {"name": "mail", "priority": 10, "ttl": 3600, "type": "MX", "value": "mx.example.net"}
    portal.expect("POST", RECORDS, check=sent("POST", created, f'"{V}"'), body=record_answer("create", None))
    portal.expect("DELETE", ACCOUNT + "/dns/zones/example.com/records/0", check=sent("DELETE", {}, f'"{V}"'),
                  body=record_answer("delete", 0))
    r = dns("dns", "records", "create", "example.com", "--name", "mail", "--type", "MX", "--value",
            "mx.example.net", "--priority", "10", "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == record_projection("create", None)
    r = dns("dns", "records", "delete", "example.com", "0", "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == record_projection("delete", 0)


def test_a_number_with_a_leading_zero_is_read_as_decimal(dns, portal):
    records_read(portal)
    capabilities(portal, "POST", "/accounts/{account}/dns/zones/{zone}/records")
    me(portal)
    created = {"name": "mail", "priority": 10, "ttl": 600, "type": "MX", "value": "mx.example.net"}
    portal.expect("POST", RECORDS, check=sent("POST", created, f'"{V}"'), body=record_answer("create", None))
    r = dns("dns", "records", "create", "example.com", "--name", "mail", "--type", "MX", "--value",
            "mx.example.net", "--ttl", "0600", "--priority", "010", "--yes")
    assert (r.code, r.err) == (0, ""), r


@pytest.mark.parametrize("meta", [
    {"version": V2},
    {"zone": "other.example"},
    {"zone_id": None},
    {"etag": f'"{V.upper()}"', "version": V.upper()},
])
def test_a_version_read_that_does_not_check_out_ends_before_the_pipeline(dns, portal, cli, meta):
    records_read(portal, meta=meta)
    r = dns(*UPDATE, "--yes")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.requests() == [("GET", RECORDS)]
    assert intents(cli) == []


def test_a_failed_version_read_is_reported_unchanged(dns, portal):
    records_read(portal, status=403, body={"title": "Forbidden", "status": 403})
    r = dns(*UPDATE, "--yes")
    assert r.code == 4 and r.out == "", r
    assert portal.requests() == [("GET", RECORDS)]


@pytest.mark.parametrize("answer", [record_answer(status="pending"), record_answer(published=None),
                                    dict(record_answer(), operation=dict(operation("dns.records.update"), id=PLAN))])
def test_an_unverified_record_answer_is_an_uncertain_save_and_the_rerun_sends_the_same_key(dns, portal, cli, answer):
    records_read(portal, times=2)
    expect_update(portal, answer, times=2)
    r = dns(*UPDATE, "--yes")
    assert (r.code, r.out, r.err) == (2, "", UNCERTAIN)
    kept = intents(cli)
    assert len(kept) == 1
    # The portal replays its first answer under the same key: still unproven.
    r = dns(*UPDATE, "--yes")
    assert (r.code, r.out, r.err) == (2, "", UNCERTAIN)
    first, second = [q for q in portal.log if q.method == "PATCH"]
    assert first.headers["idempotency-key"] == second.headers["idempotency-key"]
    assert intents(cli) == kept


def test_a_dropped_write_is_an_uncertain_save_and_the_rerun_sends_the_same_key(dns, portal, cli):
    records_read(portal, times=2)
    expect_update(portal, fault="drop")
    r = dns(*UPDATE, "--yes")
    key = portal.log[-1].headers["idempotency-key"]
    assert (r.code, r.out, r.err) == (1, "", KEY_LINE.format(key) + UNCERTAIN)
    assert len(intents(cli)) == 1

    # The change was carried out; the rerun under the same key gets its answer.
    expect_update(portal)
    r = dns(*UPDATE, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == record_projection()
    assert portal.log[-1].headers["idempotency-key"] == key
    assert intents(cli) == []


CREATE_A = ["dns", "records", "create", "example.com", "--name", "www", "--type", "A", "--value", "192.0.2.1", "--yes"]
CREATE_MX = ["dns", "records", "create", "example.com", "--name", "mail", "--type", "MX", "--value",
             "mx.example.net", "--priority", "10", "--yes"]


def test_a_different_change_is_never_sent_under_a_pending_key(dns, portal, cli):
    records_read(portal, times=3)
    capabilities(portal, "POST", "/accounts/{account}/dns/zones/{zone}/records", times=3)
    me(portal, times=3)
    portal.expect("POST", RECORDS, fault="drop")
    r = dns(*CREATE_A)
    key = portal.log[-1].headers["idempotency-key"]
    assert (r.code, r.out, r.err) == (1, "", KEY_LINE.format(key) + UNCERTAIN)

    # Every create of the zone shares the path, and so the pending key: the
    # MX record is not sent under it, where a replayed answer would pass.
    r = dns(*CREATE_MX)
    assert (r.code, r.out) == (6, ""), r
    assert r.err == ("An earlier, different change to this path is unresolved under request intent " + key +
                     "; no mutation was submitted. Inspect the original operation with orvanta operations list, "
                     "then settle it by repeating the original command with its original input, or acknowledge "
                     "its succeeded operation with orvanta api --confirm-original-operation UUID and the original "
                     "method, path and input.\n")
    assert [q.method for q in portal.log].count("POST") == 1
    assert len(intents(cli)) == 1

    # Repeating the original change settles it under its key.
    portal.expect("POST", RECORDS, body=record_answer("create", None))
    r = dns(*CREATE_A)
    assert (r.code, r.err) == (0, ""), r
    assert portal.log[-1].headers["idempotency-key"] == key
    assert intents(cli) == []


@pytest.mark.parametrize("told", [{"name": "mail"}, {"type": "MX"}, {"value": "192.0.2.2"},
                                  {"changes": [{"action": "create", "name": "mail", "ttl": 3600, "type": "MX",
                                                "value": "mx.example.net", "priority": 10}]}])
def test_a_record_answer_about_another_record_is_an_uncertain_save(dns, portal, cli, told):
    records_read(portal)
    capabilities(portal, "POST", "/accounts/{account}/dns/zones/{zone}/records")
    me(portal)
    portal.expect("POST", RECORDS, body=record_answer("create", None, **told))
    r = dns(*CREATE_A)
    assert (r.code, r.out, r.err) == (2, "", UNCERTAIN)
    assert len(intents(cli)) == 1


def test_a_record_answer_that_repeats_the_record_asked_for_is_applied(dns, portal, cli):
    records_read(portal)
    capabilities(portal, "POST", "/accounts/{account}/dns/zones/{zone}/records")
    me(portal)
    portal.expect("POST", RECORDS, body=record_answer("create", None, name="WWW", type="a", value="192.0.2.1"))
    r = dns(*CREATE_A)
    assert (r.code, r.err) == (0, ""), r
    assert intents(cli) == []


def test_a_dropped_write_under_an_explicit_key_is_an_uncertain_save(dns, portal, cli):
    records_read(portal)
    expect_update(portal, fault="drop")
    r = dns(*UPDATE, "--idempotency-key", KEY, "--yes")
    assert (r.code, r.out, r.err) == (1, "", KEY_LINE.format(KEY) + UNCERTAIN)
    assert portal.log[-1].headers["idempotency-key"] == KEY
    assert intents(cli) == []


def test_a_refused_write_keeps_its_own_words(dns, portal, cli):
    records_read(portal, times=3)
    # Not enabled: exit 4, nothing sent.
    capabilities(portal, "PATCH", "/accounts/{account}/dns/zones/{zone}/records")
    r = dns(*UPDATE, "--yes")
    assert (r.code, r.out, r.err) == (4, "", NOT_ENABLED)
    # The confirmation is missing: nothing sent, no intent.
    capabilities(portal, "PATCH", "/accounts/{account}/dns/zones/{zone}/records/{record}")
    r = dns(*UPDATE, "--no-input")
    assert (r.code, r.out, r.err) == (2, "", NEEDS_YES)
    assert intents(cli) == []
    # A 403 answer to the write: exit 4 with the protected refusal.
    expect_update(portal, {"title": "Forbidden", "status": 403}, status=403)
    r = dns(*UPDATE, "--yes")
    key = portal.log[-1].headers["idempotency-key"]
    assert (r.code, r.out, r.err) == (4, "", KEY_LINE.format(key) + NOT_CONFIRMED)
    assert [m for m, _ in portal.requests()].count("PATCH") == 1


def test_a_409_answer_to_a_write_is_an_uncertain_save(dns, portal, cli):
    records_read(portal)
    expect_update(portal, {"title": "Conflict", "status": 409}, status=409)
    r = dns(*UPDATE, "--yes")
    key = portal.log[-1].headers["idempotency-key"]
    assert (r.code, r.out, r.err) == (6, "", KEY_LINE.format(key) + UNCERTAIN)
    assert len(intents(cli)) == 1


def preview_answer(**plan):
    p = {"zone_id": 9, "zone": "example.com", "record_action": "update", "requested_record_id": 7, "version": V,
         "changes": [dict(UPDATE_BODY, action="update", id=7)]}
    p.update(plan)
    return {"data": {"dry_run": True, "action": "dns.records.update", "account_id": 42, "plan": p}}


def expect_preview(portal, answer):
    capabilities(portal, "PATCH", "/accounts/{account}/dns/zones/{zone}/records/{record}")
    body = dict(UPDATE_BODY, dry_run=True)
    return portal.expect("PATCH", RECORD_7, check=sent("PATCH", body, f'"{V}"', key=False, dry_run=True),
                         body=answer)


def test_a_record_preview_is_read_first_and_sent_without_key_or_prompt(dns, portal, cli):
    records_read(portal)
    expect_preview(portal, preview_answer())
    r = dns(*UPDATE, "--dry-run", "--no-input")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"account_id": 42, "action": "dns.records.update", "dry_run": True}}
    assert portal.requests() == [("GET", RECORDS), ("GET", CAPABILITIES), ("PATCH", RECORD_7)]
    assert intents(cli) == []


@pytest.mark.parametrize("plan", [{"requested_record_id": 8}, {"changes": [dict(UPDATE_BODY, id=7)]}])
def test_a_record_preview_that_fails_verification_is_the_module_error(dns, portal, cli, plan):
    # A preview saves nothing and keeps no key: no uncertain save to report.
    records_read(portal)
    expect_preview(portal, preview_answer(**plan))
    r = dns(*UPDATE, "--dry-run", "--no-input")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert intents(cli) == []


# --- change plans ------------------------------------------------------------------

PLAN_DOC = {"zone": "Example.COM.", "expected_version": V,
            "changes": [{"action": "create", "name": "www", "type": "a", "value": "192.0.2.9", "ttl": 300}]}
PLAN_SENT = dict(PLAN_DOC, changes=[dict(PLAN_DOC["changes"][0], type="A")])


def stored_plan(**more):
    data = {"id": PLAN, "zone_id": 9, "zone": "example.com", "version": V, "status": "draft",
            "changes": PLAN_SENT["changes"], "records": [], "expires_at": "2030-01-01T00:00:00Z"}
    data.update(more)
    return {"data": data, "operation": operation("dns.change-plan.create")}


def test_change_plan_create_proposes_without_a_prompt(dns, portal, cli, tmp_path):
    doc = private_file(tmp_path / "plan.json", PLAN_DOC)
    capabilities(portal, "POST", "/accounts/{account}/dns/change-plans")
    me(portal)
    portal.expect("POST", CHANGE_PLANS, check=sent("POST", PLAN_SENT), body=stored_plan())
    r = dns("dns", "change-plans", "create", "--from-file", doc, "--no-input")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {
        "data": {"changes": PLAN_SENT["changes"], "expires_at": "2030-01-01T00:00:00Z", "id": PLAN, "records": [],
                 "status": "draft", "version": V, "zone": "example.com", "zone_id": 9},
        "operation": operation("dns.change-plan.create")}
    assert portal.requests() == [("GET", CAPABILITIES), ("GET", ME), ("POST", CHANGE_PLANS)]
    assert intents(cli) == []


def test_change_plan_file_readable_by_others_is_refused_before_any_request(dns, portal, tmp_path):
    doc = private_file(tmp_path / "plan.json", PLAN_DOC, mode=0o644)
    r = dns("dns", "change-plans", "create", "--from-file", doc, "--no-input")
    assert (r.code, r.out, r.err) == (2, "", PRIVATE)
    assert portal.log == []


def test_change_plan_preview_goes_through_the_pipeline(dns, portal, tmp_path):
    doc = private_file(tmp_path / "plan.json", PLAN_DOC)
    capabilities(portal, "POST", "/accounts/{account}/dns/change-plans")
    preview = {k: v for k, v in stored_plan()["data"].items() if k not in ("id", "expires_at")}
    preview["status"] = "preview"
    answer = {"data": {"dry_run": True, "action": "dns.change-plan.create", "account_id": 42, "plan": preview}}
    portal.expect("POST", CHANGE_PLANS, check=sent("POST", dict(PLAN_SENT, dry_run=True), key=False, dry_run=True),
                  body=answer)
    r = dns("dns", "change-plans", "create", "--from-file", doc, "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"account_id": 42, "action": "dns.change-plan.create", "dry_run": True,
                                          "plan": preview}}


def test_a_stored_plan_that_fails_verification_keeps_the_intent(dns, portal, cli, tmp_path):
    doc = private_file(tmp_path / "plan.json", PLAN_DOC)
    capabilities(portal, "POST", "/accounts/{account}/dns/change-plans")
    me(portal)
    doubled = stored_plan(changes=PLAN_SENT["changes"] * 2)
    portal.expect("POST", CHANGE_PLANS, check=sent("POST", PLAN_SENT), body=doubled)
    r = dns("dns", "change-plans", "create", "--from-file", doc, "--no-input")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert len(intents(cli)) == 1


def test_change_plan_apply_sends_the_bare_version(dns, portal, cli):
    apply = f"{CHANGE_PLANS}/{PLAN}/apply"
    capabilities(portal, "POST", "/accounts/{account}/dns/change-plans/{plan}/apply")
    me(portal)
    answer = {"data": {"id": PLAN, "status": "applied", "published": False, "version": V2, "zone_id": 9},
              "operation": operation("dns.change-plan.apply")}
    portal.expect("POST", apply, check=sent("POST", {}, V), body=answer)
    r = dns("dns", "change-plans", "apply", PLAN, "--version", f'"{V}"', "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"id": PLAN, "published": False, "status": "applied", "version": V2,
                                          "zone_id": 9},
                                 "operation": operation("dns.change-plan.apply")}
    assert portal.requests() == [("GET", CAPABILITIES), ("GET", ME), ("POST", apply)]
    assert intents(cli) == []


# --- schedules -------------------------------------------------------------------

CHANGE = {"action": "create", "name": "www", "type": "a", "value": "192.0.2.9", "ttl": 300}
ROW_ADDED = {"action": "add", "name": "www", "type": "A", "value": "192.0.2.9", "TTL": 300}


def test_schedules_set_sends_the_document_with_at_and_checks_the_rows(dns, portal, cli, tmp_path):
    when = at(7200)
    doc = private_file(tmp_path / "schedule.json", {"changes": [CHANGE], "execute_at": at(600)})
    capabilities(portal, "PUT", "/accounts/{account}/dns/zones/{zone}/scheduled-change")
    me(portal)
    body = {"changes": [dict(CHANGE, type="A")], "execute_at": when}
    answer = {"data": schedule_data("scheduled", [ROW_ADDED], when), "operation": operation("dns.schedule.put")}
    portal.expect("PUT", SCHEDULE, check=sent("PUT", body, V), body=answer)
    r = dns("dns", "schedules", "set", "example.com", "--from-file", doc, "--at", when, "--version", V, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"changes": [{"action": "add", "name": "www", "type": "A",
                                                       "value": "192.0.2.9", "TTL": 300}],
                                          "execute_at": when, "failure_code": None, "id": SCHEDULED,
                                          "status": "scheduled", "zone_id": 9},
                                 "operation": operation("dns.schedule.put")}
    assert intents(cli) == []


@pytest.mark.parametrize("verb,method,path,status,action", [
    ("pause", "POST", SCHEDULE + "/actions/pause", "paused", "dns.schedule.pause"),
    ("resume", "POST", SCHEDULE + "/actions/resume", "scheduled", "dns.schedule.resume"),
    ("cancel", "DELETE", SCHEDULE, "cancelled", "dns.schedule.cancel"),
    ("cancel", "DELETE", SCHEDULE, "none", "dns.schedule.cancel"),
])
def test_schedule_verbs_accept_the_state_they_must_produce(dns, portal, cli, verb, method, path, status, action):
    template = path.replace(ZONE, "/accounts/{account}/dns/zones/{zone}").replace(ACCOUNT, "")
    capabilities(portal, method, template)
    me(portal)
    answer = {"data": schedule_data(status), "operation": operation(action)}
    portal.expect(method, path, check=sent(method, {}, V), body=answer)
    r = dns("dns", "schedules", verb, "example.com", "--version", V, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"changes": [], "execute_at": None, "failure_code": None, "id": SCHEDULED,
                                          "status": status, "zone_id": 9},
                                 "operation": operation(action)}
    assert intents(cli) == []


@pytest.mark.parametrize("verb,method,path,status,action", [
    ("pause", "POST", SCHEDULE + "/actions/pause", "scheduled", "dns.schedule.pause"),
    ("resume", "POST", SCHEDULE + "/actions/resume", "paused", "dns.schedule.resume"),
    ("cancel", "DELETE", SCHEDULE, "paused", "dns.schedule.cancel"),
    ("pause", "POST", SCHEDULE + "/actions/pause", "paused", "dns.schedule.resume"),
])
def test_schedule_answers_in_the_wrong_state_are_refused(dns, portal, cli, verb, method, path, status, action):
    template = path.replace(ZONE, "/accounts/{account}/dns/zones/{zone}").replace(ACCOUNT, "")
    capabilities(portal, method, template)
    me(portal)
    answer = {"data": schedule_data(status, failure_code="secret-marker"), "operation": operation(action)}
    portal.expect(method, path, check=sent(method, {}, V), body=answer)
    r = dns("dns", "schedules", verb, "example.com", "--version", V, "--yes")
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert len(intents(cli)) == 1


def test_schedule_set_whose_rows_differ_from_the_document_is_refused(dns, portal, tmp_path):
    when = at(7200)
    doc = private_file(tmp_path / "schedule.json", {"changes": [CHANGE], "execute_at": when})
    capabilities(portal, "PUT", "/accounts/{account}/dns/zones/{zone}/scheduled-change")
    me(portal)
    answer = {"data": schedule_data("scheduled", [dict(ROW_ADDED, TTL=3600)], when),
              "operation": operation("dns.schedule.put")}
    portal.expect("PUT", SCHEDULE, body=answer)
    r = dns("dns", "schedules", "set", "example.com", "--from-file", doc, "--version", V, "--yes")
    assert (r.code, r.out, r.err) == (2, "", INVALID)


def spellings(portal):
    """The fake portal's origin as the user may type it."""
    port = portal.origin.rsplit(":", 1)[1]
    return [portal.origin, f"HTTP://127.0.0.1:{port}/", f"http://[::ffff:127.0.0.1]:{port}"]


def test_every_spelling_of_the_portal_reuses_the_pending_key(portal, cli):
    records_read(portal, times=3)
    expect_update(portal, fault="drop", times=3)
    for endpoint in spellings(portal):
        r = cli("--endpoint", endpoint, "--account", "42", "-o", "json", *UPDATE, "--yes",
                env={"ORVANTA_ACCESS_TOKEN": "tok"})
        key = portal.log[-1].headers["idempotency-key"]
        assert (r.code, r.out, r.err) == (1, "", KEY_LINE.format(key) + UNCERTAIN), (endpoint, r)
    assert len({q.headers["idempotency-key"] for q in portal.log if q.method == "PATCH"}) == 1
    assert len(intents(cli)) == 1
