import http.client
import json
from urllib.parse import parse_qs, urlsplit

import pytest

from portal import PUBLIC_CLIENT, token_answer
from test_credentials import APPROVED_PAGE, CODE, TOKEN, TOKEN_PATH, config_of, orvanta  # noqa: F401

APPROVE = b"Approve the connection in your browser. Check the company and requested permissions.\n"


def start_login(orvanta, *flags):
    proc = orvanta.start("login", "--no-browser", *flags)
    first = proc.stderr.readline()
    url = proc.stderr.readline().decode().strip()
    assert first == APPROVE
    query = {k: v[0] for k, v in parse_qs(urlsplit(url).query).items()}
    return proc, first + (url + "\n").encode(), url, query


def browse(query, target, host=None):
    callback = urlsplit(query["redirect_uri"])
    conn = http.client.HTTPConnection(callback.hostname, callback.port, timeout=10)
    headers = {"Host": host} if host else {}
    conn.request("GET", target, headers=headers)
    page = conn.getresponse()
    result = (page.status, page.read())
    conn.close()
    return result


def test_login_prints_the_url_in_order_and_selects_the_only_company(orvanta, cli, portal):
    portal.discovery()
    portal.expect("POST", TOKEN_PATH, body=token_answer(TOKEN, refresh="CANARY-REFRESH-aa11"))
    portal.expect("GET", "/api/v1/accounts", body={"data": [{"id": 42, "name": "Acme"}]})
    proc, head, url, query = start_login(orvanta, "--timeout", "30s")
    names = [pair.split("=", 1)[0] for pair in urlsplit(url).query.split("&")]
    assert names == ["response_type", "client_id", "redirect_uri", "state", "code_challenge",
                     "code_challenge_method", "scope"]
    assert query["client_id"] == PUBLIC_CLIENT and query["response_type"] == "code"
    assert browse(query, f"/callback?code={CODE}&state={query['state']}") == (200, APPROVED_PAGE)
    out, err = proc.communicate(timeout=60)
    done = orvanta.finish(proc, out, head + err)
    assert done.code == 0, done
    result = json.loads(done.out)
    assert (result["connected"], result["account"]) == (True, "42")
    assert config_of(cli)["profiles"]["default"]["account"] == "42"


@pytest.mark.parametrize("target,host,status,page", [
    ("/callback?code=x&state=wrong", None, 400, b"Login state did not match. Return to the original terminal."),
    ("/callback?code=x&state={state}", "evil.example:80", 400, b"Invalid callback"),
    ("/callback?error=access_denied&state={state}", None, 403,
     b"Connection was not approved. You may close this window."),
])
def test_callback_answers(orvanta, portal, target, host, status, page):
    portal.discovery()
    proc, head, url, query = start_login(orvanta, "--timeout", "3s")
    assert browse(query, target.format(state=query["state"]), host) == (status, page)
    out, err = proc.communicate(timeout=60)
    done = orvanta.finish(proc, out, head + err)
    assert done.code == 3, done
    if status == 403:
        assert done.err.endswith("The connection was not approved.\n")
    else:
        assert done.err.endswith("Login timed out or was cancelled. No connection was saved.\n")


def test_login_refuses_unattended_use(orvanta, portal):
    r = orvanta("login", "--no-input")
    assert (r.code, r.err) == (2, "Interactive login needs browser approval. For unattended use choose "
                                  "auth login-service --client-id ID --secret-stdin.\n")


def test_the_browser_opener_inherits_no_descriptor_and_no_program_variable(orvanta, cli, portal, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    seen = tmp_path / "seen"
    opener = bindir / "xdg-open"
    # What each descriptor of the opener's shell leads to; the shell keeps
    # its script open and its own output saved, which are files.
    opener.write_text("#!/bin/sh\nls -l /proc/$$/fd > %s.fds\nenv > %s.env\nmv %s.fds %s\n" % (seen, seen, seen, seen))
    opener.chmod(0o700)
    portal.discovery()
    proc = orvanta.start("login", "--timeout", "3s",
                         env={"PATH": f"{bindir}:/usr/bin:/bin", "ORVANTA_PROFILE": "default",
                              "ORVANTA_CANARY_SETTING": "x"})
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 3, err
    links = dict(line.split()[-3::2] for line in seen.read_text().splitlines() if " -> " in line)
    assert (links["0"], links["2"]) == ("/dev/null", "/dev/null"), links
    assert not [t for t in links.values() if t.startswith(("socket:", "pipe:", "anon_inode:"))], links
    names = {line.split("=", 1)[0] for line in (tmp_path / "seen.env").read_text().splitlines()}
    assert not {n for n in names if n.startswith("ORVANTA_")}, names
    assert "PATH" in names


def test_an_opener_that_fails_leaves_the_address_on_standard_error(orvanta, portal, tmp_path):
    # A headless machine: the opener exists but cannot show a browser.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    opener = bindir / "xdg-open"
    opener.write_text("#!/bin/sh\nexit 3\n")
    opener.chmod(0o700)
    portal.discovery()
    proc = orvanta.start("login", "--timeout", "1s", env={"PATH": f"{bindir}:/usr/bin:/bin"})
    out, err = proc.communicate(timeout=60)
    done = orvanta.finish(proc, out, err)
    assert (done.code, done.out) == (3, ""), done
    lines = err.split(b"\n")
    assert lines[0] + b"\n" == APPROVE
    query = {k: v[0] for k, v in parse_qs(urlsplit(lines[1].decode()).query).items()}
    assert lines[1].startswith(f"{portal.origin}/oauth/authorize?".encode())
    assert (query["client_id"], query["code_challenge_method"]) == (PUBLIC_CLIENT, "S256")
    assert lines[2:] == [b"Login timed out or was cancelled. No connection was saved.", b""]
