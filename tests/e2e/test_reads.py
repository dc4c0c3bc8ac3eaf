"""Reading the portal: generic reads, paging, problems, retries, redirects,
operation watching, the api command and context use, against the fake portal."""
import json
import time

import pytest

from portal import MIB16, sized_json

NO_ACCOUNT = "Select a numeric company account with --account ID or orvanta context use --account NAME.\n"
LIMIT = "--limit must be between 1 and 100.\n"
INVALID_JSON = "The server or file returned invalid JSON.\n"
RELATIVE = "Use a path relative to the selected account, such as /dns/zones.\n"
METHOD = "Method must be GET, POST, PATCH, PUT or DELETE.\n"
SECRET_FLAGS = ("Secret fields cannot be supplied through command-line flags, including nested JSON; "
                "use a protected JSON file or stdin.\n")
UNVERIFIED = ("The original operation returned unverified metadata. "
              "No other operation or private task data was displayed.\n")
NOT_VERIFIED = ("The original operation status could not be verified. Inspect the original operation; "
                "no new mutation was submitted.\n")
HELD = ("Operation op-1 requires reconciliation, payment or approval. Inspect the original operation "
        "in the portal; do not submit a new order.\n")
AMBIGUOUS = ("Company is unavailable or its name is ambiguous. "
             "Use an accessible numeric ID from accounts list.\n")
REDIRECT = "Unexpected redirect refused; no credentials were forwarded."

ZONE = "/api/v1/accounts/7/dns/zones/42?limit=100"
OPERATION = "/api/v1/accounts/7/operations/op-1"


def problem_line(status, code=None, type="", title="", detail="", request_id=""):
    """The one line of compact JSON a server problem is reported with."""
    doc = {"type": type, "title": title, "status": status, "code": code or f"http_{status}",
           "detail": detail, "request_id": request_id}
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False) + "\n"


def items(start, count):
    return [{"id": i, "name": f"item {i}"} for i in range(start, start + count)]


# --- plain reads ------------------------------------------------------------

def test_accounts_list_sends_one_authenticated_get(orv, cli, portal):
    version = json.loads(cli("version", "-o", "json").out)["version"]
    body = {"data": [{"id": 7, "name": "Acme"}, {"id": 8, "name": "Beta"}], "meta": {"total": 2}}
    portal.expect("GET", "/api/v1/accounts?limit=100", body=body)
    r = orv("accounts", "list", "-o", "json")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == body
    assert portal.requests() == [("GET", "/api/v1/accounts?limit=100")]
    sent = portal.log[0]
    assert sent.headers["authorization"] == "Bearer tok"
    assert sent.headers["user-agent"] == f"orvanta-cli/{version}"
    assert sent.headers["accept"] == "application/json"
    assert "content-type" not in sent.headers and sent.body == b""


@pytest.mark.parametrize("args,path", [
    (["whoami"], "/api/v1/me?limit=100"),
    (["--account", "7", "capabilities"], "/api/v1/accounts/7/capabilities?limit=100"),
    (["--account", "7", "dns", "zones", "get", "42"], ZONE),
    (["--account", "7", "dns", "zones", "list", "--search", "a b"],
     "/api/v1/accounts/7/dns/zones?search=a+b&limit=100"),
    (["--account", "7", "workspace", "accounts", "list", "--workspace", "9"],
     "/api/v1/accounts/7/workspaces/9/mailboxes?limit=100"),
    (["--account", "7", "workspace", "list"], "/api/v1/accounts/7/workspaces?limit=100"),
    (["--account", "7", "operations", "list", "--limit", "5", "--cursor", "abc"],
     "/api/v1/accounts/7/operations?limit=5&cursor=abc"),
    (["accounts", "list", "--limit", "0x10"], "/api/v1/accounts?limit=16"),
])
def test_generic_reads_request_their_path_and_print_the_answer(orv, portal, args, path):
    body = {"data": {"id": 42, "note": "x"}, "meta": {}}
    portal.expect("GET", path, body=body)
    r = orv(*args, "-o", "json")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == body
    assert portal.requests() == [("GET", path)]


