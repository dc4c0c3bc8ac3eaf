import json
import shutil
import subprocess

import pytest

EXCLUDED = ("Exchange is excluded from this API and CLI release and will be rebuilt separately. "
            "No request was submitted.\n")


def test_root_help_and_no_arguments(cli):
    r = cli("--help")
    assert r.code == 0, r
    assert "Orvanta CLI uses the same account permissions" in r.out
    assert "exchange" not in r.out.lower()
    bare = cli()
    assert bare.code == 2, bare
    assert "Usage:" in bare.err and bare.out == ""


@pytest.mark.parametrize("words", [["dns"], ["dns", "records"], ["admin", "wefact"], ["profiles"]])
def test_group_alone_is_a_usage_failure_with_its_help(cli, words):
    r = cli(*words)
    assert r.code == 2, r
    assert "Usage:" in r.err


def test_hidden_alias_reaches_profiles_list(cli):
    r = cli("profile", "list", "--help")
    assert r.code == 0, r
    assert "List profiles without credentials" in r.out


def test_excluded_product_is_refused_before_anything_else(cli):
    r = cli("exchange", "mailboxes", "list")
    assert (r.code, r.out, r.err) == (4, "", EXCLUDED)
    r = cli("api", "/%65xchange/x")
    assert (r.code, r.err) == (4, EXCLUDED)
    r = cli("completion", "bash")
    assert r.code == 0 and "exchange" not in r.out


@pytest.mark.parametrize("args,message", [
    (["accounts", "list", "--limit", "1__0"], "Expected a signed 64-bit integer."),
    (["accounts", "list", "--timeout", "1d"], "Expected a valid signed duration in ns, us, µs, μs, ms, s, m or h."),
    (["accounts", "list", "--yes=yes"], "Expected a boolean value."),
])
def test_flag_value_refusals(cli, args, message):
    r = cli(*args)
    assert r.code == 2, r
    assert message in r.err
    assert r.out == ""


def test_completion(cli, tmp_path):
    r = cli("completion")
    assert (r.code, r.err) == (2, "Choose bash, zsh, fish or powershell.\n")
    r = cli("completion", "tcsh")
    assert (r.code, r.err) == (2, "Choose bash, zsh, fish or powershell.\n")
    for shell, check in [("bash", ["bash", "-n"]), ("zsh", ["zsh", "-n"]), ("fish", ["fish", "--no-execute"])]:
        r = cli("completion", shell)
        assert r.code == 0, r
        if shutil.which(check[0]) is None:
            continue
        script = tmp_path / f"orvanta.{shell}"
        script.write_text(r.out)
        proc = subprocess.run(check + [str(script)], capture_output=True)
        assert proc.returncode == 0, proc.stderr
    assert cli("completion", "powershell").code == 0


def test_help_command(cli):
    r = cli("help", "dns", "nosuch")
    assert (r.code, r.out, r.err) == (2, "", "Unknown command.\n")
    r = cli("help", "dns", "records")
    assert r.code == 0 and "list" in r.out


def test_dry_run_of_local_command(cli):
    r = cli("--dry-run", "logout")
    assert (r.code, r.err) == (2, "--dry-run is only supported for API change previews, not login, "
                                  "local settings or file downloads.\n")


def test_build_record_and_version(cli):
    r = cli("--build-info", "-o", "yaml")
    assert r.code == 0, r
    assert r.out.startswith("{\n  \"language\": ")
    record = json.loads(r.out)
    assert record["package_name"] == "orvanta-cli"
    assert record["schema_version"] == 1
    assert list(record) == sorted(record)
    v = cli("version", "-o", "json")
    assert v.code == 0, v
    assert json.loads(v.out) == {"version": record["version"]}


def test_no_home_directory(cli):
    r = cli("version", env={"HOME": None})
    assert (r.code, r.out, r.err) == (1, "", "Cannot locate the user configuration directory.\n")


@pytest.mark.parametrize("args,code,out,err", [
    (["-o", "JSON"], 2, "", "Output must be table, json or yaml.\n"),
    (["-o", "table"], 0, "version  {v}\n", ""),
    (["-o", "yaml"], 0, "version: {v}\n", ""),
    (["--fields", "nothing", "-o", "json"], 0, "{{}}\n", ""),
])
def test_version_formats(cli, args, code, out, err):
    v = json.loads(cli("version", "-o", "json").out)["version"]
    r = cli("version", *args)
    assert (r.code, r.out, r.err) == (code, out.format(v=v), err)


@pytest.mark.parametrize("words,offered", [
    (["exchange"], False),
    (["admin", "exchange"], False),
    (["nosuch"], False),
    (["admin"], True),
    ([], True),
])
def test_completion_offers_nothing_after_an_unknown_or_hidden_word(cli, tmp_path, words, offered):
    script = tmp_path / "orvanta.bash"
    script.write_text(cli("completion", "bash").out)
    line = " ".join(["orvanta", *words, '""'])
    proc = subprocess.run(["bash", "-c", f'source {script}; COMP_WORDS=({line}); COMP_CWORD={len(words) + 1}; '
                                         '__orvanta; echo "${COMPREPLY[*]}"'], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert bool(proc.stdout.strip()) == offered, proc.stdout
    if shutil.which("fish"):
        fish = tmp_path / "orvanta.fish"
        fish.write_text(cli("completion", "fish").out)
        typed = " ".join(["orvanta", *words]) + " "
        proc = subprocess.run(["fish", "--no-config", "-c", f"source {fish}; complete -C '{typed}'"],
                              capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        assert bool(proc.stdout.strip()) == offered, proc.stdout


class Proxy:
    """A listener that only counts who connects to it."""

    def __init__(self):
        import socket
        import threading
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.connections = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections.append(conn.recv(65536))
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            conn.close()


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy", "ALL_PROXY", "HTTPS_PROXY"])
def test_a_loopback_portal_is_reached_without_a_proxy(orv, portal, variable):
    proxy = Proxy()
    portal.expect("GET", "/api/v1/me?limit=100", body={"data": {"id": "user:0b7e6c1e-6a4e-4c1c-9d55-0f4a3a2b1c0d"}})
    r = orv("whoami", "-o", "json", env={variable: proxy.url})
    proxy.sock.close()
    assert (r.code, r.err) == (0, ""), r
    assert proxy.connections == []
