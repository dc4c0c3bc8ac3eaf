"""Signature, mailbox profile and profile settings commands against the fake
portal: input refused before anything is sent, reads and writes with their
exact requests, answers that fail verification (nothing printed), and a
real write answered with a preview."""
import json

import pytest

USAGE = ("Use workspace signatures status|enable|disable|company|settings|onboarding|template|variant|rule|campaign|"
         "image|gallery|variables|preview|validate|testmail, or workspace mailbox|shared-mailbox profile get|put "
         "WORKSPACE MAILBOX and workspace profile-settings get|put WORKSPACE. Writes require the current --version and "
         "protected --input JSON where appropriate; machine testmail requires an active recipient_mailbox ID in the "
         "same Workspace.\n")
WORKSPACE_ID = ("Read the exact Workspace and current version; confirm its ID and actual target company separately "
                "from the administration grant context.\n")
READ_FAILED = "The Quillmark read was not confirmed; no confidential response was displayed.\n"
NOT_VERIFIED = ("The Quillmark response was not verified. Preserve the original operation and request key; "
                "no confidential response was displayed.\n")
OPERATION_REFUSED = ("The original administration result was not confirmed. Preserve its operation and request "
                     "intent; do not replace an uncertain change.\n")

ACCOUNT = "/api/v1/accounts/42"
SIGNATURES = ACCOUNT + "/workspaces/12/signatures"
V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
V2 = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b"
COMPANY = ["name", "legalName", "kvk", "btw", "iban", "address", "phone", "email", "website", "tagline",
           "brandColor", "logo", "locations"]


def intents(cli):
    return sorted(p.name for p in cli.config_dir.glob("intent-*.json")) if cli.config_dir.exists() else []


def private_file(path, document):
    path.write_text(document if isinstance(document, str) else json.dumps(document))
    path.chmod(0o600)
    return str(path)


def sent(body, if_match, dry_run=False):
    """A check of a change: exactly this JSON body and If-Match, a key unless
    it is a preview, the preview header only for a preview."""
    def check(req):
        assert req.headers.get("authorization") == "Bearer tok"
        assert req.headers.get("if-match") == if_match, req.headers.get("if-match")
        assert ("idempotency-key" in req.headers) == (not dry_run), req.headers.get("idempotency-key")
        assert req.headers.get("x-orvanta-dry-run") == ("true" if dry_run else None)
        assert req.json() == body, req.body
    return check


def read_answer(resource, document, **data):
    inner = {"workspace_id": 12, "version": V2, resource: document}
    inner.update(data)
    return {"data": inner}