@pytest.mark.parametrize("reply,code,out,err", [
    ({"status": 204, "raw": b""}, 0, {"data": None}, ""),
    ({"raw": b" \n\t\r\n"}, 0, {"data": None}, ""),
    ({"body": {"data": {"id": 42}}, "headers": {"ETag": 'W/"v1"'}}, 0,
     {"data": {"id": 42}, "meta": {"etag": 'W/"v1"'}}, ""),
    ({"body": {"data": {"id": 42}, "meta": "x"}, "headers": {"ETag": '"v2"'}}, 0,
     {"data": {"id": 42}, "meta": {"etag": '"v2"'}}, ""),
    ({"body": [1, 2], "headers": {"ETag": '"v3"'}}, 0, [1, 2], ""),
    ({"raw": b"{not json"}, 1, None, "Server returned invalid JSON.\n"),
    ({"raw": b'{"data":1} x'}, 1, None, "Server returned invalid JSON.\n"),
])
def test_successful_answers(orv, portal, reply, code, out, err):
    portal.expect("GET", ZONE, **reply)
    r = orv("--account", "7", "dns", "zones", "get", "42", "-o", "json")
    assert (r.code, r.err) == (code, err), r
    assert (json.loads(r.out) if out is not None else r.out) == (out if out is not None else "")
    assert portal.requests() == [("GET", ZONE)]


@pytest.mark.parametrize("size,code", [(MIB16, 0), (MIB16 + 1, 1)])
def test_response_body_limit(orv, portal, size, code):
    portal.expect("GET", ZONE, raw=sized_json(size))
    r = orv("--account", "7", "dns", "zones", "get", "42", "-o", "json")
    assert r.code == code, (r.code, r.err)
    if code == 0:
        assert len(json.loads(r.out)["data"]) == size - len(b'{"data":""}')
    else:
        assert (r.out, r.err) == ("", "API response exceeds the 16 MiB limit.\n")
    assert portal.requests() == [("GET", ZONE)]


# --- paging -----------------------------------------------------------------

def test_all_gathers_every_page_in_order(orv, portal):
    portal.pages("/api/v1/accounts", [items(0, 100), items(100, 50)], meta={"total": 150, "page": 2})
    r = orv("accounts", "list", "--all", "-o", "json")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": items(0, 150), "meta": {"total": 150, "page": 2}}
    assert portal.requests() == [("GET", "/api/v1/accounts?limit=100"),
                                 ("GET", "/api/v1/accounts?limit=100&cursor=c2")]


def test_all_keeps_the_query_and_moves_only_the_cursor(orv, portal):
    base = "/api/v1/accounts/7/dns/zones"
    portal.pages(base, [items(0, 2), items(2, 2), items(4, 1)], first_query="status=active&search=a+b&limit=2")
    r = orv("--account", "7", "dns", "zones", "list", "--status", "active", "--search", "a b",
            "--limit", "2", "--all", "-o", "json")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"] == items(0, 5)
    assert [p for _, p in portal.requests()] == [
        f"{base}?status=active&search=a+b&limit=2",
        f"{base}?status=active&search=a+b&limit=2&cursor=c2",
        f"{base}?status=active&search=a+b&limit=2&cursor=c3",
    ]


def test_all_stops_when_the_gathered_items_pass_256_mib(orv, portal):
    # One 15 MB item per page: within the item and page limits, 18 pages
    # pass the byte budget; nothing is printed.
    big = "x" * 15_000_000
    portal.pages("/api/v1/accounts", [[{"id": k, "note": big}] for k in range(18)])
    r = orv("accounts", "list", "--all", "-o", "json", timeout=120)
    assert (r.code, r.out, r.err) == (1, "", "Collection exceeds the safe export size of 256 MiB; use pagination.\n")
    assert len(portal.log) == 18


