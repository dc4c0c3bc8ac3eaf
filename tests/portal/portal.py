"""A fake portal for end-to-end tests: a real HTTP server on 127.0.0.1 that
answers only what a test case told it to expect, and logs every request.

Use it in-process (Portal().start()) or run it alone, which prints the port:
    python3 tests/portal/portal.py
"""
import calendar
import json
import socket
import ssl
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl


MIB16 = 16 * 1024 * 1024

# The authorization server of the fake portal: where discovery points by default.
AUTH_CONFIG_PATH = "/api/v1/auth/config"
AUTHORIZE_PATH = "/oauth/authorize"
TOKEN_PATH = "/oauth/token"
REVOKE_PATH = "/oauth/revoke"
PUBLIC_CLIENT = "orvanta-public-cli"

# The principal /me names until a test switches it (Portal.principal).
USER = "user:3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d"
STAMP = "2026-01-02T03:04:05Z"


def sized_json(size):
    """A valid JSON document of exactly `size` bytes (at least 12): an object
    whose "data" member is a string of "a" characters."""
    head, tail = b'{"data":"', b'"}'
    assert size >= len(head) + len(tail) + 1
    return head + b"a" * (size - len(head) - len(tail)) + tail


def sized_document(size, head=b"%PDF-"):
    """A document of exactly `size` bytes that begins with `head`."""
    assert size >= len(head)
    return head + b"x" * (size - len(head))


def form_body(fields):
    """The exact body a form is sent with: the fields in ascending name order,
    each as name "=" value, joined by "&", every name and value encoded the
    application/x-www-form-urlencoded way (ASCII letters, digits and "*-._"
    kept, a blank as "+", any other byte as "%" and two upper-case hex digits)."""
    def encode(text):
        out = []
        for b in text.encode():
            c = chr(b)
            if c.isascii() and (c.isalnum() or c in "*-._"):
                out.append(c)
            else:
                out.append("+" if c == " " else f"%{b:02X}")
        return "".join(out)
    return "&".join(f"{encode(k)}={encode(v)}" for k, v in sorted(fields.items())).encode()


def token_answer(access, expires_in=300, refresh=None, token_type="Bearer", **members):
    """A token endpoint's answer: the access token, its type and lifetime, a
    refresh token when one is given, and any further members."""
    doc = {"access_token": access, "token_type": token_type, "expires_in": expires_in}
    if refresh is not None:
        doc["refresh_token"] = refresh
    doc.update(members)
    return doc


def no_credentials(req):
    """Check of a request that must carry no Authorization header."""
    assert "authorization" not in req.headers, "an Authorization header was sent"


def form_check(fields):
    """Check of an authorization form post: exactly these fields (see
    form_body), sent as a form that asks for JSON, without credentials."""
    want = form_body(fields)

    def check(req):
        no_credentials(req)
        assert req.headers.get("content-type") == "application/x-www-form-urlencoded", req.headers.get("content-type")
        assert req.headers.get("accept") == "application/json", req.headers.get("accept")
        if req.body != want:  # named, not shown: the values may be secrets
            got = req.form()
            wrong = sorted(k for k in set(got) | set(fields) if got.get(k) != fields.get(k))
            assert False, f"form fields {wrong} differ" if wrong else "form fields out of order or encoded otherwise"
    return check


class Expectation:
    def __init__(self, method, path, status=200, body=None, raw=None, headers=None,
                 fault=None, delay=0.0, times=1, check=None, redirect=None, respond=None):
        self.method = method
        self.path = path
        self.status = status
        self.body = body
        self.raw = raw
        # A dict adds to (or replaces) the default Content-Type; a list of
        # (name, value) pairs is sent exactly as given, in order, repeated
        # names included, without the default Content-Type.
        self.headers = list(headers) if isinstance(headers, list) else dict(headers or {})
        # redirect: a path on this portal (or an absolute URL) sent as the
        # Location of a 3xx reply; the status becomes 302 unless one is given.
        self.redirect = redirect
        if redirect is not None and not 300 <= status <= 399:
            self.status = 302
        # None; "drop" or "drop-after-read": close the connection without an
        # answer; "truncate": send the head and the body, but announce 100
        # bytes more than are sent, then close; "stall-body": send the head,
        # then hold the body back for `delay` seconds (30 when none is given)
        # and close without it.
        self.fault = fault
        self.delay = delay
        self.times = times
        self.check = check  # callable(request) -> None, may raise AssertionError
        # respond: callable(request) -> dict of reply fields (status, body, raw,
        # headers) that replace the configured ones, or None; the portal's
        # stateful endpoints (mutations, operations, original receipts) use it.
        self.respond = respond
        self.seen = 0

    def matches(self, method, path):
        return self.method == method and self.path == path and self.seen < self.times


class Request:
    def __init__(self, method, path, headers, body, connection=0):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.connection = connection  # 1 for the first TCP connection accepted, 2 for the next...
        self.received = time.monotonic()

    def json(self):
        return json.loads(self.body)

    def form(self):
        """The fields of a form body, as a dict (a repeated field keeps its last value)."""
        return dict(parse_qsl(self.body.decode(), keep_blank_values=True, strict_parsing=bool(self.body)))

    def __repr__(self):
        return f"{self.method} {self.path}"


class Operation:
    """A server operation: it reports `states` one after another, one per
    poll, and then stays in the last."""

    def __init__(self, id, account, action, states):
        self.id = id
        self.account = account
        self.action = action
        self.states = list(states)
        self.polls = 0

    @property
    def status(self):
        return self.states[min(self.polls, len(self.states) - 1)]

    def document(self):
        return {"id": self.id, "account_id": self.account, "status": self.status, "action": self.action,
                "created_at": STAMP, "updated_at": STAMP}


class Processed:
    """A change the portal carried out under an idempotency key: the request,
    the principal it ran for, the operation it started and the answer it gave
    (replayed to every later request with the same key)."""

    def __init__(self, key, method, path, body, principal, operation, answer):
        self.key = key
        self.method = method
        self.path = path
        self.body = body
        self.principal = principal
        self.operation = operation
        self.answer = answer


def problem(status, title):
    return {"status": status, "body": {"type": "about:blank", "title": title, "status": status}, "raw": None,
            "headers": {}}


# --- Workspace DNS service agreements and demo mailboxes --------------------

AGREEMENT_VERSION = "7a" * 32
DEMO_VERSION = "d3" * 32


def dns_agreement(id, account, workspace=None, domain=None, zone=None, hub=False, state="within_lifetime",
                  expires_at="2027-01-02T03:04:05Z", renewal_id=None, **members):
    """One agreement row as a list shows it: a company row names its
    Workspace and domain, a hub row ("kind" "hub") its zone."""
    row = {"id": id, "kind": "hub" if hub else "domain", "account_id": account, "zone_id": zone,
           "version": AGREEMENT_VERSION, "expires_at": expires_at, "renewal_id": renewal_id, "state": state,
           "dns_only": True}
    if not hub:
        row.update(workspace_id=workspace, domain_id=domain)
    row.update(members)
    return row


def dns_agreements_list(account, workspace, domain, agreements=(), tasks=(), zone_version=None, **members):
    """A company list answer: no "operation", the current versions ("zone"
    only when given), the agreements and the maintenance tasks."""
    versions = {"workspace": "1a" * 32, "domain": "2b" * 32}
    if zone_version is not None:
        versions["zone"] = zone_version
    data = {"workspace_id": workspace, "domain_id": domain, "account_id": account, "versions": versions,
            "agreements": list(agreements), "tasks": list(tasks)}
    data.update(members)
    return {"data": data}


def hub_agreements_list(target_account, zone, domain, agreements=()):
    """An operators' hub list answer: no "operation"."""
    return {"data": {"target_account_id": target_account, "zone_id": zone, "domain": domain,
                     "zone_version": "3c" * 32, "agreements": list(agreements)}}


