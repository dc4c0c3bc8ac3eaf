"""One-time secret deliveries against the fake portal: a value lands only in a
new owner-only file and on no output; the journal, its lock and the claim's
consumption marker stay; any doubt ends with the key and claim to inspect and
is never retried; refusals before any request send nothing."""
import base64
import json
import os
import pty
import signal
import socket
import stat
import subprocess
import time

import pytest

INVALID = ("Use the exact resource, current --version and a new private --file; one-time contents are never "
           "printed.\n")
NOT_ENABLED = "This protected operation is not enabled for the selected company and connection.\n"
NEEDS_YES = "This action needs explicit --yes; server approval and policies still apply.\n"

A = "/api/v1/accounts/42"
CLAIM = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f"
WEBHOOK = "1b2c3d4e-5f60-4718-9a0b-c1d2e3f4a5b6"
KEY_ID = "7d6c5b4a-3928-4170-8f6e-5d4c3b2a1908"
INTEGRATION = "2c3d4e5f-6071-4829-8a1b-2c3d4e5f6071"
SECRET = "s3cr3t-Transfer-Code-4242"
TOKEN = "A1b2C3d4" * 6


def not_confirmed(key, claim=None):
    middle = f" Public claim UUID: {claim}." if claim else ""
    return (f"Private delivery is not confirmed. Original request intent: {key}.{middle} Preserve the private "
            "destination and inspect the original operation in the portal. Do not retry the issuer or consume "
            "request.\n")


def files(cli, pattern):
    return sorted(cli.config_dir.glob(pattern)) if cli.config_dir.exists() else []


def journal_states(cli):
    (journal,) = files(cli, "secret-delivery-*.json")
    return [json.loads(line)["state"] for line in journal.read_text().splitlines()]


def assert_nowhere(cli, run, value):
    """The value is on no output and in no file of the configuration directory."""
    assert value not in run.out and value not in run.err
    for path in files(cli, "*"):
        assert value.encode() not in path.read_bytes(), path.name


def allow_claims(portal, collection, issuer=None):
    portal.allow(42, "POST", f"/accounts/{{account}}{collection}/{{claim}}/consume")
    if issuer:
        portal.allow(42, "POST", f"/accounts/{{account}}{issuer}")


def issuer_check(version, body=None, dry_run=False):
    def check(req):
        assert req.headers.get("authorization") == "Bearer tok"
        assert req.headers.get("if-match") == version, req.headers.get("if-match")
        assert ("idempotency-key" in req.headers) != dry_run
        assert req.headers.get("x-orvanta-dry-run") == ("true" if dry_run else None)
        assert req.json() == (body if body is not None else {}), req.body
    return check


def consume_check(req):
    assert "idempotency-key" not in req.headers and "if-match" not in req.headers
    assert req.json() == {}, req.body


@pytest.fixture
def run(orv):
    return lambda *args, **kw: orv("--account", "42", "-o", "json", *args, **kw)


# --- a delivery ------------------------------------------------------------------

def test_transfer_code_is_saved_once_into_a_new_private_file(run, cli, portal, tmp_path):
    allow_claims(portal, "/domains/credential-claims", "/domains/{domain}/actions/transfer-code")
    portal.capabilities(42)
    portal.me()
    portal.claim_issuer(f"{A}/domains/17/actions/transfer-code", CLAIM, check=issuer_check("e1"))
    portal.claim_consume(f"{A}/domains/credential-claims", CLAIM, {"transfer_code": SECRET}, check=consume_check)
    target = tmp_path / "code.txt"

    r = run("domains", "transfer-code", "17", "--version", "e1", "--file", str(target), "--yes")

    assert r.code == 0, r
    assert json.loads(r.out) == {"data": {"one_time": True, "saved_to": str(target)}}
    assert target.read_text() == SECRET + "\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert [path for _, path in portal.requests()] == [
        f"{A}/capabilities", "/api/v1/me", f"{A}/domains/17/actions/transfer-code",
        f"{A}/domains/credential-claims/{CLAIM}/consume"]
    assert_nowhere(cli, r, SECRET)
    assert journal_states(cli) == ["issuing", "issuer_response", "issued", "consuming", "saved"]
    assert len(files(cli, "secret-delivery-*.lock")) == 1
    (marker,) = files(cli, "secret-consumption-*.json")
    assert json.loads(marker.read_text())["claim_uuid"] == CLAIM
    assert files(cli, "intent-*.json") == []


