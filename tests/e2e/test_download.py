"""Protected document downloads against the fake portal: one GET asked with
the format's Accept header, the answer's status, type, encoding, size and
first bytes checked, the document written only into a new owner-only file,
and nothing of it ever printed."""
import json
import os
import signal
import stat

import pytest

from portal import sized_document

REFUSED = "The document was refused, malformed or oversized; no document contents were displayed.\n"
ACCOUNT = "/api/v1/accounts/42"
INVOICE = ACCOUNT + "/billing/invoices/7/pdf"
SETUP = ACCOUNT + "/workspaces/3/mailboxes/5/setup/pdf"
LOGO = ACCOUNT + "/workspaces/3/book/images/logo"
EXPORT = ACCOUNT + "/workspaces/3/domains/5/dns-export?format={}"
PDF = b"%PDF-1.7\n% a small invoice\n"
PNG = b"\x89PNG\r\n\x1a\n"
IMAGES = "image/png, image/jpeg, image/webp"
MIB = 1024 * 1024


@pytest.fixture
def here(tmp_path, monkeypatch):
    """Runs the case in an empty directory, where relative --file names land."""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return work


@pytest.fixture
def get(orv):
    """orvanta with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", *args, **kw)
    return run


def saved(here, name, body):
    path = here / name
    assert path.read_bytes() == body
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


def test_an_invoice_is_saved_once_into_a_new_private_file(get, portal, here):
    portal.document(INVOICE, PDF, content_type="Application/PDF; charset=binary")
    r = get("billing", "invoices", "download", "7", "--file", "DIR/inv.pdf".replace("DIR", str(here)))
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"format": "pdf", "saved_to": f"{here}/inv.pdf"}}
    assert "PDF-1.7" not in r.out
    saved(here, "inv.pdf", PDF)
    assert portal.requests() == [("GET", INVOICE)]


@pytest.mark.parametrize("args,path,accept,content_type,body", [
    (["workspace", "domains", "dns", "export", "5", "--workspace", "3"], EXPORT.format("bind"), "text/plain",
     "text/plain; charset=utf-8", b"$ORIGIN example.com.\n"),
    (["workspace", "domains", "dns", "export", "5", "--workspace", "3", "--format", "json"], EXPORT.format("json"),
     "application/json", "application/json", b'{"records": []}\n'),
    (["workspace", "domains", "dns", "export", "5", "--workspace", "3", "--format", "csv"], EXPORT.format("csv"),
     "text/csv", "text/csv", b""),
    (["workspace", "accounts", "setup", "pdf", "5", "--workspace", "3"], SETUP, "application/pdf",
     "application/pdf", PDF),
    (["workspace", "book", "download", "logo", "--workspace", "3"], LOGO, IMAGES, "image/png", PNG + b"img"),
])
def test_each_document_is_asked_for_in_its_format(get, portal, here, args, path, accept, content_type, body):
    portal.document(path, body, content_type=content_type, accept=accept)
    r = get(*args, "--file", "doc")
    assert (r.code, r.err) == (0, ""), r
    fmt = json.loads(r.out)["data"]["format"]
    assert json.loads(r.out) == {"data": {"format": fmt, "saved_to": "doc"}}
    saved(here, "doc", body)


@pytest.mark.parametrize("args,path,content_type,cap,head", [
    (["workspace", "book", "download", "background", "--workspace", "3"],
     ACCOUNT + "/workspaces/3/book/images/background", "image/png", 2 * MIB, PNG),
    (["workspace", "accounts", "setup", "pdf", "5", "--workspace", "3"], SETUP, "application/pdf", 16 * MIB, b"%PDF-"),
    (["billing", "invoices", "download", "7"], INVOICE, "application/pdf", 32 * MIB, b"%PDF-"),
])
def test_a_document_at_its_cap_is_saved_and_one_byte_more_is_refused(get, portal, here, args, path, content_type,
                                                                      cap, head):
    accept = IMAGES if content_type.startswith("image/") else content_type
    portal.document(path, sized_document(cap, head), content_type=content_type, accept=accept)
    r = get(*args, "--file", "at-cap")
    assert (r.code, r.err) == (0, ""), r
    assert os.path.getsize(here / "at-cap") == cap

    portal.document(path, sized_document(cap + 1, head), content_type=content_type, accept=accept)
    r = get(*args, "--file", "past-cap")
    assert (r.code, r.out, r.err) == (1, "", REFUSED)
    assert sorted(p.name for p in here.iterdir()) == ["at-cap"]


@pytest.mark.parametrize("reply", [
    {"status": 404},
    {"status": 204, "raw": b""},
    {"status": 302},
    {"encoding": "gzip"},
    {"content_type": ["application/pdf", "application/pdf"]},
    {"content_type": None},
    {"content_type": "text/plain"},
    {"raw": b"%PDF"},
    {"raw": b"%PDF1.7 no dash"},
    {"fault": "drop"},
    {"fault": "truncate"},
])
def test_a_refused_document_leaves_no_file_and_shows_nothing(get, portal, here, reply):
    reply.setdefault("raw", PDF)
    portal.document(INVOICE, **reply)
    r = get("billing", "invoices", "download", "7", "--file", "inv.pdf")
    assert (r.code, r.out, r.err) == (1, "", REFUSED)
    assert list(here.iterdir()) == []
    assert len(portal.log) == 1


@pytest.mark.parametrize("args,err", [
    (["workspace", "domains", "dns", "export", "5", "--format", "JSON", "--file", "f"],
     "Choose bind, csv, json or markdown."),
    (["workspace", "book", "download", "LOGO", "--workspace", "3", "--file", "f"], "Choose logo or background."),
    (["workspace", "domains", "dns", "export", "5", "--workspace", "3", "--file", "f", "--dry-run"],
     "Read-only downloads do not support --dry-run; no file was created."),
    (["workspace", "accounts", "setup", "pdf", "5", "--workspace", "3", "--file", "f", "--dry-run"],
     "Read-only downloads do not support --dry-run; no file was created."),
    (["billing", "invoices", "download", "7", "--file", "f", "--dry-run"],
     "--dry-run is only supported for API change previews, not login, local settings or file downloads."),
    (["workspace", "accounts", "setup", "pdf", "5", "--file", "f"], "Provide a single safe resource ID."),
    (["billing", "invoices", "download", "../7", "--file", "f"], "Provide a single safe resource ID."),
    (["billing", "invoices", "download", "7", "--file", "-"],
     "Choose a new private filename with --file; contents are never printed."),
    (["billing", "invoices", "download", "7"], "Choose a new private filename with --file; contents are never printed."),
])
def test_input_is_refused_before_any_request(get, portal, here, args, err):
    r = get(*args)
    assert (r.code, r.out, r.err) == (2, "", err + "\n")
    assert portal.log == []
    assert list(here.iterdir()) == []


def test_an_existing_file_is_never_touched(get, portal, here):
    (here / "inv.pdf").write_bytes(b"mine")
    r = get("billing", "invoices", "download", "7", "--file", "inv.pdf")
    assert (r.code, r.out, r.err) == (2, "", "Private storage must be the same owned regular file, without links or "
                                             "shared access.\n")
    assert (here / "inv.pdf").read_bytes() == b"mine"
    assert portal.log == []


def test_a_download_needs_a_numeric_company(orv, portal, here):
    r = orv("billing", "invoices", "download", "7", "--file", "inv.pdf")
    assert (r.code, r.out, r.err) == (2, "", "Select a numeric company account with --account ID or orvanta context "
                                             "use --account NAME.\n")
    assert portal.log == []
    assert list(here.iterdir()) == []


def test_an_interrupted_download_removes_its_empty_file_and_the_rerun_works(cli, get, portal, here):
    portal.document(INVOICE, PDF, delay=30)
    proc = cli.start("--endpoint", portal.origin, "--account", "42", "billing", "invoices", "download", "7",
                     "--file", "inv.pdf", env={"ORVANTA_ACCESS_TOKEN": "tok"})
    portal.wait_for("GET", INVOICE)
    assert (here / "inv.pdf").read_bytes() == b""
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    # Ended by the signal itself, as an uncaught Ctrl-C ends a program.
    assert (proc.returncode, out, err) == (-signal.SIGINT, b"", b"")
    assert os.listdir(here) == []

    portal.document(INVOICE, PDF)
    r = get("billing", "invoices", "download", "7", "--file", "inv.pdf")
    assert r.code == 0, r
    saved(here, "inv.pdf", PDF)