def test_all_with_a_repeated_cursor_fails(orv, portal):
    portal.expect("GET", "/api/v1/accounts?limit=100", body={"data": items(0, 2), "meta": {"next_cursor": "x"}})
    portal.expect("GET", "/api/v1/accounts?limit=100&cursor=x",
                  body={"data": items(2, 2), "meta": {"next_cursor": "x"}})
    r = orv("accounts", "list", "--all", "-o", "json")
    assert (r.code, r.out, r.err) == (1, "", "Server repeated a pagination cursor.\n")
    assert len(portal.log) == 2


def test_all_refuses_a_later_page_that_is_not_a_list(orv, portal):
    portal.expect("GET", "/api/v1/accounts?limit=100", body={"data": items(0, 2), "meta": {"next_cursor": "c2"}})
    portal.expect("GET", "/api/v1/accounts?limit=100&cursor=c2", body={"data": {"id": 9}, "meta": {}})
    r = orv("accounts", "list", "--all", "-o", "json")
    assert (r.code, r.out, r.err) == (1, "", INVALID_JSON)
    assert len(portal.log) == 2


def test_all_prints_a_first_page_that_is_not_a_list_unchanged(orv, portal):
    body = {"data": {"id": 42}, "meta": {"next_cursor": "c2"}}
    portal.expect("GET", ZONE, body=body)
    r = orv("--account", "7", "dns", "zones", "get", "42", "--all", "-o", "json")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == body


@pytest.mark.parametrize("flag", [["--limit", "0"], ["--limit", "101"], ["--limit=-5"]])
def test_limit_out_of_range_sends_nothing(orv, portal, flag):
    r = orv("accounts", "list", *flag)
    assert (r.code, r.out, r.err) == (2, "", LIMIT)
    assert portal.log == []


@pytest.mark.parametrize("last,code", [(50000, 0), (50001, 1)])
def test_all_stops_above_one_hundred_thousand_items(orv, portal, last, code):
    portal.expect("GET", "/api/v1/accounts?limit=100",
                  body={"data": list(range(50000)), "meta": {"next_cursor": "c2"}})
    portal.expect("GET", "/api/v1/accounts?limit=100&cursor=c2", body={"data": list(range(last)), "meta": {}})
    r = orv("accounts", "list", "--all", "-o", "json")
    assert r.code == code, (r.code, r.err)
    if code == 0:
        assert r.err == "" and len(json.loads(r.out)["data"]) == 100000
    else:
        assert (r.out, r.err) == ("", "Collection exceeds safe export limit; use pagination.\n")


def test_all_reuses_one_connection(orv, portal):
    portal.pages("/api/v1/accounts", [items(2 * k, 2) for k in range(5)])
    r = orv("accounts", "list", "--all", "-o", "json")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"] == items(0, 10)
    assert len(portal.log) == 5
    assert portal.connections == 1


def test_debug_names_only_method_and_path(orv, portal):
    portal.pages("/api/v1/accounts", [items(0, 1), items(1, 1)])
    r = orv("--debug", "accounts", "list", "--all", "-o", "json")
    assert r.code == 0, r
    assert r.err == "GET /api/v1/accounts [credentials and body redacted]\n" * 2
    assert "tok" not in r.err and "item" not in r.err
    assert json.loads(r.out)["data"] == items(0, 2)


# --- problems, retries and redirects ------------------------------------------