def test_webhook_rotation_reports_its_ids_and_checks_the_key(run, cli, portal, tmp_path):
    allow_claims(portal, "/webhooks/credential-claims", "/webhooks/{id}/actions/rotate")
    portal.capabilities(42)
    portal.me()
    portal.claim_issuer(f"{A}/webhooks/{WEBHOOK}/actions/rotate", CLAIM, id=WEBHOOK, enabled=False, key_id=KEY_ID,
                        check=issuer_check("v3"))
    portal.claim_consume(f"{A}/webhooks/credential-claims", CLAIM, {"signing_secret": SECRET, "key_id": KEY_ID})
    target = tmp_path / "key"

    r = run("webhooks", "signing-key", WEBHOOK, "--version", '"v3"', "--file", str(target), "--yes")

    assert r.code == 0, r
    assert json.loads(r.out)["data"] == {"one_time": True, "saved_to": str(target), "webhook_id": WEBHOOK,
                                         "key_id": KEY_ID}
    assert target.read_text() == SECRET + "\n"


def test_webhook_creation_reads_its_input_from_stdin(run, cli, portal, tmp_path):
    doc = {"name": "hook", "url": "https://example.com/h", "integration_id": INTEGRATION}
    allow_claims(portal, "/webhooks/credential-claims", "/webhooks")
    portal.capabilities(42)
    portal.me()
    portal.claim_issuer(f"{A}/webhooks", CLAIM, id=WEBHOOK, enabled=False, key_id=KEY_ID,
                        check=issuer_check(None, body=doc))
    portal.claim_consume(f"{A}/webhooks/credential-claims", CLAIM, {"signing_secret": SECRET, "key_id": KEY_ID})
    target = tmp_path / "key"

    r = run("webhooks", "create", "--from-file", "-", "--file", str(target), "--yes", input=json.dumps(doc))

    assert r.code == 0, r
    assert json.loads(r.out)["data"] == {"one_time": True, "saved_to": str(target), "webhook_id": WEBHOOK,
                                         "key_id": KEY_ID}
    assert target.read_text() == SECRET + "\n"
    # The fingerprint keeps the receiver URL out of the journal.
    assert_nowhere(cli, r, "https://example.com/h")


def test_consume_only_delivery_writes_a_setup_password(run, cli, portal, tmp_path):
    allow_claims(portal, "/credential-claims")
    portal.capabilities(42)
    portal.me()
    portal.claim_consume(f"{A}/credential-claims", CLAIM, {"password": SECRET}, check=consume_check,
                         headers={"Content-Type": "application/json; charset=utf-8"})
    target = tmp_path / "pw"

    r = run("workspace", "accounts", "credentials", "consume", CLAIM, "--file", str(target), "--yes")

    assert r.code == 0, r
    assert target.read_text() == SECRET + "\n"
    assert journal_states(cli) == ["issuing", "consuming", "saved"]
    # The claim is spent here for good: the same command is refused at once.
    portal.capabilities(42)
    portal.me()
    again = run("workspace", "accounts", "credentials", "consume", CLAIM, "--file", str(tmp_path / "pw2"), "--yes")
    assert again.code == 4 and again.err == not_confirmed(f"consume:{CLAIM}", CLAIM), again
    assert not (tmp_path / "pw2").exists()


def test_setup_pdf_with_password_is_decoded_into_the_file(run, portal, tmp_path):
    document = b"%PDF-1.7 setup " + SECRET.encode()
    allow_claims(portal, "/credential-claims", "/workspaces/{w}/mailboxes/{m}/setup/pdf-claim")
    portal.capabilities(42)
    portal.me()
    portal.claim_issuer(f"{A}/workspaces/12/mailboxes/501/setup/pdf-claim", CLAIM, check=issuer_check("m1"))
    portal.claim_consume(f"{A}/credential-claims", CLAIM,
                         {"document_base64": base64.b64encode(document).decode(), "content_type": "application/pdf"})
    target = tmp_path / "setup.pdf"

    r = run("workspace", "accounts", "setup", "pdf", "501", "--workspace", "12", "--with-password",
            "--version", "m1", "--file", str(target), "--yes")

    assert r.code == 0, r
    assert target.read_bytes() == document