def agreement_receipt(data, account, action, operation=None, status="queued", **members):
    """The answer to an approval, renewal or revocation: the agreement and an
    operation that carries "request_status" "succeeded"."""
    op = {"id": operation or str(uuid.uuid4()), "account_id": account, "action": action, "status": status,
          "request_status": "succeeded"}
    op.update(members)
    return {"data": data, "operation": op}


DEMO_PHASES = ("prepared", "dispatching", "acknowledged", "services_pending", "completed")


def demo_intent(workspace, intent, phase, kind="user", mailbox=501, domain=7, address="info@example.com",
                **members):
    """A demo mailbox intent record in one of the five phases, every field
    as the portal reports it for that phase and kind."""
    completed = phase == "completed"
    shared = kind == "shared"
    record = {"workspace_id": workspace, "intent_id": intent, "kind": kind, "mailbox_id": mailbox,
              "domain_id": domain, "address": address, "status": "active" if completed else "pending",
              "phase": phase, "requires_reconciliation": not completed, "services_ready": completed or shared,
              "free": True, "quota_bytes": 1000000000 if shared else 2000000000, "drive_enabled": not shared,
              "version": DEMO_VERSION}
    record.update(members)
    return record


def demo_receipt(record, account, action, operation=None, **members):
    """The answer to a demo mailbox creation or reconciliation."""
    op = {"id": operation or str(uuid.uuid4()), "account_id": account, "action": action, "status": "succeeded",
          "request_status": "succeeded"}
    op.update(members)
    return {"data": record, "operation": op}