@pytest.mark.parametrize("status,reply,times,code,line", [
    (404, {"raw": b"not found"}, 1, 5, problem_line(404)),
    (404, {"body": {"type": "about:blank", "title": "Not Found", "status": 400, "code": "zone_missing",
                    "detail": "No zone 42.", "request_id": "r-1", "extra": [1, {"a": 2}]}}, 1, 5,
     problem_line(404, "zone_missing", "about:blank", "Not Found", "No zone 42.", "r-1")),
    (404, {"body": {"title": "x", "detail": None}}, 1, 5, problem_line(404)),
    (409, {"body": {"title": "Conflict", "detail": "", "status": 409}}, 1, 6, problem_line(409, title="Conflict")),
    (401, {"raw": b""}, 1, 3, problem_line(401)),
    (403, {"raw": b""}, 1, 4, problem_line(403)),
    (422, {"raw": b""}, 1, 2, problem_line(422)),
    (418, {"raw": b""}, 1, 1, problem_line(418)),
    (429, {"raw": b"", "headers": {"Retry-After": "0"}}, 3, 7, problem_line(429)),
    (503, {"raw": b"", "headers": {"Retry-After": "0"}}, 3, 1, problem_line(503)),
    (400, {"body": {"title": "Bad\u001b[31m request", "detail": "\u001b]0;x\u0007Fix \u202ethe\u0000 zone.",
                    "request_id": "r\u00852"}}, 1, 2, problem_line(400, title="Bad request", detail="Fix the zone.",
                                                                 request_id="r2")),
    (404, {"body": ["urn:t", "Gone", 410, "gone", "It is gone.", "r-9"]}, 1, 5,
     problem_line(404, "gone", "urn:t", "Gone", "It is gone.", "r-9")),
    (404, {"body": ["urn:t", "Gone", 410, "gone", "It is gone.", "r-9", "more"]}, 1, 5, problem_line(404)),
    (404, {"raw": b'{"title":"a","title":"b","detail":"c"}'}, 1, 5, problem_line(404)),
    (404, {"body": {"title": "a", "status": "404"}}, 1, 5, problem_line(404)),
], ids=["404-text", "404-document", "404-null-detail", "409", "401", "403", "422", "418", "429x3", "503x3",
        "400-cleaned", "404-array", "404-long-array", "404-twice-title", "404-text-status"])
def test_error_statuses_print_the_problem(orv, portal, status, reply, times, code, line):
    portal.expect("GET", ZONE, status=status, times=times, **reply)
    r = orv("--account", "7", "dns", "zones", "get", "42", "-o", "json")
    assert (r.code, r.out, r.err) == (code, "", line)
    assert portal.requests() == [("GET", ZONE)] * times


def test_problem_type_and_code_are_cleaned_like_other_server_text(orv, portal):
    portal.expect("GET", ZONE, status=404, body={"type": "urn:a\u200bb", "code": "zone\u0007missing"})
    r = orv("--account", "7", "dns", "zones", "get", "42")
    assert (r.code, r.out) == (5, "")
    assert r.err == problem_line(404, "zonemissing", "urn:ab")


def test_retried_get_honours_retry_after_and_returns_the_later_answer(orv, portal):
    portal.expect("GET", ZONE, status=503, raw=b"", headers={"Retry-After": "1"})
    portal.expect("GET", ZONE, status=429, raw=b"", headers={"Retry-After": "0"})
    portal.expect("GET", ZONE, body={"data": {"id": 42}})
    r = orv("--account", "7", "dns", "zones", "get", "42", "-o", "json")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"id": 42}}
    assert len(portal.log) == 3
    assert portal.log[1].received - portal.log[0].received >= 0.95


@pytest.mark.parametrize("drops", [2, 3])
def test_get_without_an_answer_is_tried_three_times(orv, portal, drops):
    portal.expect("GET", ZONE, fault="drop", times=drops)
    if drops < 3:
        portal.expect("GET", ZONE, body={"data": {"id": 42}})
    r = orv("--account", "7", "dns", "zones", "get", "42", "-o", "json")
    if drops < 3:
        assert (r.code, r.err) == (0, ""), r
        assert json.loads(r.out) == {"data": {"id": 42}}
    else:
        assert (r.code, r.out) == (1, ""), r
        assert r.err == ("Request did not complete; mutations are not retried automatically. "
                         "Network or TLS error contacting the configured server.\n")
    assert len(portal.log) == 3
    assert portal.log[2].received - portal.log[0].received >= 0.55  # pauses of 200 ms and 400 ms