# --- doubt is never retried ------------------------------------------------------

def test_a_claim_expiring_too_late_is_not_consumed_and_the_rerun_is_refused(run, cli, portal, tmp_path):
    allow_claims(portal, "/domains/credential-claims", "/domains/{domain}/actions/transfer-code")
    portal.capabilities(42, times=2)
    portal.me(times=2)
    portal.claim_issuer(f"{A}/domains/17/actions/transfer-code", CLAIM, expires_in=400)

    first = run("domains", "transfer-code", "17", "--version", "e1", "--file", str(tmp_path / "a"), "--yes")
    assert first.code == 4, first
    (intent,) = files(cli, "intent-*.json")
    key = json.loads(intent.read_text())["key"]
    assert first.err == not_confirmed(key, CLAIM)
    assert (tmp_path / "a").read_bytes() == b""
    assert journal_states(cli) == ["issuing", "issuer_response"]

    second = run("domains", "transfer-code", "17", "--version", "e1", "--file", str(tmp_path / "b"), "--yes")
    assert second.code == 4 and second.err == not_confirmed(key, CLAIM), second
    assert not (tmp_path / "b").exists()
    assert [method for method, _ in portal.requests()].count("POST") == 1


@pytest.mark.parametrize("reply", [
    {"status": 200, "headers": {"Content-Type": "text/json"}},
    {"status": 404},
    {"status": 200, "raw": b""},
])
def test_a_consume_answer_that_fails_leaves_the_claim_spent(run, cli, portal, tmp_path, reply):
    allow_claims(portal, "/credential-claims")
    portal.capabilities(42)
    portal.me()
    portal.claim_consume(f"{A}/credential-claims", CLAIM, {"password": SECRET}, **reply)

    r = run("workspace", "accounts", "credentials", "consume", CLAIM, "--file", str(tmp_path / "pw"), "--yes")

    assert r.code == 4 and r.err == not_confirmed(f"consume:{CLAIM}", CLAIM), r
    assert SECRET not in r.out + r.err
    assert journal_states(cli) == ["issuing", "consuming"]
    assert len(files(cli, "secret-consumption-*.json")) == 1
    assert (tmp_path / "pw").read_bytes() == b""


# --- one consume per claim --------------------------------------------------------

REVEAL = f"{A}/workspaces/12/mailboxes/501/actions/password-reveal"
CONSUME = f"{A}/credential-claims/{CLAIM}/consume"


def start(cli, endpoint, *args):
    """Starts a delivery with --account 42 and JSON output; stdin is closed."""
    proc = cli.start("--endpoint", endpoint, "--account", "42", "-o", "json", *args,
                     env={"ORVANTA_ACCESS_TOKEN": "tok"})
    proc.stdin.close()
    proc.stdin = None
    return proc


def consume_args(target):
    return ["workspace", "accounts", "credentials", "consume", CLAIM, "--file", str(target), "--yes"]


def consumes(portal):
    return [path for _, path in portal.requests()].count(CONSUME)


@pytest.mark.parametrize("signo", [signal.SIGKILL, signal.SIGINT])
def test_a_delivery_ended_during_its_consume_is_never_consumed_again(cli, portal, tmp_path, signo):
    allow_claims(portal, "/credential-claims", "/workspaces/{w}/mailboxes/{m}/actions/password-reveal")
    portal.capabilities(42, times=3)
    portal.me(times=3)
    portal.claim_issuer(REVEAL, CLAIM, check=issuer_check("m1"))
    portal.claim_consume(f"{A}/credential-claims", CLAIM, {"password": SECRET}, delay=30)
    reveal = ["workspace", "accounts", "credentials", "reveal", "501", "--workspace", "12", "--version", "m1", "--yes"]
    proc = start(cli, portal.origin, *reveal, "--file", str(tmp_path / "a"))
    portal.wait_for("POST", CONSUME)
    proc.send_signal(signo)
    proc.communicate(timeout=30)
    assert proc.returncode == -signo
    # The request may have reached the portal: the output file is the user's record.
    assert (tmp_path / "a").read_bytes() == b""
    (intent,) = files(cli, "intent-*.json")
    key = json.loads(intent.read_text())["key"]

    again = cli("--endpoint", portal.origin, "--account", "42", *reveal, "--file", str(tmp_path / "b"),
                env={"ORVANTA_ACCESS_TOKEN": "tok"})
    assert (again.code, again.err) == (4, not_confirmed(key, CLAIM)), again
    direct = cli("--endpoint", portal.origin, "--account", "42", *consume_args(tmp_path / "c"),
                 env={"ORVANTA_ACCESS_TOKEN": "tok"})
    assert (direct.code, direct.err) == (4, not_confirmed(f"consume:{CLAIM}", CLAIM)), direct
    assert consumes(portal) == 1
    # The refused consume sent nothing, so it left no journal of its own.
    assert journal_states(cli) == ["issuing", "issuer_response", "issued", "consuming"]
    assert not (tmp_path / "b").exists() and not (tmp_path / "c").exists()