class Portal:
    def __init__(self, tls=None):
        self.tls = tls  # (certificate file, key file): served over HTTPS
        self.expectations = []
        self.log = []
        self.unexpected = []
        self.failures = []
        self.lock = threading.Lock()
        self.connections = 0
        self.server = None
        self.thread = None
        self.stopping = threading.Event()
        # The portal's own state, served by the stateful endpoints below.
        self.principal = USER
        self.account_ids = [42]
        self.capability_lists = {}  # account -> the entries of its capability list
        self.processed = {}  # idempotency key -> Processed
        self.operations = {}  # operation id -> Operation

    # --- scenario -------------------------------------------------------
    def expect(self, method, path, **kw):
        exp = Expectation(method, path, **kw)
        with self.lock:
            self.expectations.append(exp)
        return exp

    def hold(self, exp):
        """Holds every answer of `exp` until the returned event is set (or the
        portal stops). The request is logged when it arrives, so a test can
        wait_for it, act while the client waits, then release the answer."""
        released = threading.Event()
        inner = exp.respond

        def respond(req):
            while not released.wait(0.02) and not self.stopping.is_set():
                pass
            return inner(req) if inner is not None else None
        exp.respond = respond
        return released

    def pages(self, path, pages, meta=None, first_query="limit=100", cursor="c"):
        """Expect a paged GET of `path`: one request per entry of `pages` (each
        a list of items). Page k (from 1) is asked for with `first_query`
        followed, from the second page on, by "&cursor=" + cursor + str(k); every
        page but the last names the next one in "meta"."next_cursor", the last
        page carries `meta` (default {"total": number of all items}).
        Returns the expectations in order."""
        total = sum(len(p) for p in pages)
        last_meta = {"total": total} if meta is None else meta
        out = []
        for k, items in enumerate(pages, start=1):
            query = first_query if k == 1 else f"{first_query}&cursor={cursor}{k}"
            target = f"{path}?{query}" if query else path
            page_meta = last_meta if k == len(pages) else {"next_cursor": f"{cursor}{k + 1}"}
            out.append(self.expect("GET", target, body={"data": list(items), "meta": page_meta}))
        return out

    # --- capabilities, identity, changes, operations ----------------------
    def allow(self, account, method, path, read_only=False, enabled=True, operation_id=None):
        """Add an entry to the capability list of `account`: `method` on the
        route template `path` (such as "/accounts/{account}/dns/zones"), named
        `operation_id` when one is given."""
        entry = {"enabled": enabled, "method": method, "path": path, "read_only": read_only}
        if operation_id is not None:
            entry["operation_id"] = operation_id
        with self.lock:
            self.capability_lists.setdefault(account, []).append(entry)
        return entry

    def capabilities(self, account, times=1):
        """Expect `times` GETs of the capability list of `account`, each
        answered with the list as it stands when it is asked for."""
        def respond(req):
            with self.lock:
                entries = [dict(e) for e in self.capability_lists.get(account, [])]
            return {"body": {"data": {"account_id": account, "operations": entries}}}
        return self.expect("GET", f"/api/v1/accounts/{account}/capabilities", times=times, respond=respond)

    def me(self, times=1):
        """Expect `times` GETs of /api/v1/me, each naming the principal and
        the account ids that `principal` and `account_ids` hold when it is asked."""
        def respond(req):
            with self.lock:
                return {"body": {"data": {"principal_id": self.principal, "account_ids": list(self.account_ids)}}}
        return self.expect("GET", "/api/v1/me", times=times, respond=respond)

    def operation(self, account, states, action="api.request", id=None):
        """A server operation of `account` (see Operation); returns its id, a
        lower-case UUID unless one is given."""
        op = Operation(id or str(uuid.uuid4()), account, action, states)
        with self.lock:
            self.operations[op.id] = op
        return op.id

    def operation_polls(self, account, id, times=1, **reply):
        """Expect `times` GETs of operation `id`, each answered with its state
        at that poll; each poll moves it on to its next state."""
        def respond(req):
            with self.lock:
                op = self.operations[id]
                doc = op.document()
                op.polls += 1
            return {"body": {"data": doc}}
        return self.expect("GET", f"/api/v1/accounts/{account}/operations/{id}", times=times, respond=respond,
                           **reply)

    def mutation(self, method, path, status=201, body=None, operation=None, times=1, preview=None, **reply):
        """Expect `times` changes `method` `path`, served like the portal does:
        - with "X-Orvanta-Dry-Run: true", a preview: 200 and {"data": {"dry_run":
          true, "request": {method, path, body}}}, or {"data": preview} when the
          route describes its previews itself; nothing is carried out;
        - with an "Idempotency-Key" seen before, the first answer given under
          that key, replayed (header "Idempotent-Replayed: true"); the same key
          with another method, path or body is answered 422 and recorded as a
          failure of the case;
        - otherwise the configured answer (`status`, `body`, `reply`); a 2xx
          answer means the change was carried out: the key, the request, the
          current principal and the operation (`operation`, an id from
          operation(); else a new one that succeeded) are remembered, also when
          a fault then loses the answer. Other statuses carry nothing out."""
        def respond(req):
            sent = req.json() if req.body else None
            if req.headers.get("x-orvanta-dry-run") == "true":
                echo = {"method": req.method, "path": req.path, "body": sent}
                data = {"dry_run": True, "request": echo} if preview is None else preview
                return {"status": 200, "body": {"data": data}, "raw": None, "headers": {}}
            key = req.headers.get("idempotency-key")
            with self.lock:
                done = self.processed.get(key) if key is not None else None
                if done is not None:
                    if (done.method, done.path, done.body) != (req.method, req.path, sent):
                        raise AssertionError(f"idempotency key {key} reused for another request")
                    again = dict(done.answer)
                    again["headers"] = {**done.answer["headers"], "Idempotent-Replayed": "true"}
                    return again
                answer = {"status": status, "body": body, "raw": reply.get("raw"), "headers": reply.get("headers", {})}
                if key is not None and 200 <= status <= 299:
                    op = operation
                    if op is None:
                        op = str(uuid.uuid4())
                        self.operations[op] = Operation(op, int(req.path.split("/")[4]), "api.request", ["succeeded"])
                    self.processed[key] = Processed(key, req.method, req.path, sent, self.principal, op, answer)
                return answer
        return self.expect(method, path, times=times, respond=respond,
                           **{k: v for k, v in reply.items() if k not in ("raw", "headers")})

    def workspace_change(self, account, workspace, method, path, action, data, status=200, times=1, **reply):
        """Expect a Workspace mail change (signatures, profiles, profile
        settings), served like mutation() with two differences: its receipt is
        {"data": `data`, "operation": a new succeeded operation named `action`},
        and a preview answers as these routes do, {"data": {"dry_run": true,
        "account_id", "action", "plan": {"workspace_id"}, "request": {method,
        path, body}}}."""
        op = self.operation(account, ["succeeded"], action=action)
        with self.lock:
            receipt = {"data": data, "operation": self.operations[op].document()}
        exp = self.mutation(method, path, status=status, body=receipt, operation=op, times=times, **reply)
        carried_out = exp.respond

        def respond(req):
            if req.headers.get("x-orvanta-dry-run") != "true":
                return carried_out(req)
            request = {"method": req.method, "path": req.path, "body": req.json() if req.body else None}
            preview = {"dry_run": True, "account_id": account, "action": action,
                       "plan": {"workspace_id": workspace}, "request": request}
            return {"status": 200, "body": {"data": preview}, "raw": None, "headers": {}}
        exp.respond = respond
        return exp

    # --- protected documents and operation tools ------------------------------
    def document(self, path, raw, content_type="application/pdf", accept="application/pdf", encoding=None,
                 **reply):
        """Expect one GET of a protected document `path`, asked with `accept`
        and "Accept-Encoding: identity" and no body, answered with the bytes
        `raw` under `content_type` (None: no Content-Type field at all; a list:
        one field per entry, in order) and, when given, a Content-Encoding;
        `reply` takes the other options of expect (status, fault...)."""
        types = [] if content_type is None else list(content_type) if isinstance(content_type, list) else [
            content_type]
        headers = [("Content-Type", t) for t in types]
        if encoding is not None:
            headers.append(("Content-Encoding", encoding))

        def check(req):
            assert req.headers.get("accept") == accept, req.headers.get("accept")
            assert req.headers.get("accept-encoding") == "identity", req.headers.get("accept-encoding")
            assert req.headers.get("authorization") == "Bearer tok"
            assert req.body == b""
        return self.expect("GET", path, raw=raw, headers=headers, check=check, **reply)

    def operation_tool(self, account, path, action, data, plan, status="queued", times=1, **reply):
        """Expect a guarded operation tool POST `path` of `account`, served
        like mutation(): its receipt is {"data": `data`, "operation": a new
        operation named `action` in `status`}; a preview answers {"data":
        {"dry_run": true, "account_id", "action", "plan": `plan`}}."""
        op = self.operation(account, [status], action=action)
        with self.lock:
            receipt = {"data": data, "operation": self.operations[op].document()}
        preview = {"dry_run": True, "account_id": account, "action": action, "plan": plan}
        return self.mutation("POST", path, status=200, body=receipt, operation=op, times=times, preview=preview,
                             **reply)

    def reapproval(self, account, operation, task_ids=(7, 2), data=None, plan=None, **kw):
        """The re-approval of `operation` (a lower-case UUID): its receipt
        names the operation, a new task intent, "queued" and `task_ids`;
        `data` and `plan` members replace those of the receipt and preview."""
        receipt = {"original_operation_id": operation, "task_intent_id": str(uuid.uuid4()), "status": "queued",
                   "task_ids": list(task_ids)}
        receipt.update(data or {})
        preview = {"operation_id": operation, "preserves_original_order": True, "creates_invoice": False}
        preview.update(plan or {})
        return self.operation_tool(account, f"/api/v1/accounts/{account}/operations/{operation}/reapprove",
                                   "operations.reapprove", receipt, preview, **kw)

    def database_user(self, account, subscription, database, username, data=None, plan=None, **kw):
        """The creation of database user `username`: its receipt names the
        database and the user (never a password); its preview the
        subscription, the database id as text and the user."""
        receipt = {"database_id": database, "username": username}
        receipt.update(data or {})
        preview = {"subscription_id": subscription, "database_id": str(database), "username": username}
        preview.update(plan or {})
        return self.operation_tool(
            account, f"/api/v1/accounts/{account}/hosting/subscriptions/{subscription}/databases/{database}/users",
            "hosting.databases.users.create", receipt, preview, **kw)

    def original_receipts(self, account, times=1, **reply):
        """Expect `times` inspections of an original request of `account`
        (POST .../operations/original-receipt): the original is found by its
        key and principal (else 404) and the request it names is compared
        with the one carried out; the answer tells the state of its operation
        without any result of it."""
        def respond(req):
            asked = req.json()
            with self.lock:
                done = self.processed.get(asked.get("original_key"))
                if done is None or done.principal != asked.get("original_principal_id"):
                    return problem(404, "No original request under this key.")
                named = asked.get("request") or {}
                matched = (named.get("method"), named.get("path"), named.get("body")) == (done.method, done.path,
                                                                                          done.body)
                op = self.operations[done.operation]
                succeeded = op.status == "succeeded"
                return {"status": 200, "raw": None, "headers": {}, "body": {
                    "data": None,
                    "operation": op.document(),
                    "receipt": {"read_only": True, "original_principal_id": done.principal,
                                "request_matched": matched, "original_request_succeeded": succeeded,
                                "requires_reconciliation": not succeeded, "task_completion_asserted": False,
                                "supplier_reads": False, "supplier_mutations": False}}}
        return self.expect("POST", f"/api/v1/accounts/{account}/operations/original-receipt", times=times,
                           respond=respond, **reply)

    # --- the authorization server ----------------------------------------
    # --- one-time deliveries ------------------------------------------------
    def claim_issuer(self, path, claim, expires_in=120, times=1, check=None, **data):
        """Expect the issuer POST of a one-time delivery at `path`: answered
        with the credential claim `claim`, one-time, expiring `expires_in`
        seconds after the request arrives; `data` adds or replaces members
        of the answer's "data"."""
        def respond(req):
            at = time.gmtime(time.time() + expires_in)
            doc = {"credential_claim_id": claim, "one_time": True,
                   "expires_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", at)}
            doc.update(data)
            return {"status": 201, "body": {"data": doc}}
        return self.expect("POST", path, times=times, check=check, respond=respond)

    def claim_consume(self, prefix, claim, data, check=None, **reply):
        """Expect the consume POST of `claim` under the claim collection
        `prefix` (a full path), answered with `data` as the answer's "data"
        unless `reply` (status, raw, headers) says otherwise."""
        return self.expect("POST", f"{prefix}/{claim}/consume", body={"data": data}, check=check, **reply)

    def auth_config(self, **members):
        """The authorization configuration this portal announces: its three
        endpoints under /oauth/ on its own origin, the public client and a few
        advertised scopes. A member given here replaces the default one; a
        member given as None is left out."""
        doc = {
            "authorization_endpoint": self.origin + AUTHORIZE_PATH,
            "token_endpoint": self.origin + TOKEN_PATH,
            "revocation_endpoint": self.origin + REVOKE_PATH,
            "client_id": PUBLIC_CLIENT,
            "scopes": ["account:read", "dns.records:read", "dns.records:write"],
            "sensitive_scopes": [],
            "owner_scopes": [],
        }
        doc.update(members)
        return {k: v for k, v in doc.items() if v is not None}

    def discovery(self, config=None, times=1, **reply):
        """Expect `times` GETs of the authorization configuration, each without
        credentials, answered with `config` (default auth_config()) inside
        "data"; `reply` takes the other options of expect (status, raw, fault...)."""
        if "raw" not in reply and "body" not in reply:
            reply["body"] = {"data": self.auth_config() if config is None else config}
        return self.expect("GET", AUTH_CONFIG_PATH, times=times, check=no_credentials, **reply)

    def token_grant(self, form, answer=None, **reply):
        """Expect one POST of exactly `form` to the token endpoint (see
        form_check), answered with the token document `answer`; `reply` takes
        the other options of expect (status, raw, fault, delay...)."""
        if answer is not None:
            reply["body"] = answer
        return self.expect("POST", TOKEN_PATH, check=form_check(form), **reply)

    def client_credentials_grant(self, client_id, secret, answer=None, **reply):
        """Expect the client-credentials grant of a service client."""
        form = {"grant_type": "client_credentials", "client_id": client_id, "client_secret": secret}
        return self.token_grant(form, answer, **reply)

    def refresh_grant(self, refresh_token, answer=None, client_id=PUBLIC_CLIENT, **reply):
        """Expect the refresh of `refresh_token`; a rotating server answers with
        a token whose refresh token is new."""
        form = {"grant_type": "refresh_token", "client_id": client_id, "refresh_token": refresh_token}
        return self.token_grant(form, answer, **reply)

    def revocation(self, token, client_id, **reply):
        """Expect one revocation form of `token` for `client_id`, answered with
        an empty 200 unless `reply` says otherwise."""
        return self.expect("POST", REVOKE_PATH, check=form_check({"token": token, "client_id": client_id}), **reply)

    def requests(self):
        """(method, path with query) of every request received, in order."""
        with self.lock:
            return [(r.method, r.path) for r in self.log]

    def wait_for(self, method, path, count=1, timeout=20.0):
        """Waits (at most `timeout` seconds) until `count` requests `method`
        `path` have arrived; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                got = [r for r in self.log if (r.method, r.path) == (method, path)]
            if len(got) >= count:
                return got
            if time.monotonic() >= deadline:
                raise AssertionError(f"{method} {path} arrived {len(got)} times, not {count}")
            time.sleep(0.01)

    def unmet(self):
        with self.lock:
            return [f"{e.method} {e.path}" for e in self.expectations if e.seen < e.times]

    @property
    def origin(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.server.server_address[1]}"

    # --- server ---------------------------------------------------------
    def start(self):
        portal = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                with portal.lock:
                    portal.connections += 1
                    self.connection_number = portal.connections

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body,
                              self.connection_number)
                with portal.lock:
                    portal.log.append(req)
                    exp = next((e for e in portal.expectations if e.matches(req.method, req.path)), None)
                    if exp is None:
                        portal.unexpected.append(req)
                    else:
                        exp.seen += 1
                if exp is None:
                    return self.reply(599, b'{"title":"unexpected request in test"}', {"Content-Type": "application/json"})
                if exp.check is not None:
                    try:
                        exp.check(req)
                    except AssertionError as e:  # reported at the end of the case
                        with portal.lock:
                            portal.failures.append(f"{req}: {e}")
                answer = {"status": exp.status, "body": exp.body, "raw": exp.raw, "headers": exp.headers}
                if exp.respond is not None:
                    try:
                        answer.update(exp.respond(req) or {})
                    except AssertionError as e:
                        with portal.lock:
                            portal.failures.append(f"{req}: {e}")
                        answer = {"status": 599, "body": {"title": str(e)}, "raw": None, "headers": {}}
                if exp.delay and exp.fault != "stall-body":
                    portal.stopping.wait(exp.delay)
                if exp.fault in ("drop", "drop-after-read"):
                    self.close_connection = True
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return
                if isinstance(answer["headers"], list):
                    headers = list(answer["headers"])
                else:
                    headers = {"Content-Type": "application/json"}
                    if exp.redirect is not None:
                        target = exp.redirect
                        headers["Location"] = target if "://" in target else portal.origin + target
                    headers.update(answer["headers"])
                if answer["raw"] is not None:
                    data = answer["raw"] if isinstance(answer["raw"], bytes) else answer["raw"].encode()
                elif answer["body"] is not None:
                    data = json.dumps(answer["body"]).encode()
                else:
                    data = b""
                if exp.fault == "truncate":
                    self.close_connection = True
                    self.reply(answer["status"], data, headers, announced=len(data) + 100)
                    return
                if exp.fault == "stall-body":
                    self.close_connection = True
                    self.reply(answer["status"], b"", headers, announced=len(data))
                    self.wfile.flush()
                    portal.stopping.wait(exp.delay or 30)
                    return
                self.reply(answer["status"], data, headers)

            def reply(self, status, data, headers, announced=None):
                self.send_response(status)
                for k, v in (headers.items() if isinstance(headers, dict) else headers):
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data) if announced is None else announced))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any

        class Server(ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                # A client that a test killed mid-answer is expected, not a fault.
                if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
                    super().handle_error(request, client_address)

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if self.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self.tls)
            # The handshake happens in the connection's own thread, on its first read.
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                     do_handshake_on_connect=False)
        # A short poll keeps stop() (and so each test's teardown) quick.
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.02},
                                       daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()  # ends every delay and stall at once
        if self.server:
            self.server.shutdown()
            self.server.server_close()


def bench_pages(portal, pages, items):
    """Expect a paged read of `pages` pages of `items` accounts each."""
    portal.pages("/api/v1/accounts",
                 [[{"id": n * items + i + 1, "name": f"Company {n * items + i + 1}"} for i in range(items)]
                  for n in range(pages)])


if __name__ == "__main__":
    # Standalone: optionally serve one paged read for benchmarks
    # (--bench-pages N serves N pages of 100 accounts, each page as often as asked).
    p = Portal().start()
    if len(sys.argv) == 3 and sys.argv[1] == "--bench-pages":
        bench_pages(p, int(sys.argv[2]), 100)
        for e in p.expectations:
            e.times = 10**6
    print(f"listening on {p.origin}", flush=True)
    try:
        for _ in range(24):  # serves for a day at most
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        p.stop()
        sys.exit(0)


# --- order quotes -------------------------------------------------------------
def rfc3339_in(seconds):
    """The UTC instant `seconds` from now (negative: in the past), as RFC 3339."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + seconds))