def test_a_body_cut_short_is_not_retried(orv, portal):
    portal.expect("GET", ZONE, body={"data": {"id": 42}}, fault="truncate")
    r = orv("--account", "7", "dns", "zones", "get", "42", "-o", "json")
    assert (r.code, r.out, r.err) == (1, "", "Could not read the API response.\n")
    assert len(portal.log) == 1


@pytest.mark.parametrize("status", [302, 307])
def test_redirect_is_refused_and_never_followed(orv, portal, status):
    portal.expect("GET", ZONE, status=status, redirect="/elsewhere", body={"data": {"id": 1}})
    r = orv("--account", "7", "dns", "zones", "get", "42", "-o", "json")
    assert (r.code, r.out, r.err) == (1, "", problem_line(status, detail=REDIRECT))
    assert portal.requests() == [("GET", ZONE)]


def test_debug_line_for_every_attempt(orv, portal):
    portal.expect("GET", ZONE, status=503, raw=b"", headers={"Retry-After": "0"}, times=3)
    r = orv("--debug", "--account", "7", "dns", "zones", "get", "42")
    assert r.code == 1, r
    assert r.err == "GET /api/v1/accounts/7/dns/zones/42 [credentials and body redacted]\n" * 3 + problem_line(503)


@pytest.mark.parametrize("args", [
    ["capabilities"],
    ["dns", "zones", "list"],
    ["api", "/dns/zones"],
    ["operations", "watch", "op-1"],
    ["--account", "acme", "capabilities"],
])
def test_account_scoped_commands_need_a_numeric_account(orv, portal, args):
    r = orv(*args)
    assert (r.code, r.out, r.err) == (2, "", NO_ACCOUNT)
    assert portal.log == []


# --- operation watching -------------------------------------------------------

def operation(**overrides):
    data = {"id": "op-1", "account_id": 7, "status": "running", "action": "dns.zone.create",
            "created_at": "2026-01-02T03:04:05Z", "updated_at": "2026-01-02T03:04:06Z",
            "tasks": [{"secret": "hidden"}], "error_detail": "internal"}
    data.update(overrides)
    return {"data": data, "meta": {"x": 1}}


def verified(status):
    return {"data": {"id": "op-1", "account_id": 7, "status": status, "action": "dns.zone.create",
                     "created_at": "2026-01-02T03:04:05Z", "updated_at": "2026-01-02T03:04:06Z"}}


def test_watch_with_zero_timeout_sends_nothing(orv, portal):
    r = orv("--account", "7", "operations", "watch", "op-1", "--timeout", "0")
    assert (r.code, r.out) == (8, ""), r
    assert r.err == "Stopped waiting; the server operation continues. Resume with orvanta operations watch op-1\n"
    assert portal.log == []


def test_watch_polls_until_the_operation_succeeds(orv, portal):
    portal.expect("GET", OPERATION, body=operation(status="running"))
    portal.expect("GET", OPERATION, body=operation(status="succeeded"))
    r = orv("--account", "7", "operations", "watch", "op-1", "-o", "json")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == verified("succeeded")
    assert portal.requests() == [("GET", OPERATION)] * 2
    assert 1.8 <= portal.log[1].received - portal.log[0].received
    assert portal.log[1].headers["authorization"] == "Bearer tok"


