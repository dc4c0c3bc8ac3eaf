import json
import os
import stat

import pytest

PINNED = "This profile is pinned to another server. Create a separately named profile for the new endpoint.\n"
UNSAFE = "Private storage must be the same owned regular file, without links or shared access.\n"


def write_config(cli, text, mode=0o600):
    cli.config_dir.mkdir(parents=True, mode=0o700, exist_ok=True)
    os.chmod(cli.home / ".config", 0o700)
    os.chmod(cli.config_dir, 0o700)
    path = cli.config_dir / "config.json"
    path.write_text(text)
    os.chmod(path, mode)
    return path


TWO_PROFILES = """{
  "active": "a",
  "profiles": {
    "a": {
      "endpoint": "https://a.example.test",
      "account": "7"
    },
    "b": {
      "endpoint": "https://b.example.test"
    }
  }
}"""


def test_fresh_home_lists_nothing_and_creates_nothing(cli):
    r = cli("profiles", "list", "-o", "json")
    assert r.code == 0, r
    assert json.loads(r.out) == {"data": []}
    assert not (cli.home / ".config").exists()


def test_context_show_applies_flags(cli):
    r = cli("--profile", "prod", "--endpoint", "https://portal.example.test/", "--account", "42",
            "context", "show", "-o", "json")
    assert r.code == 0, r
    assert json.loads(r.out) == {"profile": "prod", "endpoint": "https://portal.example.test", "account": "42"}


def test_account_is_canonical_where_selected(cli):
    # A stored account written by an earlier build is read canonically; the
    # same spelling typed as a flag, or a profile name that is not text, is
    # refused and nothing is written.
    path = write_config(cli, TWO_PROFILES.replace('"account": "7"', '"account": "+007"'))
    content = path.read_bytes()
    r = cli("context", "show", "-o", "json")
    assert json.loads(r.out)["account"] == "7"
    r = cli("--account", "+007", "context", "show", "-o", "json")
    assert (r.code, r.out, r.err) == (
        2, "", "Account must be a canonical decimal id such as 7 (not +007). No request was submitted.\n")
    r = cli("context", "show", env={"ORVANTA_PROFILE": b"b\xff"})
    assert (r.code, r.out, r.err) == (2, "", "Profile names may contain letters, digits, dots, underscores and dashes.\n")
    assert path.read_bytes() == content


@pytest.mark.parametrize("endpoint,ok,message", [
    ("http://portal.example.test", False, None),
    ("https://u@portal.example.test", False, None),
    ("https://portal.example.test/x", False, None),
    ("http://127.0.0.1:8080", True, "http://127.0.0.1:8080"),
    ("http://[::1]", True, "http://[::1]"),
])
def test_endpoint_rules(cli, endpoint, ok, message):
    r = cli("--endpoint", endpoint, "context", "show", "-o", "json")
    if ok:
        assert r.code == 0, r
        assert json.loads(r.out)["endpoint"] == message
    else:
        assert r.code == 2, r
        assert r.out == "" and r.err.strip()


def test_invalid_profile_name(cli):
    r = cli("--profile", "-bad", "context", "show")
    assert (r.code, r.err) == (2, "Profile names may contain letters, digits, dots, underscores and dashes.\n")


def test_pinned_profile_refuses_another_endpoint(cli):
    write_config(cli, TWO_PROFILES)
    r = cli("--profile", "a", "--endpoint", "https://other.example.test", "context", "show")
    assert (r.code, r.err) == (2, PINNED)


@pytest.mark.parametrize("damage", ["mode", "symlink", "extra-key"])
def test_damaged_config_is_refused_and_left_alone(cli, tmp_path, damage):
    if damage == "mode":
        path = write_config(cli, TWO_PROFILES, mode=0o644)
        expected = UNSAFE
    elif damage == "symlink":
        target = tmp_path / "elsewhere.json"
        target.write_text(TWO_PROFILES)
        os.chmod(target, 0o600)
        path = write_config(cli, "{}")
        path.unlink()
        path.symlink_to(target)
        expected = UNSAFE
    else:
        path = write_config(cli, TWO_PROFILES.replace('"active": "a",', '"active": "a", "extra": 1,'))
        expected = "Invalid credential-free CLI configuration.\n"
    before = os.lstat(path)
    content = path.read_bytes() if damage != "symlink" else None
    r = cli("profiles", "list")
    assert (r.code, r.out, r.err) == (2, "", expected)
    after = os.lstat(path)
    assert (before.st_mode, before.st_ino) == (after.st_mode, after.st_ino)
    if content is not None:
        assert path.read_bytes() == content


def test_profiles_use_writes_exact_layout(cli):
    write_config(cli, TWO_PROFILES)
    r = cli("profiles", "use", "b", "-o", "json")
    assert r.code == 0, r
    assert json.loads(r.out) == {"profile": "b"}
    path = cli.config_dir / "config.json"
    assert path.read_text() == TWO_PROFILES.replace('"active": "a"', '"active": "b"')
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert sorted(os.listdir(cli.config_dir)) == ["config-write.lock", "config.json"]
    r = cli("profiles", "list", "-o", "json")
    assert [p["active"] for p in json.loads(r.out)["data"]] == [False, True]


def test_profiles_use_unknown(cli):
    write_config(cli, TWO_PROFILES)
    r = cli("profiles", "use", "zzz")
    assert (r.code, r.err) == (2, "Unknown profile. Create one with login --profile NAME.\n")