def order_quote_read(portal, path, data, expires_in=3600, times=1, **reply):
    """Expect `times` GETs of a quote or basket quote at `path`, answered with
    {"data": data} whose "expires_at" lies `expires_in` seconds after the
    moment the request arrives (unless data names its own)."""
    def respond(req):
        quote = dict(data)
        quote.setdefault("expires_at", rfc3339_in(expires_in))
        return {"body": {"data": quote}}
    return portal.expect("GET", path, times=times, respond=respond, **reply)


# --- registrar synchronisation ------------------------------------------------
SYNC_VERSION = "5e" * 32
SYNC_BASE = "/admin/domains/registrar/synchronizations"


def sync_progress(run, account, phase="holders", cursor=0, full=True, version=SYNC_VERSION, **members):
    """A run's progress document: the basic members, and with `full` the
    version and readiness members; `members` replace any of them."""
    done = phase == "completed"
    data = {"id": run, "context_account_id": account, "phase": phase, "cursor": cursor,
            "counts": {"holders": {"created": 3, "skipped": 1}}, "done": done, "supplier_mutations": False,
            "expires_at": "2027-01-02T03:04:05Z", "completed_at": "2026-12-01T00:00:00Z" if done else None}
    if full:
        data.update(version=version, expired=False, source_current=True, resumable=not done, blocked_reason=None)
    data.update(members)
    return data


def sync_status(portal, account, run, times=1, version=SYNC_VERSION, **members):
    """Expect `times` GETs of run `run`, answered with its full progress and
    the version as a quoted ETag."""
    body = {"data": sync_progress(run, account, version=version, **members)}
    return portal.expect("GET", f"/api/v1/accounts/{account}{SYNC_BASE}/{run}", body=body,
                         headers={"ETag": f'"{version}"'}, times=times)


def sync_receipt(portal, account, run, action, phase="holders", cursor=0, **members):
    """A start or step receipt: the basic progress and a new succeeded
    operation named `action`."""
    op = portal.operation(account, ["succeeded"], action=action)
    with portal.lock:
        operation = portal.operations[op].document()
    return op, {"data": sync_progress(run, account, phase, cursor, full=False, **members), "operation": operation}


