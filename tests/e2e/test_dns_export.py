"""DNS zone exports against the fake portal: the new owner-only file is
reserved before the one request, the answer's status, media type, encoding
and body are checked, and nothing of the zone is ever printed."""
import json
import os
import stat

import pytest

from test_dns import INVALID, PRIVATE, ZONE, dns  # noqa: F401

EXPORT = ZONE + "/export?format={}"
NOT_CONFIRMED = "The private DNS export was not confirmed; no contents were displayed.\n"
REFUSED = "The document was refused, malformed or oversized; no document contents were displayed.\n"
BIND = "$ORIGIN example.com.\nwww 3600 IN A 192.0.2.9\n"


def accepts(media):
    def check(req):
        assert req.headers.get("accept") == media, req.headers.get("accept")
        assert req.headers.get("accept-encoding") == "identity", req.headers.get("accept-encoding")
        assert req.headers.get("authorization") == "Bearer tok"
        assert req.body == b""
    return check


@pytest.fixture
def here(tmp_path, monkeypatch):
    """Runs the case in an empty directory, where relative --file names land."""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return work


def test_export_writes_the_body_once_into_a_new_private_file(dns, portal, here):
    portal.expect("GET", EXPORT.format("bind"), check=accepts("text/plain"), raw=BIND,
                  headers={"Content-Type": "text/plain; charset=utf-8"})
    r = dns("dns", "records", "export", "Example.COM.", "--format", "bind", "--file", "out.zone")
    assert (r.code, r.err) == (0, ""), r
    assert json.loads(r.out) == {"data": {"format": "bind", "saved_to": "out.zone", "zone": "example.com"}}
    assert BIND not in r.out
    assert (here / "out.zone").read_text() == BIND
    assert stat.S_IMODE(os.stat(here / "out.zone").st_mode) == 0o600
    assert portal.requests() == [("GET", EXPORT.format("bind"))]

    # The name is taken now: refused before any request, the file untouched.
    r = dns("dns", "records", "export", "example.com", "--file", "out.zone")
    assert (r.code, r.out, r.err) == (2, "", PRIVATE)
    assert len(portal.log) == 1
    assert (here / "out.zone").read_text() == BIND


def test_a_json_export_is_parsed_before_it_is_written(dns, portal, here):
    portal.expect("GET", EXPORT.format("json"), check=accepts("application/json"), raw='{"records":[]}')
    r = dns("dns", "records", "export", "example.com", "--format", "json", "--file", "zone.json")
    assert (r.code, r.err) == (0, ""), r
    assert (here / "zone.json").read_text() == '{"records":[]}'


@pytest.mark.parametrize("reply,code,err", [
    ({"headers": {"Content-Type": "Text/Plain"}}, 2, INVALID),
    ({"headers": [("Content-Type", "text/plain"), ("Content-Type", "text/plain")]}, 2, INVALID),
    ({"headers": [("Content-Length-Extra", "x")]}, 2, INVALID),
    ({"headers": {"Content-Type": "text/plain", "Content-Encoding": "gzip"}}, 2, INVALID),
    ({"headers": {"Content-Type": "text/plain"}, "status": 201}, 2, INVALID),
    ({"headers": {"Content-Type": "text/plain"}, "status": 404}, 2, INVALID),
    ({"headers": {"Content-Type": "text/plain"}, "raw": "www\0A\n"}, 1, REFUSED),
    ({"headers": {"Content-Type": "text/plain"}, "fault": "drop"}, 1, NOT_CONFIRMED),
    ({"headers": {"Content-Type": "text/plain"}, "fault": "truncate"}, 1, NOT_CONFIRMED),
])
def test_a_refused_export_leaves_no_file(dns, portal, here, reply, code, err):
    reply.setdefault("raw", BIND)
    portal.expect("GET", EXPORT.format("bind"), **reply)
    r = dns("dns", "records", "export", "example.com", "--file", "out.zone")
    assert (r.code, r.out, r.err) == (code, "", err)
    assert list(here.iterdir()) == []
    assert len(portal.log) == 1


@pytest.mark.parametrize("args", [
    ["--format", "BIND", "--file", "out.zone"],
    ["--file", "-"],
    ["--format", "bind"],
    ["--file", "out.zone", "--dry-run"],
])
def test_export_input_is_refused_before_any_request(dns, portal, here, args):
    r = dns("dns", "records", "export", "example.com", *args)
    assert (r.code, r.out, r.err) == (2, "", INVALID)
    assert portal.log == []
    assert list(here.iterdir()) == []