def test_of_two_processes_consuming_one_claim_only_one_consumes(cli, portal, tmp_path):
    allow_claims(portal, "/credential-claims")
    portal.capabilities(42, times=2)
    portal.me(times=2)
    portal.claim_consume(f"{A}/credential-claims", CLAIM, {"password": SECRET}, delay=1.0)
    first = start(cli, portal.origin, *consume_args(tmp_path / "a"))
    portal.wait_for("POST", CONSUME)
    second = start(cli, portal.origin, *consume_args(tmp_path / "b"))
    assert first.communicate(timeout=30)[1] == b"" and first.returncode == 0
    out, err = second.communicate(timeout=30)
    assert (second.returncode, out, err.decode()) == (4, b"", not_confirmed(f"consume:{CLAIM}", CLAIM))
    assert (tmp_path / "a").read_text() == SECRET + "\n" and not (tmp_path / "b").exists()
    assert consumes(portal) == 1


def test_an_output_file_swapped_during_the_consume_gets_nothing(cli, portal, tmp_path):
    allow_claims(portal, "/credential-claims")
    portal.capabilities(42)
    portal.me()
    portal.claim_consume(f"{A}/credential-claims", CLAIM, {"password": SECRET}, delay=1.0)
    target = tmp_path / "pw"
    proc = start(cli, portal.origin, *consume_args(target))
    portal.wait_for("POST", CONSUME)
    swapped = tmp_path / "swap"
    swapped.write_text("someone else's")
    swapped.chmod(0o600)
    os.rename(swapped, target)
    out, err = proc.communicate(timeout=30)
    assert (proc.returncode, out, err.decode()) == (4, b"", not_confirmed(f"consume:{CLAIM}", CLAIM))
    assert target.read_text() == "someone else's"
    assert journal_states(cli) == ["issuing", "consuming"]
    assert len(files(cli, "secret-consumption-*.json")) == 1
    for path in [*files(cli, "*"), *tmp_path.glob("*")]:
        assert path.is_dir() or SECRET.encode() not in path.read_bytes(), path