def sync_start(portal, account, run, **reply):
    """Expect a start, served like mutation(): a receipt for run `run` at
    (holders, 0); a preview that describes the start plan."""
    op, receipt = sync_receipt(portal, account, run, "admin.domains.registrar.sync.start")
    preview = {"dry_run": True, "action": "admin.domains.registrar.sync.start", "account_id": account,
               "plan": {"supplier_mutations": False, "phase": "holders"}}
    return portal.mutation("POST", f"/api/v1/accounts/{account}{SYNC_BASE}", status=201, body=receipt, operation=op,
                           preview=preview, **reply)


def sync_step(portal, account, run, page=("holders", 0), after=("holders", 25), limit=25, **reply):
    """Expect a step of `page` (phase, cursor), served like mutation(): a
    receipt that shows the run at `after`; a preview of the page."""
    op, receipt = sync_receipt(portal, account, run, "admin.domains.registrar.sync.step", *after)
    preview = sync_progress(run, account, *page, full=False)
    preview.update(dry_run=True, step={"run_id": run, "phase": page[0], "cursor": page[1], "limit": limit,
                                       "supplier_mutations": False})
    return portal.mutation("POST", f"/api/v1/accounts/{account}{SYNC_BASE}/{run}/actions/step", status=200,
                           body=receipt, operation=op, preview=preview, **reply)


def sync_original_step_receipt(portal, account, run, principal, status="succeeded", page=("holders", 0),
                               after=("holders", 25), operation=None, **reply):
    """Expect one original step receipt request of run `run`: the original
    of `principal` in state `status` (for "succeeded", the run at `after`)."""
    op = operation or str(uuid.uuid4())
    body = {"receipt": {"read_only": True, "original_principal_id": principal, "request_matched": True,
                        "supplier_reads": False, "supplier_mutations": False},
            "operation": {"id": op, "status": status, "account_id": account,
                          "action": "admin.domains.registrar.sync.step"},
            "data": sync_progress(run, account, *after, full=False) if status == "succeeded" else None}

    def check(req):
        sent = req.json()
        assert sent["original_principal_id"] == principal, sent
        assert sent["request"] == {"phase": page[0], "cursor": page[1], "limit": 25}, sent
        assert "idempotency-key" not in req.headers and "if-match" not in req.headers
    return portal.expect("POST", f"/api/v1/accounts/{account}{SYNC_BASE}/{run}/original-step-receipt", body=body,
                         check=check, **reply)


# --- service imports ---------------------------------------------------------------
def import_inspection(portal, account, family, data, times=1, check=None, expires_in=600, **reply):
    """Expect `times` inspections of an import of `family` (hosting, exchange
    or spam) for `account`, answered with {"data": data}; unless data names
    them, "reviewed_at" is the second the request arrives and "expires_at"
    `expires_in` seconds later."""
    def respond(req):
        doc = dict(data)
        now = int(time.time())
        doc.setdefault("reviewed_at", now)
        doc.setdefault("expires_at", doc["reviewed_at"] + expires_in)
        return {"body": {"data": doc}}
    return portal.expect("POST", f"/api/v1/accounts/{account}/admin/{family}/imports/inspect", times=times,
                         check=check, respond=respond, **reply)


# --- workspace adoptions ------------------------------------------------------
ADOPTION_VERSION = "a1" * 32
ADOPTIONS = "/admin/workspace/adoptions"


def cents(text):
    whole, frac = text.split(".")
    return int(whole) * 100 + int(frac)


def money_text(amount):
    return f"{amount // 100}.{amount % 100:02d}"


def adoption_inspection(portal, account, times=1, version=ADOPTION_VERSION, prices=None, total=None, ahead=0,
                        check=None, **members):
    """Expect `times` adoption inspections of `account`. Each answers for the
    input it was sent: the reviewed moment is the body's reviewed_at (a
    re-inspection) or now plus `ahead` seconds, one entry per mailbox priced
    by `prices` (default 1.10 each with billing invoice, else 0.00), the total
    their sum unless `total` is given; `members` replace members of "data"."""
    def respond(req):
        sent = req.json()
        at = sent.pop("reviewed_at", None)
        if at is None:
            at = int(time.time()) + ahead
        invoice = sent["billing"] == "invoice"
        boxes = sent["mailboxes"]
        each = prices or ["1.10" if invoice else "0.00"] * len(boxes)
        entries = []
        for n, part in enumerate(boxes):
            entry = {"local_part": part, "id": f"mbx-{n + 1}", "address": f"{part}@{sent['domain']}",
                     "adoptable": True, "quota_bytes": 1000, "adopted_quota_bytes": 2000 if invoice else 1000,
                     "used_bytes": 10, "monthly_price_excl": each[n]}
            if invoice:
                entry.update(product_id=9, product_name="Mailbox 2 GB")
            entries.append(entry)
        doc = {"input": sent, "reviewed_at": at,
               "expires_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(at + 600)),
               "snapshot_version": version, "currency": "EUR", "account_name": "Example B.V.",
               "server_hostname": "mail1.provider.example",
               "monthly_price_excl": total or money_text(sum(cents(p) for p in each)),
               "system_mailbox": boxes[0], "mailboxes": entries, "password_reset": False}
        doc.update(members)
        return {"body": {"data": doc}}
    return portal.expect("POST", f"/api/v1/accounts/{account}{ADOPTIONS}/inspect", times=times, respond=respond,
                         check=check)


def adoption_commit(portal, account, sent, status="succeeded", total="1.10", task_ids=None, data=None, **reply):
    """Expect the adoption of the input `sent` (as the review holds it),
    served like mutation(): a receipt of a new operation in `status`; a
    preview that names the target company, domain and billing."""
    op = portal.operation(account, [status], action="admin.workspace.adoptions.commit")
    with portal.lock:
        operation = portal.operations[op].document()
    n = len(sent["mailboxes"])
    receipt = {"account_id": sent["account_id"], "mailbox_count": n, "currency": "EUR", "billing": sent["billing"],
               "password_reset": False, "dns_published": False, "monthly_price_excl": total,
               "task_ids": list(task_ids if task_ids is not None else range(11, 12 + n)), "workspace_id": 5,
               "domain_id": 6, "task_intent_id": str(uuid.uuid4())}
    receipt.update(data or {})
    preview = {"dry_run": True, "action": "admin.workspace.adoptions.commit", "account_id": account,
               "plan": {"target_account_id": sent["account_id"], "domain": sent["domain"],
                        "billing": sent["billing"]}}
    return portal.mutation("POST", f"/api/v1/accounts/{account}{ADOPTIONS}", status=201,
                           body={"data": receipt, "operation": operation}, operation=op, preview=preview, **reply)


# --- domain ownership ----------------------------------------------------------
OWNERSHIP_ROUTES = {
    "transfer": ("POST", "/accounts/{account}/admin/domains/{domain}/actions/transfer-company"),
    "migrate": ("POST", "/accounts/{account}/admin/domains/{domain}/actions/migrate-company-billing"),
    "reconcile": ("POST", "/accounts/{account}/admin/domains/{domain}/ownership-migrations/{intent}/actions/reconcile"),
}


def allow_ownership(portal, account):
    """Enable the three ownership writes in the capability list of `account`."""
    for method, route in OWNERSHIP_ROUTES.values():
        portal.allow(account, method, route)