@pytest.mark.parametrize("timeout,reply", [
    ("500ms", {"body": operation(status="queued")}),
    ("300ms", {"body": operation(status="succeeded"), "delay": 1.0}),
], ids=["deadline-while-sleeping", "deadline-during-request"])
def test_watch_stops_at_the_deadline(orv, portal, timeout, reply):
    portal.expect("GET", OPERATION, **reply)
    r = orv("--account", "7", "operations", "watch", "op-1", "--timeout", timeout, "-o", "json")
    assert (r.code, r.out) == (8, ""), r
    assert r.err == "Stopped waiting; the server operation continues. Resume with orvanta operations watch op-1\n"
    assert portal.requests() == [("GET", OPERATION)]


@pytest.mark.parametrize("args,err", [
    (["..", "--timeout", "1s"], "Provide a single safe resource ID.\n"),
    (["a%2Fb"], "Provide a single safe resource ID.\n"),
    (["op-1", "--timeout", "24h0m1s"], "Invalid --timeout duration.\n"),
    (["op-1", "--timeout=-1s"], "Invalid --timeout duration.\n"),
])
def test_watch_refusals_send_nothing(orv, portal, args, err):
    r = orv("--account", "7", "operations", "watch", *args)
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []


def test_watch_sends_the_id_as_one_encoded_segment(orv, portal):
    body = operation(status="succeeded", id="a b")
    portal.expect("GET", "/api/v1/accounts/7/operations/a%20b", body=body)
    r = orv("--account", "7", "operations", "watch", "a b", "-o", "json")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["id"] == "a b"


@pytest.mark.parametrize("reply,code,printed,err", [
    ({"body": operation(status="completed")}, 0, "completed", ""),
    ({"body": operation(status="failed")}, 1, "failed", "Operation op-1 ended without success.\n"),
    ({"body": operation(status="cancelled")}, 1, "cancelled", "Operation op-1 ended without success.\n"),
    ({"body": operation(status="requires_approval")}, 4, "requires_approval", HELD),
    ({"body": operation(status="awaiting_payment")}, 4, "awaiting_payment", HELD),
    ({"body": operation(status="done")}, 2, None, UNVERIFIED),
    ({"body": operation(status=5)}, 2, None, UNVERIFIED),
    ({"body": operation(status="succeeded", account_id="7")}, 2, None, UNVERIFIED),
    ({"body": operation(status="succeeded", account_id=8)}, 2, None, UNVERIFIED),
    ({"body": operation(status="succeeded", id="op-2")}, 2, None, UNVERIFIED),
    ({"body": operation(status="succeeded", problem_code="x" * 300)}, 2, None, UNVERIFIED),
    ({"body": operation(status="succeeded", problem_code="a\nb")}, 2, None, UNVERIFIED),
    ({"body": {"data": [operation()["data"]]}}, 2, None, UNVERIFIED),
    ({"status": 404, "body": {"title": "Not Found", "detail": "gone"}}, 5, None, NOT_VERIFIED),
])
def test_watch_final_answers(orv, portal, reply, code, printed, err):
    portal.expect("GET", OPERATION, **reply)
    r = orv("--account", "7", "operations", "watch", "op-1", "-o", "json")
    assert (r.code, r.err) == (code, err), r
    if printed is None:
        assert r.out == ""
    else:
        assert json.loads(r.out) == verified(printed)
    assert portal.requests() == [("GET", OPERATION)]


# --- the api command ------------------------------------------------------------

@pytest.mark.parametrize("args,err", [
    (["/api/v1/x"], RELATIVE),
    (["/accounts/7"], RELATIVE),
    (["/api/v1/accounts/7/dns/zones"], RELATIVE),
    (["dns/zones"], "API path must be an absolute path on the configured Orvanta server.\n"),
    (["/dns/zones?code=1"], "Secrets and verification codes cannot be supplied in URL arguments; "
                            "use a protected JSON file or stdin.\n"),
    (["/dns/zones", "-X", "HEAD"], METHOD),
    (["/dns/zones", "-X", "OPTIONS"], METHOD),
    (["/dns/zones", "-X", "POST", "--set", "password=x"], SECRET_FLAGS),
    (["/dns/zones", "-X", "POST", "--set", 'profile={"api_key":"k"}'], SECRET_FLAGS),
    (["/dns/zones", "--set", "a=1"], "GET input belongs in the query string, not a request body.\n"),
    (["/dns/zones?cursor=a&cursor=b"], "API URL must contain at most one limit and one cursor.\n"),
])
def test_api_refusals_send_nothing(orv, portal, args, err):
    r = orv("--account", "7", "api", *args)
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []


@pytest.mark.parametrize("args,path", [
    (["/dns/zones"], "/api/v1/accounts/7/dns/zones?limit=100"),
    (["/dns/zones", "-X", "get"], "/api/v1/accounts/7/dns/zones?limit=100"),
    (["/dns/zones?limit=500"], "/api/v1/accounts/7/dns/zones?limit=500"),
    (["/dns/zones?status=a&limit=5", "--limit", "20"], "/api/v1/accounts/7/dns/zones?status=a&limit=20"),
    (["/dns/zones?cursor=x", "--cursor="], "/api/v1/accounts/7/dns/zones?limit=100"),
    (["/accounts"], "/api/v1/accounts/7/accounts?limit=100"),
])
def test_api_reads_below_the_account(orv, portal, args, path):
    body = {"data": [{"id": 1}]}
    portal.expect("GET", path, body=body)
    r = orv("--account", "7", "api", *args, "-o", "json")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == body
    assert portal.requests() == [("GET", path)]
    assert portal.log[0].body == b""


# --- context use ----------------------------------------------------------------

ACCOUNTS = [
    {"id": 7, "name": "ACME", "slug": "acme"},
    {"id": 8, "name": "Beta", "display_name": "Beta BV"},
    {"id": "12", "company_name": "Gamma"},
]


@pytest.mark.parametrize("wanted,chosen", [("acme", "7"), ("Acme", "7"), ("7", "7"), ("beta bv", "8"), ("GAMMA", "12")])
def test_context_use_saves_the_one_matching_company(orv, cli, portal, wanted, chosen):
    portal.expect("GET", "/api/v1/accounts", body={"data": ACCOUNTS})
    r = orv("context", "use", "--account", wanted, "-o", "json")
    assert (r.code, r.err) == (0, ""), r
    expected = {"profile": "default", "endpoint": portal.origin, "account": chosen}
    assert json.loads(r.out) == expected
    assert portal.requests() == [("GET", "/api/v1/accounts")]
    assert portal.log[0].headers["authorization"] == "Bearer tok"
    shown = cli("context", "show", "-o", "json")
    assert (shown.code, json.loads(shown.out)) == (0, expected)


@pytest.mark.parametrize("accounts", [
    [{"id": 7, "name": "acme"}, {"id": 8, "slug": "ACME"}],
    [{"id": 7, "name": "Acme Holding"}, {"id": 8, "slug": "acm"}],
    [{"id": "x9", "name": "acme"}],
    [{"id": 0, "name": "acme"}],
    [],
])
def test_context_use_refuses_no_single_numeric_match(orv, cli, portal, accounts):
    portal.expect("GET", "/api/v1/accounts", body={"data": accounts})
    r = orv("context", "use", "--account", "acme")
    assert (r.code, r.out, r.err) == (2, "", AMBIGUOUS)
    assert not (cli.config_dir / "config.json").exists()


def test_context_use_needs_an_account_list(orv, portal):
    portal.expect("GET", "/api/v1/accounts", body={"data": {"id": 7}})
    r = orv("context", "use", "--account", "7")
    assert (r.code, r.out, r.err) == (1, "", "Invalid accounts response.\n")


def test_context_use_without_account_sends_nothing(orv, portal):
    r = orv("context", "use")
    assert (r.code, r.out, r.err) == (2, "", "Use context use --account ID_OR_EXACT_NAME.\n")
    assert portal.log == []
