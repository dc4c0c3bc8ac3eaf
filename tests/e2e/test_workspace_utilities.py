"""Workspace utility commands against the fake portal: input refused before
anything is sent, the Book theme, slug and cancellation reads with their
ETags, the DNS readiness matrix, image uploads and deletions through the
mutation pipeline, setup mails and held-order cancellation, and answers that
fail verification."""
import base64
import json
import os

import pytest

USAGE = ("Review the exact Workspace, mailbox, Book image or whole original invoice. Supply its current ETag and "
         "explicit recipient/sharing/invoice confirmation before changing it.\n")
UNPROVEN = ("The mutation receipt is unproven. The original local intent remains reserved; inspect that original "
            "operation before any further action. No automatic retry was made.\n")

ACCOUNT = "/api/v1/accounts/42"
WS = ACCOUNT + "/workspaces/12"
THEME = WS + "/book/theme"
LOGO = WS + "/book/images/logo"
DNS_STATUS = WS + "/domains/34/dns-status"
CANCELLATION = WS + "/orders/42/cancellation"
CANCEL = WS + "/orders/42/cancel"
SETUP_SEND = WS + "/mailboxes/5/setup/send"

H = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
OPERATION = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"
PNG = b"\x89PNG\r\n\x1a\n"

REVIEW = {"invoice_id": 42, "workspace_ids": [12], "task_ids": [7],
          "stops_payment_and_deletes_only_an_unpaid_concept": True,
          "provider_state_is_rechecked_before_effects": True, "cancellation_status": None, "can_continue": True}


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


@pytest.fixture
def ws(orv):
    """orvanta with --account 42, JSON output and, unless given, --workspace 12."""
    def run(*args, **kw):
        workspace = [] if "--workspace" in args else ["--workspace", "12"]
        return orv("--account", "42", "-o", "json", *args, *workspace, **kw)
    return run


def png(path, size):
    path.write_bytes(PNG + b"x" * (size - len(PNG)))
    return str(path)


def receipt(action, data, status="succeeded"):
    return {"data": data, "operation": {"id": OPERATION, "account_id": 42, "action": action, "status": status}}


def sent(method, body, dry_run=False):
    """A check of a utility write: this exact body, the bare If-Match H, and an
    Idempotency-Key unless it is a preview (which says so in its header)."""
    def check(req):
        assert req.headers.get("authorization") == "Bearer tok"
        assert req.method == method
        assert req.headers.get("if-match") == H, req.headers.get("if-match")
        assert ("idempotency-key" in req.headers) != dry_run, req.headers.get("idempotency-key")
        assert req.headers.get("x-orvanta-dry-run") == ("true" if dry_run else None)
        assert req.json() == body, req.body[:200]
    return check


def write(portal, method, path, template, **kw):
    portal.allow(42, method, "/accounts/{account}/workspaces/{workspace}" + template)
    portal.capabilities(42)
    return portal.mutation(method, path, **kw)


# --- input refused before any request -----------------------------------------

@pytest.mark.parametrize("args", [
    ["workspace", "book", "check-slug"],
    ["workspace", "book", "check-slug", "a--b"],
    ["workspace", "book", "theme", "--workspace", "007"],
    ["workspace", "book", "upload", "Logo", "--from-file", "{logo}", "--version", H, "--yes"],
    ["workspace", "book", "upload", "logo", "--from-file", "{big}", "--version", H, "--yes"],
    ["workspace", "book", "upload", "logo", "--from-file", "{link}", "--version", H, "--yes"],
    ["workspace", "book", "delete", "logo", "--version", H[1:], "--yes"],
    ["workspace", "orders", "cancel", "42", "--confirm-invoice", "042", "--version", H, "--yes"],
    ["workspace", "accounts", "setup", "send", "5", "--to", "a b@example.com", "--version", H, "--yes"],
    ["workspace", "accounts", "setup", "send", "5", "--to", "a@example.com", "--version", H[1:], "--yes"],
])
def test_input_is_refused_before_any_request(ws, portal, cli, tmp_path, args):
    files = {"logo": png(tmp_path / "l.png", 1000), "big": png(tmp_path / "big.png", 524289),
             "link": str(tmp_path / "link.png")}
    os.symlink(files["logo"], files["link"])
    r = ws(*[a.format(**files) for a in args])
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert portal.log == []
    assert intents(cli) == []


def test_without_a_company_account_the_module_refuses(orv, portal):
    r = orv("workspace", "book", "theme", "--workspace", "12")
    assert (r.code, r.out, r.err) == (2, "", USAGE)
    assert portal.log == []


# --- reads ------------------------------------------------------------------------

THEME_DATA = {"brandColor": None, "bgColor": "#0a0B0c", "logo_available": True, "background_available": False}