def ownership_plan(domain, account, target, intent, domain_version, plan_version, reviewed_at, wefact=False,
                   **members):
    """A signed ownership plan that passes every check: reviewed at
    `reviewed_at`, expiring 600 s later; a WeFact plan for the zero-cost
    contract unless `members` say otherwise."""
    at = time.strptime(reviewed_at, "%Y-%m-%dT%H:%M:%SZ")
    expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(calendar.timegm(at) + 600))
    plan = {"domain_id": domain, "context_account_id": account, "domain": "example.nl", "target_account_id": target,
            "source_account_id": 5, "intent_id": intent, "domain_version": domain_version,
            "plan_version": plan_version, "currency": "EUR", "period_price_excl": "14.95",
            "free_after_transfer": False, "reviewed_at": reviewed_at, "expires_at": expires,
            "target_payment_policy": {"version": domain_version, "monthly": True, "internal": False,
                                      "payment_method": None},
            "period": {"period_months": 12, "source_ends_on": "2026-03-31", "target_started_on": "2026-04-01",
                       "target_billed_until": "2026-03-31"},
            "target_company_name": "Target BV", "source_company_name": "Source BV",
            "original_invoices_preserved": True, "registrant_changed": False, "dns_provider_changed": False}
    if wefact:
        plan.update(billing_mode="wefact_to_portal", paid_invoice_id=None,
                    wefact_agreement={"invoice_id": None, "price_excl": "0.00", "coverage_kind": "zero_cost_contract"})
    else:
        plan.update(billing_mode="portal", start_billing=False, original_unbilled_periods_preserved=True,
                    external_billing_unchanged=True, private_contact_pointers_removed=True)
    plan.update(members)
    return plan


def ownership_outcome(domain, account, target, transfer_id, version, action, operation=None, **members):
    """The receipt of a transfer, migration or reconciliation: the operation
    sits inside "data"."""
    data = {"id": domain, "account_id": target, "transfer_id": transfer_id, "period_price_excl": "14.95",
            "version": version, "original_invoices_preserved": True, "registrant_changed": False,
            "dns_provider_changed": False, "external_billing_unchanged": action.endswith("transfer"),
            "future_billing_starts_on": "2026-04-01",
            "operation": {"id": operation or str(uuid.uuid4()), "status": "succeeded", "action": action,
                          "account_id": account}}
    if not action.endswith("transfer"):
        data["original_wefact_terminated_on"] = "2026-03-31"
    data.update(members)
    return {"data": data}


# --- registrar holder contacts -----------------------------------------------------
HOLDER_ROUTES = (("POST", "/accounts/{account}/admin/holders"),
                 ("PUT", "/accounts/{account}/admin/holders/{holder}"),
                 ("DELETE", "/accounts/{account}/admin/holders/{holder}"))


def allow_holders(portal, account):
    """Enable holder creation, update and deletion for `account`."""
    for method, route in HOLDER_ROUTES:
        portal.allow(account, method, route)


def holder_contact(id, **members):
    """A holder contact as the portal answers it."""
    contact = {"id": id, "companyName": "Acme BV", "initials": "J", "firstname": "Jan", "prefix": None,
               "lastname": "Jansen", "gender": "m", "street": "Dorpsstraat", "number": "1", "zipcode": "1234 AB",
               "city": "Utrecht", "country": "NL", "email": "jan@example.nl", "tel1": "+31.301234567",
               "tel3": "+31.301234568", "handle": f"H{id}", "updated_at": STAMP}
    contact.update(members)
    return contact


# --- WeFact contacts, links and contact resolutions ----------------------------
WEFACT_VERSION = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
WEFACT_TOKEN = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b"
WEFACT_RESUME = "admin.wefact.contacts.resolutions.resume"


def wefact_contact(remote, **members):
    """A WeFact contact record as the portal shows it, with bank data the
    client must drop."""
    record = {"remote_identifier": remote, "resource_type": "wefact_contact", "version": WEFACT_VERSION,
              "debtor_code": f"DB{remote}", "company_name": f"Contact {remote}", "company_number": None,
              "tax_number": None, "first_name": "Ann", "last_name": "Lee", "address": "Main 1",
              "postal_code": "1234 AB", "city": "Utrecht", "country": "NL", "invoice_email": "ann@example.com",
              "phone": None, "iban": "NL00BANK0123456789", "mandate_reference": "M-1"}
    record.update(members)
    return record


def wefact_link_review(portal, account, company, remote, age=0, times=1, **members):
    """Expect the link-review POST of `company` and contact `remote`, answered
    with a review dated `age` seconds before the moment it is asked for."""
    def respond(req):
        now = int(time.time()) - age
        review = {"company": {"id": company, "name": "Acme BV", "linked_remote_identifier": None,
                              "version": WEFACT_VERSION, "iban": "NL00BANK0123456789"},
                  "contact": wefact_contact(remote), "reviewed_at": now, "expires_at": now + 600,
                  "review_token": WEFACT_TOKEN, "supplier_mutations": False, "bank_details_changed": False}
        review.update(members)
        return {"body": {"data": review}}
    return portal.expect("POST", f"/api/v1/accounts/{account}/admin/wefact/link-review", times=times,
                         respond=respond)


def wefact_contact_review(portal, account, company, age=0, times=1, **members):
    """Expect the contact-review POST of `company`, answered with a review
    dated `age` seconds before the moment it is asked for."""
    def respond(req):
        now = int(time.time()) - age
        review = {"company": {"id": company, "linked": False, "name": "Acme BV", "version": WEFACT_VERSION},
                  "supplier_reads": False, "supplier_mutations": False, "existing_mandate_included": False,
                  "reviewed_at": now, "expires_at": now + 600, "review_token": WEFACT_TOKEN,
                  "contact": {"CompanyName": "Acme BV", "City": "Utrecht", "InvoiceTerm": 14,
                              "AccountNumber": "NL00BANK0123456789"}}
        review.update(members)
        return {"body": {"data": review}}
    return portal.expect("POST", f"/api/v1/accounts/{account}/admin/wefact/contact-review", times=times,
                         respond=respond)


def wefact_resolution(company, resolution, intent="7c9e6679-7425-40de-944b-e07fc1f90ae7", reads=False,
                      mutations=False, **members):
    """A contact resolution record: by default a prepared reservation that
    was never dispatched."""
    record = {"resolution_id": resolution, "company_id": company, "state": "prepared", "supplier_reads": reads,
              "supplier_mutations": mutations, "intent_id": intent, "provider_attempted": False,
              "original_add_acknowledged": False, "requires_reconciliation": False,
              "prepared_without_dispatch": True, "verified_remote_identifier": None, "reply_origin": None,
              "journal_note": "not shown"}
    record.update(members)
    return record


def wefact_resume_capability(portal, account, enabled=True, operation_id=WEFACT_RESUME, method="POST"):
    """The capability entry that enables resuming a never-dispatched contact
    reservation; switched off with enabled=False or another name or method."""
    return portal.allow(account, method,
                        "/accounts/{account}/admin/wefact/companies/{company}/contact-resolutions/{resolution}"
                        "/actions/resume", enabled=enabled, operation_id=operation_id)


# --- WeFact company imports -------------------------------------------------------
def wefact_import_review(portal, account, remote, age=0, proposed=None, **members):
    """Expect the import-review POST of contact `remote`, answered with a
    review dated `age` seconds before the moment it is asked for."""
    def check(req):
        assert req.json() == {"remote_identifier": remote}, req.body
        assert "idempotency-key" not in req.headers

    def respond(req):
        now = int(time.time()) - age
        review = {"contact": {"remote_identifier": remote, "iban": "NL00BANK0123456789"},
                  "supplier_mutations": False, "reviewed_at": now, "expires_at": now + 600,
                  "review_token": WEFACT_TOKEN,
                  "proposed": {"can_import": True, "company_name": f"Company {remote}",
                               "owner_email": f"owner{remote}@example.com"}}
        review["proposed"].update(proposed or {})
        review.update(members)
        return {"body": {"data": review}}
    return portal.expect("POST", f"/api/v1/accounts/{account}/admin/wefact/import-review", respond=respond,
                         check=check)