def v4_mapped_reaches(port):
    """Whether this machine connects an IPv6 socket to an IPv4-mapped address."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.settimeout(5)
            s.connect(("::ffff:127.0.0.1", port))
            return True
    except OSError:
        return False


def test_a_claim_is_consumed_once_whatever_the_endpoint_spelling(cli, portal, tmp_path):
    port = int(portal.origin.rsplit(":", 1)[1])
    spellings = [portal.origin, f"HTTP://127.0.0.1:{port}/"]
    if v4_mapped_reaches(port):
        spellings.append(f"http://[::ffff:127.0.0.1]:{port}")
    allow_claims(portal, "/credential-claims")
    portal.capabilities(42, times=len(spellings))
    portal.me(times=len(spellings))
    portal.claim_consume(f"{A}/credential-claims", CLAIM, {"password": SECRET})
    for n, endpoint in enumerate(spellings):
        r = cli("--endpoint", endpoint, "--account", "42", *consume_args(tmp_path / f"pw{n}"),
                env={"ORVANTA_ACCESS_TOKEN": "tok"})
        if n == 0:
            assert r.code == 0, r
        else:
            assert (r.code, r.err) == (4, not_confirmed(f"consume:{CLAIM}", CLAIM)), (endpoint, r)
            assert not (tmp_path / f"pw{n}").exists()
    assert consumes(portal) == 1
    assert len(files(cli, "secret-delivery-*.json")) == len(files(cli, "secret-consumption-*.json")) == 1


# --- refusals ----------------------------------------------------------------------

@pytest.mark.parametrize("args", [
    ["domains", "transfer-code", "17", "--version", "e1"],
    ["domains", "transfer-code", "17", "--version", "e1", "--file", "-"],
    ["webhooks", "signing-key", WEBHOOK.upper(), "--version", "v", "--file", "F"],
    ["admin", "workspace", "servers", "installer-token", "007", "--version", "v", "--file", "F"],
    ["hosting", "subscriptions", "credentials", "reset", "5", "--kind", "FTP", "--version", "v", "--file", "F"],
    ["domains", "transfer-code", "17", "--version", '""', "--file", "F"],
    ["workspace", "accounts", "credentials", "consume", CLAIM, "--idempotency-key", "k" * 20, "--file", "F"],
])
def test_bad_arguments_are_refused_before_any_request(run, portal, tmp_path, args):
    r = run(*args, "--yes")
    assert (r.code, r.out, r.err) == (2, "", INVALID), r
    assert portal.requests() == []
    assert not (tmp_path / "F").exists()


def test_a_webhook_input_with_a_fourth_member_is_refused(run, portal, tmp_path):
    doc = {"name": "hook", "url": "https://example.com/h", "integration_id": INTEGRATION, "enabled": True}
    source = tmp_path / "in.json"
    source.write_text(json.dumps(doc))
    source.chmod(0o600)
    r = run("webhooks", "create", "--from-file", str(source), "--file", str(tmp_path / "out"), "--yes")
    assert (r.code, r.err) == (2, INVALID), r
    assert portal.requests() == []


def test_an_idempotency_key_the_binding_would_refuse_starts_no_journal(run, cli, portal, tmp_path):
    allow_claims(portal, "/domains/credential-claims", "/domains/{domain}/actions/transfer-code")
    portal.capabilities(42, times=2)
    portal.me(times=2)
    for _ in range(2):
        r = run("domains", "transfer-code", "17", "--version", "e1", "--idempotency-key", "abc",
                "--file", str(tmp_path / "f"), "--yes")
        assert (r.code, r.err) == (2, INVALID), r
    assert files(cli, "secret-delivery-*") == []
    assert "POST" not in [method for method, _ in portal.requests()]
    assert not (tmp_path / "f").exists()


def test_no_input_without_yes_stops_at_the_confirmation(run, portal, tmp_path):
    allow_claims(portal, "/spam/credential-claims", "/spam/filters/{id}/actions/panel")
    portal.capabilities(42)
    r = run("spam", "panel", "5", "--version", "v", "--file", str(tmp_path / "p"), "--no-input")
    assert (r.code, r.err) == (2, NEEDS_YES), r
    assert not (tmp_path / "p").exists()


def test_without_the_consume_capability_nothing_is_posted(run, portal, tmp_path):
    portal.allow(42, "POST", "/accounts/{account}/spam/filters/{id}/actions/panel")
    portal.allow(42, "post", "/accounts/{account}/spam/credential-claims/{claim}/consume")
    portal.capabilities(42)
    r = run("spam", "panel", "5", "--version", "v", "--file", str(tmp_path / "p"), "--yes")
    assert (r.code, r.err) == (4, NOT_ENABLED), r
    assert not (tmp_path / "p").exists()


# --- previews ----------------------------------------------------------------------

def test_a_panel_preview_sends_one_dry_run_post_and_creates_no_file(run, cli, portal, tmp_path):
    allow_claims(portal, "/spam/credential-claims", "/spam/filters/{id}/actions/panel")
    portal.capabilities(42)
    portal.expect("POST", f"{A}/spam/filters/5/actions/panel", body={"data": {"dry_run": True}},
                  check=issuer_check("v", body={"dry_run": True}, dry_run=True))
    r = run("spam", "panel", "5", "--version", "v", "--dry-run")
    assert r.code == 0, r
    assert json.loads(r.out) == {"data": {"dry_run": True, "one_time": True}}
    assert files(cli, "secret-*") == [] and list(tmp_path.glob("*")) == [cli.home]


def server(**changes):
    data = {"id": 7, "version": "v7", "kind": "mail", "hostname": "mx1.example.com", "status": "pending",
            "has_credentials": False, "auxiliary_node": False, "is_shared": False, "portal_account_id": 42}
    data.update(changes)
    return {"data": data, "meta": {"etag": '"v7"'}}


def review_line(**changes):
    review = {"approved_children": {}, "context_account_id": "42", "hostname": "mx1.example.com",
              "is_shared": False, "kind": "mail", "portal_account_id": 42, "server_id": "7", "status": "pending",
              "version": "v7"}
    review.update(changes)
    return json.dumps(review, separators=(",", ":"), sort_keys=True) + "\n"


def test_an_installer_preview_only_reads_the_server(run, portal):
    portal.expect("GET", f"{A}/admin/workspace/servers/7", body=server())
    r = run("admin", "workspace", "servers", "installer-token", "7", "--version", "v7", "--dry-run",
            "--book-host", "book.example.com")
    assert r.code == 0, r
    assert r.err == review_line(approved_children={"book": "book.example.com"})
    assert json.loads(r.out) == {"data": {"dry_run": True, "issuer_called": False, "local_review_only": True,
                                          "server_id": "7", "write_checks_performed": False}}


@pytest.mark.parametrize("changes,code", [
    ({"has_credentials": True}, 1),
    ({"version": "v8"}, 6),
])
def test_an_installer_review_refuses_a_server_that_is_not_the_one_read(run, portal, tmp_path, changes, code):
    portal.expect("GET", f"{A}/admin/workspace/servers/7", body=server(**changes))
    r = run("admin", "workspace", "servers", "installer-token", "7", "--version", "v7", "--file", str(tmp_path / "t"))
    assert r.code == code, r
    assert not (tmp_path / "t").exists()


def test_an_installer_token_after_a_typed_confirmation(cli, portal, tmp_path):
    EXPIRES = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 1800))
    portal.expect("GET", f"{A}/admin/workspace/servers/7", body=server())
    allow_claims(portal, "/admin/workspace/credential-claims", "/admin/workspace/servers/{id}/actions/installer-token")
    portal.capabilities(42)
    portal.me()
    portal.claim_issuer(f"{A}/admin/workspace/servers/7/actions/installer-token", CLAIM, server_id=7,
                        check=issuer_check("v7"))
    portal.claim_consume(f"{A}/admin/workspace/credential-claims", CLAIM,
                         {"registration_token": TOKEN, "server_id": 7, "kind": "mail",
                          "registration_expires_at": EXPIRES})
    target = tmp_path / "token"
    master, slave = pty.openpty()
    os.write(master, b"42\n")
    binary = os.environ.get("ORVANTA_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "orvanta")
    proc = subprocess.run([binary, "--endpoint", portal.origin,
                           "--account", "42", "-o", "json", "admin", "workspace", "servers", "installer-token", "7",
                           "--version", "v7", "--file", str(target)],
                          stdin=slave, capture_output=True, env=cli.environment({"ORVANTA_ACCESS_TOKEN": "tok"}),
                          timeout=60)
    os.close(slave)
    os.close(master)
    err, out = proc.stderr.decode(), proc.stdout.decode()
    assert proc.returncode == 0, err
    assert err.index(review_line()) < err.index("Type the company account ID to confirm:")
    assert json.loads(out) == {"data": {"one_time": True, "saved_to": str(target), "kind": "mail", "server_id": 7,
                                        "registration_expires_at": EXPIRES}}
    assert TOKEN not in err + out
    assert target.read_text() == TOKEN + "\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600


# --- credential reads --------------------------------------------------------------

def test_hosting_credentials_get_prints_user_names_and_the_etag(run, portal):
    portal.expect("GET", f"{A}/hosting/subscriptions/42/credentials",
                  body={"data": {"subscription_id": 42, "ftp_username": "ftp42", "panel_username": None,
                                 "password": SECRET}, "meta": {"etag": "c1"}})
    r = run("hosting", "subscriptions", "credentials", "get", "42")
    assert r.code == 0, r
    assert json.loads(r.out) == {"data": {"subscription_id": 42, "ftp_username": "ftp42", "panel_username": None},
                                 "meta": {"etag": "c1"}}


def test_hosting_credentials_get_refuses_an_id_sent_as_text(run, portal):
    portal.expect("GET", f"{A}/hosting/subscriptions/42/credentials",
                  body={"data": {"subscription_id": "42", "ftp_username": "ftp42", "panel_username": "p"},
                        "meta": {"etag": "c1"}})
    r = run("hosting", "subscriptions", "credentials", "get", "42")
    assert (r.code, r.out, r.err) == (2, "", INVALID), r