def test_book_theme_prints_the_theme_with_the_etag_as_sent(ws, portal):
    portal.expect("GET", THEME, body={"data": dict(THEME_DATA, internal="x")}, headers={"ETag": f'"{H}"'})
    r = ws("workspace", "book", "theme")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": THEME_DATA, "meta": {"etag": f'"{H}"'}}
    assert portal.requests() == [("GET", THEME)]


@pytest.mark.parametrize("data,headers", [
    (dict(THEME_DATA, brandColor="#abc"), {"ETag": H}),
    (THEME_DATA, {}),
    (THEME_DATA, {"ETag": H.upper()}),
])
def test_a_theme_that_fails_verification_prints_nothing(ws, portal, data, headers):
    portal.expect("GET", THEME, body={"data": data}, headers=headers)
    r = ws("workspace", "book", "theme")
    assert (r.code, r.out, r.err) == (2, "", USAGE)


def test_slug_check_prints_the_verified_availability(ws, portal):
    data = {"slug": "my-book", "available": False, "reason": "taken", "message": "This address is in use.",
            "url": "https://book.example/my-book/"}
    portal.expect("GET", WS + "/book/slug-availability?slug=my-book", body={"data": data})
    r = ws("workspace", "book", "check-slug", "my-book")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": data}


def test_slug_check_refuses_a_url_with_a_query(ws, portal):
    data = {"slug": "my-book", "available": True, "reason": None, "message": "Free",
            "url": "https://book.example/my-book/?"}
    portal.expect("GET", WS + "/book/slug-availability?slug=my-book", body={"data": data})
    r = ws("workspace", "book", "check-slug", "my-book")
    assert (r.code, r.out, r.err) == (2, "", USAGE)


DNS_DATA = {"domain_id": 34, "checked_at": "2026-12-10T12:00:00Z", "missing": [],
            "conflicts": {"0123456789abcdef": "A record at www conflicts"}}


def test_dns_status_prints_the_readiness_matrix(ws, portal):
    portal.expect("GET", DNS_STATUS, body={"data": DNS_DATA}, headers={"ETag": H})
    r = ws("workspace", "domains", "dns", "status", "34")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": dict(DNS_DATA, records=[], records_complete=False), "meta": {"etag": H}}


def test_dns_status_that_claims_a_complete_list_without_records_is_refused(ws, portal):
    portal.expect("GET", DNS_STATUS, body={"data": dict(DNS_DATA, records_complete=True)}, headers={"ETag": H})
    r = ws("workspace", "domains", "dns", "status", "34")
    assert (r.code, r.out, r.err) == (2, "", USAGE)


def test_cancellation_review_prints_the_review_and_its_etag(ws, portal):
    portal.expect("GET", CANCELLATION, body={"data": REVIEW}, headers={"ETag": f'"{H}"'})
    r = ws("workspace", "orders", "cancellation", "42")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": REVIEW, "meta": {"etag": f'"{H}"'}}


def test_a_failed_read_is_reported_unchanged(ws, portal):
    portal.expect("GET", CANCELLATION, status=404, body={"title": "Not found", "detail": "No such invoice.",
                                                          "status": 404})
    r = ws("workspace", "orders", "cancellation", "42")
    assert r.code == 5 and r.out == "", r
    assert json.loads(r.err)["detail"] == "No such invoice."


# --- writes -------------------------------------------------------------------------