def wefact_import_receipt(intent, remotes, send_welcome=False, committed_at=STAMP, **members):
    """A receipt of import `intent` creating one company and owner per contact
    of `remotes`, with the welcome mail not requested (or accepted)."""
    companies = [{"remote_identifier": r, "company_id": 100 + i, "user_id": 200 + i} for i, r in enumerate(remotes)]
    deliveries = [{"user_id": c["user_id"], "delivery_status": "accepted" if send_welcome else "not_requested",
                   "email_sent": send_welcome, "requires_reconciliation": False,
                   "mail_delivery_id": str(uuid.uuid4()) if send_welcome else None} for c in companies]
    receipt = {"import_intent_id": intent, "send_welcome": send_welcome, "companies": companies,
               "creation_confirmed": True, "supplier_mutations": False, "created": len(companies), "linked": 0,
               "skipped": 0, "errors": [], "committed_at": committed_at, "mail_deliveries": deliveries}
    receipt.update(members)
    return receipt


def wefact_import(portal, account, receipt, times=1, **reply):
    """Expect the import POST, served like mutation() with the receipt
    {"data": receipt}; a preview answers as the route does, naming
    "admin.wefact.imports.create" and the import UUID it was sent."""
    exp = portal.mutation("POST", f"/api/v1/accounts/{account}/admin/wefact/imports", status=201,
                          body={"data": receipt}, times=times, **reply)
    carried_out = exp.respond

    def respond(req):
        if req.headers.get("x-orvanta-dry-run") != "true":
            return carried_out(req)
        sent = req.json()
        preview = {"dry_run": True, "action": "admin.wefact.imports.create", "account_id": account,
                   "plan": {"import_intent_id": sent.get("import_intent_id"), "contacts": len(sent["contacts"])}}
        return {"status": 200, "body": {"data": preview}, "raw": None, "headers": {}}
    exp.respond = respond
    return exp


# --- catalog products, the registrar portfolio and pricing policies ------------
CATALOG_VERSION = "5e" * 32
CATALOG_ROUTES = [
    ("POST", "/accounts/{account}/admin/{area}/products"),
    ("PATCH", "/accounts/{account}/admin/{area}/products/{product}"),
    ("DELETE", "/accounts/{account}/admin/{area}/products/{product}"),
    ("POST", "/accounts/{account}/admin/domains/registrar/import"),
    ("PUT", "/accounts/{account}/admin/{module}/pricing-policy"),
]


def catalog_product(id, area="domains", **members):
    """A catalog product row as the portal shows it (amounts in normal form)."""
    row = {"id": id, "module": f"module_{area}", "name": f"product {id}", "currency": "EUR",
           "wefact_product_code": None, "purchase_price": "8.00", "sell_price": "12.50", "margin": "7.0000",
           "important": False, "active": True,
           "details": {"domains": {"enabled": "Y", "period": 1}, "exchange": {"mailboxQuota": "1"}}.get(area, {}),
           "version": CATALOG_VERSION}
    row.update(members)
    return row
# --- administrative reads -------------------------------------------------------
def portal_log(id, **members):
    """A portal log row with its five safe fields and, like the portal, an
    IP address and a raw payload that must never be shown."""
    row = {"id": id, "company_id": 12, "legacy_subject_id": None, "action": "logMsg3", "created_at": STAMP,
           "ip_address": "192.0.2.7", "payload": {"password": "raw"}}
    row.update(members)
    return row


def portfolio_row(provider_id, **members):
    """A registrar portfolio row: an unlinked identity, importable."""
    row = {"provider_id": provider_id, "domain": f"d{provider_id}.nl", "status": "active",
           "expiration_date": "2027-03-01 00:00:00", "owner_company_name": None, "local_id": None,
           "owner_legacy_id": None, "owner_account_id": None, "owner_requires_reconciliation": False,
           "importable": True, "version": CATALOG_VERSION, "local_version": None}
    row.update(members)
    return row
def legacy_payment(id, **members):
    """A historical payment row, with an account number that must never be shown."""
    row = {"id": id, "currency": None, "payment_status": None, "transactions_available": False,
           "legacy_subject_id": "7", "payment_reference": "INV-1", "provider": "mollie", "amount": "12.50",
           "processed": False, "created_at": STAMP, "updated_at": None, "account_number": "NL00BANK0123456789"}
    row.update(members)
    return row


def pricing_policy(module, **members):
    """A module's pricing policy document."""
    doc = {"module": f"module_{module}", "default_margin": "15.0000", "rounding": "cents",
           "auto_update_sell_price": True, "auto_create_products": False, "auto_enable_products": False,
           "product_count": 10, "version": CATALOG_VERSION}
    doc.update(members)
    return doc


def allow_catalog(portal, account):
    """Capability entries of account for every catalog, import and pricing write."""
    for method, route in CATALOG_ROUTES:
        portal.allow(account, method, route)
# --- provider servers -------------------------------------------------------------
SERVER_VERSION = "5e1d3c2b4a6978879f6a5b4c3d2e1f00112233445566778899aabbccddeeff00"


def hosting_server(id, version=SERVER_VERSION, **more):
    """A hosting server row as the portal lists it (never with its password)."""
    row = {"id": id, "version": version, "is_default": False, "has_credentials": True,
           "configuration_requires_review": False, "hostname": f"https://web{id}.example.com:8443",
           "ipv4": "192.0.2.10", "ipv6": None, "username": "admin", "max_websites": 100, "template_id": None}
    row.update(more)
    return row


def workspace_server(id, version=SERVER_VERSION, **more):
    """A Workspace server row as the portal lists it."""
    row = {"id": id, "version": version, "is_default": False, "has_credentials": False,
           "configuration_requires_review": False, "hostname": f"mx{id}.example.com", "is_shared": True,
           "auxiliary_node": False, "kind": "mail", "name": f"Mail {id}", "api_url": f"https://mx{id}.example.com/api",
           "api_account": None, "webmail_url": None, "acme_provider_id": None, "status": "active",
           "last_seen_at": STAMP, "portal_account_id": None}
    row.update(more)
    return row


def server_origin(text, bare_host):
    """The origin the portal stores for a server address: https, the host in
    lower case, and the port unless it is 443 (8443 when a bare host name of
    a hosting server names none)."""
    if bare_host and "://" not in text:
        text = "https://" + text
    authority = text.split("://", 1)[1].split("/", 1)[0]
    host, _, port = authority.rpartition(":") if ":" in authority else (authority, "", "")
    port = int(port) if port else (8443 if bare_host else 443)
    return f"https://{host.lower()}" + ("" if port == 443 else f":{port}")


def server_change(portal, account, kind, method, id=None, receipt=None, version=SERVER_VERSION, times=1, **reply):
    """Expect a change of a provider server of `kind` (create without `id`,
    else update or delete), served like Portal.mutation():
    - a create or update answers the row `receipt` (default: hosting_server
      with the submitted fields, the address as its stored origin, credentials
      dropped and "has_credentials" true once one was sent) with its ETag;
    - a delete answers {"removed": true, "server_id", "supplier_server_deleted": false};
    - a preview answers {"account_id", "action", "dry_run": true, "plan":
      {"server_id", "supplier_server_deleted": false}}.
    `receipt` may be a dict (the answer's "data") or a callable(sent) -> data."""
    path = f"/api/v1/accounts/{account}/admin/{kind}/servers" + ("" if id is None else f"/{id}")
    verb = {"POST": "create", "PATCH": "update", "DELETE": "delete"}[method]
    preview = {"account_id": account, "action": f"admin.{kind}.servers.{verb}", "dry_run": True,
               "plan": {"server_id": id, "supplier_server_deleted": False}}
    headers = dict(reply.pop("headers", {}))
    if method != "DELETE":
        headers.setdefault("ETag", f'"{version}"')
    exp = portal.mutation(method, path, status=200 if id is not None else 201, preview=preview, times=times,
                          headers=headers, **reply)
    carried_out = exp.respond

    def respond(req):
        answer = carried_out(req)
        if answer.get("body") is not None or not 200 <= answer["status"] <= 299 or "dry_run" in (req.json() or {}):
            return answer
        sent = req.json()
        if method == "DELETE":
            data = {"removed": True, "server_id": id, "supplier_server_deleted": False}
        elif callable(receipt):
            data = receipt(sent)
        elif receipt is not None:
            data = receipt
        else:
            data = hosting_server(id or 61, version=version)
            for key, value in sent.items():
                if key in ("password", "api_key"):
                    data["has_credentials"] = True
                elif key == "hostname":
                    data[key] = server_origin(value, kind == "hosting")
                else:
                    data[key] = "" if key == "ipv6" and value is None else value
        answer["body"] = {"data": data}  # the remembered answer too: a replay repeats it
        return answer
    exp.respond = respond
    return exp
