"""Refusals the dispatcher makes for every command before anything is sent or
written: an output format it could not print, and an account number typed in
another spelling than its canonical one."""
import pytest

Q = "1b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e"
V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a"
OUTPUT = "Output must be table, json or yaml.\n"


def local_files(cli):
    return sorted(p.name for p in cli.config_dir.iterdir()) if cli.config_dir.exists() else []


@pytest.mark.parametrize("args", [
    ["--account", "42", "orders", "commit", Q, "--yes", "-o", "Json"],
    ["--account", "42", "hosting", "subscriptions", "purge", "42", "--version", V, "--yes", "-o", "TABLE"],
])
def test_a_format_that_cannot_be_printed_stops_a_change_before_it_is_sent(orv, portal, cli, args):
    r = orv(*args)
    assert (r.code, r.out, r.err) == (2, "", OUTPUT)
    assert portal.log == []
    assert local_files(cli) == []


@pytest.mark.parametrize("typed,canonical,args", [
    ("042", "42", ["-o", "json", "orders", "commit", Q, "--yes"]),
    ("+42", "42", ["api", "/dns/zones"]),
    ("007", "7", ["context", "use"]),
])
def test_an_account_in_another_spelling_is_refused_before_any_request(orv, portal, cli, typed, canonical, args):
    r = orv("--account", typed, *args)
    assert (r.code, r.out, r.err) == (
        2, "", f"Account must be a canonical decimal id such as {canonical} (not {typed}). "
               "No request was submitted.\n")
    assert portal.log == []
    assert local_files(cli) == []