def test_logo_upload_sends_the_image_once_with_the_bare_etag(ws, portal, cli, tmp_path):
    image = png(tmp_path / "l.png", 524288)
    data = {"workspace_id": 12, "image": "logo", "removed": False, "task_ids": []}
    write(portal, "PUT", LOGO, "/book/images/{image}",
          body=receipt("workspace.book-images.put", data),
          check=sent("PUT", {"image_base64": base64.b64encode(open(image, "rb").read()).decode()}))
    portal.me()
    r = ws("workspace", "book", "upload", "logo", "--from-file", image, "--version", f'"{H}"', "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == receipt("workspace.book-images.put", data)
    assert portal.requests() == [("GET", ACCOUNT + "/capabilities"), ("GET", "/api/v1/me"), ("PUT", LOGO)]
    assert intents(cli) == []


def test_an_unproven_deletion_keeps_its_intent(ws, portal, cli):
    data = {"workspace_id": 12, "image": "logo", "removed": True, "task_ids": []}
    write(portal, "DELETE", LOGO, "/book/images/{image}", status=200,
          body=receipt("workspace.book-images.delete", data, status="queued"), check=sent("DELETE", {}))
    portal.me()
    r = ws("workspace", "book", "delete", "logo", "--version", H, "--yes")
    assert (r.code, r.out, r.err) == (4, "", UNPROVEN)
    assert len(intents(cli)) == 1


def test_a_queued_deletion_with_tasks_is_accepted(ws, portal, cli):
    data = {"workspace_id": 12, "image": "logo", "removed": True, "task_ids": [77]}
    write(portal, "DELETE", LOGO, "/book/images/{image}", status=200,
          body=receipt("workspace.book-images.delete", data, status="queued"), check=sent("DELETE", {}))
    portal.me()
    r = ws("workspace", "book", "delete", "logo", "--version", H, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"] == data
    assert intents(cli) == []


SUMMARY = ("Setup instructions recipient a.b+c@Example.COM; include mailbox password: {}; "
           "company 42, Workspace 12, mailbox 5.\n")


def test_setup_send_preview_names_the_recipient_and_sends_it_as_typed(ws, portal, cli):
    preview = {"dry_run": True, "action": "workspace.setup.send", "account_id": 42,
               "plan": {"workspace_id": 12, "mailbox_id": 5, "to": "a.b+c@Example.COM", "includes_password": False,
                        "one_time": False}}
    write(portal, "POST", SETUP_SEND, "/mailboxes/{mailbox}/setup/send", preview=preview,
          check=sent("POST", {"to": "a.b+c@Example.COM", "dry_run": True}, dry_run=True))
    r = ws("--dry-run", "workspace", "accounts", "setup", "send", "5", "--to", "a.b+c@Example.COM", "--version", H)
    assert (r.code, r.err) == (0, SUMMARY.format("false")), r
    # Printing redacts every key that names a password; setup_delivery says it.
    plan = dict(preview["plan"], includes_password="[redacted]", setup_delivery="instructions_only")
    assert json.loads(r.out) == {"data": {"account_id": 42, "action": "workspace.setup.send", "dry_run": True,
                                          "plan": plan}}
    assert portal.requests() == [("GET", ACCOUNT + "/capabilities"), ("POST", SETUP_SEND)]
    assert intents(cli) == []


def test_a_preview_that_differs_from_the_request_is_refused(ws, portal):
    preview = {"dry_run": True, "action": "workspace.setup.send", "account_id": 42,
               "plan": {"workspace_id": 12, "mailbox_id": 5, "to": "a.b+c@example.com", "includes_password": False,
                        "one_time": False}}
    write(portal, "POST", SETUP_SEND, "/mailboxes/{mailbox}/setup/send", preview=preview)
    r = ws("--dry-run", "workspace", "accounts", "setup", "send", "5", "--to", "a.b+c@Example.COM", "--version", H)
    assert (r.code, r.out, r.err) == (2, "", SUMMARY.format("false") + USAGE)


def test_setup_send_with_password_takes_its_own_route(ws, portal, cli):
    path = SETUP_SEND + "-with-password"
    data = {"mailbox_id": 5, "sent_to": "a.b+c@Example.COM", "includes_password": True}
    write(portal, "POST", path, "/mailboxes/{mailbox}/setup/send-with-password",
          body=receipt("workspace.setup.send-with-password", data),
          check=sent("POST", {"to": "a.b+c@Example.COM", "confirm_share_password": True}))
    portal.me()
    r = ws("workspace", "accounts", "setup", "send", "5", "--to", "a.b+c@Example.COM", "--share-password",
           "--version", H, "--yes")
    assert (r.code, r.err) == (0, SUMMARY.format("true")), r
    assert json.loads(r.out)["data"] == dict(data, includes_password="[redacted]",
                                             setup_delivery="includes_mailbox_password")
    assert intents(cli) == []


def test_a_setup_receipt_naming_the_recipient_in_another_case_is_unproven(ws, portal, cli):
    data = {"mailbox_id": 5, "sent_to": "a.b+c@example.com", "includes_password": False}
    write(portal, "POST", SETUP_SEND, "/mailboxes/{mailbox}/setup/send",
          body=receipt("workspace.setup.send", data))
    portal.me()
    r = ws("workspace", "accounts", "setup", "send", "5", "--to", "a.b+c@Example.COM", "--version", H, "--yes")
    assert (r.code, r.out, r.err) == (4, "", SUMMARY.format("false") + UNPROVEN)
    assert len(intents(cli)) == 1


def test_cancel_cancels_the_whole_invoice(ws, portal, cli):
    data = {"invoice_id": 42, "status": "cancelled", "workspace_ids": [12], "cancelled_task_ids": [7]}
    write(portal, "POST", CANCEL, "/orders/{invoice}/cancel", body=receipt("workspace.orders.cancel", data),
          check=sent("POST", {"confirm_invoice_id": 42}))
    portal.me()
    r = ws("workspace", "orders", "cancel", "42", "--confirm-invoice", "42", "--version", H, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == receipt("workspace.orders.cancel", data)
    assert intents(cli) == []


def test_a_cancel_preview_must_cover_the_whole_invoice(ws, portal):
    preview = {"dry_run": True, "action": "workspace.orders.cancel", "account_id": 42, "plan": REVIEW}
    write(portal, "POST", CANCEL, "/orders/{invoice}/cancel", preview=preview)
    r = ws("--dry-run", "workspace", "orders", "cancel", "42", "--confirm-invoice", "42", "--version", H)
    assert (r.code, r.out, r.err) == (2, "", USAGE)