@pytest.fixture
def sig(orv):
    """orvanta with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return run


# --- input refused before any request -----------------------------------------

@pytest.mark.parametrize("args,err", [
    (["signatures", "status", "12", "13"], USAGE),
    (["signatures", "image", "delete", "12", "ABCDEF0123456789", "--version", V, "--yes"], USAGE),
    (["signatures", "variables", "12", "--language", "de"], USAGE),
    (["signatures", "settings", "get", "12", "--dry-run"], USAGE),
    (["signatures", "rule", "get", "12", "--wait"], USAGE),
    (["signatures", "status", "12", "--all"], USAGE),
    (["signatures", "company", "reset", "12", "--version", V, "--yes"], USAGE),
    (["signatures", "enable", "12", "--version", V[1:], "--yes"], USAGE),
    (["mailbox", "profile", "put", "12", "7", "--input", "EMPTY", "--version", V, "--yes"], USAGE),
    (["signatures", "settings", "get", "012"], WORKSPACE_ID),
    (["shared-mailbox", "profile", "get", "12", "07"], WORKSPACE_ID),
])
def test_input_is_refused_before_any_request(sig, portal, cli, tmp_path, args, err):
    args = [private_file(tmp_path / "empty.json", "{}") if a == "EMPTY" else a for a in args]
    r = sig("workspace", *args)
    assert (r.code, r.out, r.err) == (2, "", err)
    assert portal.log == []
    assert intents(cli) == []


def test_the_parser_refuses_a_write_without_its_version(sig, portal):
    r = sig("workspace", "signatures", "enable", "12", "--yes")
    assert (r.code, r.out) == (2, "")
    assert "--version" in r.err and "Quillmark" not in r.err and "Use workspace" not in r.err
    assert portal.log == []


def test_the_profile_csv_commands_are_not_this_modules(sig, portal):
    r = sig("workspace", "mailbox", "profile", "export", "12", "--file", "-")
    assert r.code == 2 and r.err.startswith("Use mailbox|shared-mailbox profile export"), r
    assert portal.log == []


# --- reads ------------------------------------------------------------------------

def test_a_profile_read_prints_only_known_keys(sig, portal):
    profile = {"firstName": "Ada", "internal_note": "hidden", "custom": {"team": "Ops"},
               "employeeChangedAt": {"firstName": "2026-01-02T03:04:05Z"}}
    portal.expect("GET", ACCOUNT + "/workspaces/12/mailboxes/7/profile",
                  body=read_answer("profile", profile, owner_id=7, owner_kind="mailbox", extra="x"))
    r = sig("workspace", "mailbox", "profile", "get", "12", "7")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {
        "workspace_id": 12, "version": V2, "owner_id": 7, "owner_kind": "mailbox",
        "profile": {"firstName": "Ada", "custom": {"team": "Ops"},
                    "employeeChangedAt": {"firstName": "2026-01-02T03:04:05Z"}}}}


def test_variables_send_the_language_query(sig, portal):
    portal.expect("GET", SIGNATURES + "/variables?lang=en",
                  body=read_answer("variables", {"syntax": [], "groups": [{"label": "Name", "x": 1}]}))
    r = sig("workspace", "signatures", "variables", "12", "--language", "en")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["variables"] == {"syntax": [], "groups": [{"label": "Name"}]}


def test_a_refused_read_shows_nothing_of_the_answer(sig, portal):
    portal.expect("GET", SIGNATURES + "/settings", status=404,
                  body={"type": "about:blank", "title": "Workspace 12 of Example Corp not found", "status": 404})
    r = sig("workspace", "signatures", "settings", "get", "12")
    assert (r.code, r.out, r.err) == (5, "", READ_FAILED)


def nested(levels):
    v = []
    for _ in range(levels):
        v = [v]
    return v


@pytest.mark.parametrize("templates", [
    [{"id": "main", "html": "<p>\x1b[31mred</p>"}],
    nested(17),
])
def test_an_unsafe_answer_is_never_printed(sig, portal, templates):
    portal.expect("GET", SIGNATURES + "/templates", body=read_answer("templates", templates))
    r = sig("workspace", "signatures", "template", "get", "12")
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)


def test_sixteen_levels_pass(sig, portal):
    portal.expect("GET", SIGNATURES + "/templates", body=read_answer("templates", nested(16)))
    r = sig("workspace", "signatures", "template", "get", "12")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["templates"] == nested(16)


# --- writes -----------------------------------------------------------------------

def test_enable_sends_one_protected_put(sig, portal, cli):
    portal.allow(42, "PUT", "/accounts/{account}/workspaces/{workspace}/signatures/settings")
    portal.capabilities(42)
    portal.me()
    settings = {"enabled": True, "footer": "Sent from Orvanta", "beta_flag": True}
    portal.workspace_change(42, 12, "PUT", SIGNATURES + "/settings", "workspace.signatures.settings.put",
                            {"workspace_id": 12, "version": V2, "free": True, "settings": settings},
                            check=sent({"enabled": True}, f'"{V}"'))
    r = sig("workspace", "signatures", "enable", "12", "--version", f'"{V}"', "--yes")
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)
    assert out["data"] == {"workspace_id": 12, "version": V2, "free": True,
                           "settings": {"enabled": True, "footer": "Sent from Orvanta"}}
    assert out["operation"]["action"] == "workspace.signatures.settings.put"
    assert set(out["operation"]) == {"id", "account_id", "action", "status"}
    assert [m for m, _ in portal.requests()] == ["GET", "GET", "PUT"]
    assert intents(cli) == []


def test_a_dry_run_company_reset_previews_every_field(sig, portal, cli):
    portal.allow(42, "PUT", "/accounts/{account}/workspaces/{workspace}/signatures/company")
    portal.capabilities(42)
    body = {field: {"source": "account"} for field in COMPANY}
    body["dry_run"] = True
    portal.workspace_change(42, 12, "PUT", SIGNATURES + "/company", "workspace.signatures.company.put", None,
                            check=sent(body, f'"{V}"', dry_run=True))
    r = sig("--dry-run", "workspace", "signatures", "company", "reset", "12", "--all", "--version", V)
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"dry_run": True, "account_id": 42,
                                          "action": "workspace.signatures.company.put",
                                          "plan": {"workspace_id": 12, "free": True}}}
    assert intents(cli) == []


def test_an_upload_sends_the_private_file_and_a_preview_names_no_version(sig, portal, tmp_path):
    portal.allow(42, "POST", "/accounts/{account}/workspaces/{workspace}/signatures/images")
    portal.allow(42, "POST", "/accounts/{account}/workspaces/{workspace}/signatures/preview")
    portal.capabilities(42, times=2)
    portal.me(times=2)
    logo = tmp_path / "logo.png"
    logo.write_bytes(b"\x89PNG\r\n")
    logo.chmod(0o600)
    image = {"id": "0123456789abcdef", "format": "gif", "bytes": 6}
    portal.workspace_change(42, 12, "POST", SIGNATURES + "/images", "workspace.signatures.images.post",
                            {"workspace_id": 12, "version": V2, "free": True, "images": image},
                            check=sent({"kind": "logo", "animation": "shine", "content_base64": "iVBORw0K",
                                        "mime": "image/png"}, f'"{V}"'))
    r = sig("workspace", "signatures", "image", "upload", "12", "--input",
            private_file(tmp_path / "options.json", {"kind": "logo", "animation": "shine"}),
            "--file", str(logo), "--mime", "image/png", "--version", V, "--yes")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out)["data"]["images"] == image

    preview = {"template": {"html": "<p>{{name}}</p>"}}
    portal.workspace_change(42, 12, "POST", SIGNATURES + "/preview", "workspace.signatures.preview.post",
                            {"workspace_id": 12, "version": V2, "preview": {"html": "<p>Ada</p>"}},
                            check=sent(preview, None))
    r = sig("workspace", "signatures", "preview", "12", "--input", "-", "--yes", input=json.dumps(preview))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"workspace_id": 12, "version": V2, "preview": {"html": "<p>Ada</p>"}}}


def test_a_receipt_for_another_action_is_refused(sig, portal, cli):
    portal.allow(42, "PUT", "/accounts/{account}/workspaces/{workspace}/signatures/settings")
    portal.capabilities(42)
    portal.me()
    portal.workspace_change(42, 12, "PUT", SIGNATURES + "/settings", "workspace.signatures.settings.post",
                            {"workspace_id": 12, "version": V2, "free": True, "settings": {"enabled": True}})
    r = sig("workspace", "signatures", "enable", "12", "--version", V, "--yes")
    assert (r.code, r.out, r.err) == (4, "", OPERATION_REFUSED)
    assert len(intents(cli)) == 1


def test_a_real_write_answered_with_a_preview_keeps_its_intent(sig, portal, cli, tmp_path):
    portal.allow(42, "PUT", "/accounts/{account}/workspaces/{workspace}/signatures/rules")
    portal.capabilities(42)
    portal.me()
    preview = {"data": {"dry_run": True, "account_id": 42, "action": "workspace.signatures.rules.put",
                        "plan": {"workspace_id": 12}}}
    portal.expect("PUT", SIGNATURES + "/rules", body=preview, check=sent({"rules": []}, f'"{V}"'))
    r = sig("workspace", "signatures", "rule", "put", "12", "--version", V, "--yes",
            "--input", private_file(tmp_path / "r.json", {"rules": []}))
    assert (r.code, r.out, r.err) == (6, "", NOT_VERIFIED)
    assert len(intents(cli)) == 1