def admin_page(rows, limit, next_cursor=None, scope="global", **meta):
    """One page of an administrative list: rows (ids descending), "meta"
    with the scope, the page size and the next cursor, plus any other meta."""
    m = {"scope": scope, "limit": limit, "next_cursor": next_cursor}
    m.update(meta)
    return {"data": list(rows), "meta": m}


# --- mail test, portal settings and announcements -------------------------------
MAIL_TEST_STATES = {
    # state: (dispatch_started_at set, completed_at set, transport_accepted, requires_reconciliation)
    "prepared": (False, False, False, True),
    "dispatching": (True, False, False, True),
    "uncertain": (True, False, False, True),
    "accepted": (True, True, True, False),
    "blocked": (False, False, False, False),
}


def mail_test_record(intent, state="accepted", actor=7, account=42, **members):
    """One mail-test attempt in `state`, every field as the portal reports it
    for that state; no inbox delivery is ever confirmed."""
    dispatched, completed, accepted, reconcile = MAIL_TEST_STATES[state]
    record = {"intent_id": intent, "actor_id": actor, "context_account_id": account,
              "inbox_delivery_confirmed": False, "created_at": "2026-01-02T03:00:00Z",
              "dispatch_started_at": "2026-01-02T03:00:01Z" if dispatched else None,
              "completed_at": "2026-01-02T03:00:02Z" if completed else None, "state": state,
              "transport_accepted": accepted, "requires_reconciliation": reconcile,
              "recipient": "admin@example.com"}
    record.update(members)
    return record


def mail_test_review(version, actor=7, attempts=(), recipient="admin@example.com", **members):
    """The answer of GET .../admin/mail-test: the acting administrator, the
    verified recipient, the version and the recent attempts."""
    data = {"actor_id": actor, "recipient": recipient, "version": version, "recipient_editable": False,
            "attempts": list(attempts), "smtp_host": "mail.internal"}
    data.update(members)
    return {"data": data}


def mail_test_preview(account, actor, intent):
    """The portal's preview of a mail-test send ("admin.mail-test.send")."""
    return {"dry_run": True, "account_id": account, "action": "admin.mail-test.send",
            "plan": {"actor_id": actor, "intent_id": intent, "mail_submitted": False}}


def settings_preview(account):
    """The portal's preview of a settings update ("admin.portal-settings.update")."""
    return {"dry_run": True, "account_id": account, "action": "admin.portal-settings.update",
            "plan": {"scope": "global", "fields": ["app_name", "contact_email"]}}


def announcement(id, audience, recipients=3, accepted=3, not_started=0, unconfirmed=0, **members):
    """An announcement as the portal reports it, its state following its counts."""
    state = ("accepted" if accepted == recipients else
             "requires_reconciliation" if unconfirmed else "queued")
    data = {"id": id, "audience": audience, "recipient_count": recipients, "accepted_count": accepted,
            "not_started_count": not_started, "unconfirmed_count": unconfirmed, "state": state,
            "requires_reconciliation": unconfirmed != 0, "delivery_confirmed": False, "subject": "private"}
    data.update(members)
    return data


# --- users and companies administration ------------------------------------------
PEOPLE_VERSION = "5e" * 32


def people_user(id, version=PEOPLE_VERSION, **members):
    """A user record as the administration API reports it, with no
    memberships unless `members` says otherwise."""
    record = {"id": id, "version": version, "email": f"user{id}@example.com", "first_name": "Ann",
              "last_name": "Smith", "prefix": None, "initials": "A", "gender": "F", "language": "nl", "phone": None,
              "mobile": None, "created_at": STAMP, "updated_at": None, "email_verified": "Y",
              "is_internal_admin": False, "has_passkey": False, "has_totp": True, "administratively_blocked": False,
              "tel1": None, "tel2": None, "tel3": None, "mob1": None, "mob2": None, "mob3": None, "fax1": None,
              "fax2": None, "fax3": None, "membership_count": 0, "memberships": [], "memberships_next_cursor": None}
    record.update(members)
    return record


def people_company(id, version=PEOPLE_VERSION, **members):
    """A company record as the administration API reports it, bank account
    number included (the client must never show it)."""
    record = {"id": id, "version": version, "type": "business", "company_name": "Acme", "company_form": None,
              "coc": None, "vat": None, "street": None, "street_number": None, "street_number_suffix": None,
              "postal_code": None, "city": "Utrecht", "country": "NL", "contact_first_name": "Ann",
              "contact_last_name": "Smith", "contact_email": "ann@acme.example", "contact_phone": None,
              "bank_account_number": "NL91ABNA0417164300", "payment_method": "invoice", "ban_reason": None,
              "name": "Acme", "created_at": STAMP, "updated_at": None, "wefact_debtor_code": None,
              "can_order": True, "is_banned": False, "require_2fa": False, "require_passkey": False,
              "passkey_only_login": False, "is_active": True, "has_bank_details": True,
              "legacy_app_user_id": None, "wefact_debtor_id": None}
    record.update(members)
    return record


def people_preview(account, method, path, body):
    """The preview the administration API gives of a users or companies
    change: the account, "admin.{resource}.{verb}" and the plan of that
    verb, nothing carried out."""
    parts = path.split("?")[0].split("/")[6:]  # after /api/v1/accounts/{account}/admin
    resource = parts[0]
    target = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
    if "actions" in parts:
        verb = parts[-1]
    else:
        verb = {"POST": "create", "PATCH": "update", "DELETE": "archive"}[method]
    if verb == "bulk":
        plan = {"kind": resource, "action": (body or {}).get("action")}
    elif verb in ("send-setup-email", "send-password-reset-email"):
        plan = {"user_id": target, "purpose": "setup" if verb == "send-setup-email" else "password_reset",
                "mail_sent": False}
    elif resource == "companies":
        plan = {"action": verb, "company_id": None if target is None else str(target)}
    else:
        plan = {"action": verb, "user_id": target}
    return {"dry_run": True, "account_id": account, "action": f"admin.{resource}.{verb}", "plan": plan}


def people_read(portal, path, data, etag=None, meta=None, **reply):
    """Expect one GET of a users or companies `path` (query included),
    answered with {"data": data} (and `meta` when given) under the ETag
    `etag` when one is given."""
    body = {"data": data}
    if meta is not None:
        body["meta"] = meta
    headers = {"ETag": etag} if etag is not None else {}
    return portal.expect("GET", path, body=body, headers=headers, **reply)


def people_change(portal, account, method, path, data, etag=None, status=200, times=1, **reply):
    """Expect a users or companies change, served like Portal.mutation():
    its receipt is {"data": data} under the ETag `etag` when one is given;
    a preview ("X-Orvanta-Dry-Run: true") is answered by people_preview."""
    headers = {"ETag": etag} if etag is not None else {}
    exp = portal.mutation(method, path, status=status, body={"data": data}, times=times, headers=headers, **reply)
    carried_out = exp.respond

    def respond(req):
        if req.headers.get("x-orvanta-dry-run") != "true":
            return carried_out(req)
        preview = people_preview(account, req.method, req.path, req.json() if req.body else None)
        return {"status": 200, "body": {"data": preview}, "raw": None, "headers": {}}
    exp.respond = respond
    return exp
