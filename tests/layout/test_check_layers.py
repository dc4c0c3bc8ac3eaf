"""The layer check passes on the tree and names file and line of a fault:
an include of a higher layer, or of another module unless the edge is listed."""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check_layers.py")


def run(src):
    return subprocess.run([sys.executable, CHECK, str(src)], capture_output=True, text=True)


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "src"), src)
    return src


def append_include(path, header):
    lines = path.read_text().splitlines(keepends=True)
    lines.append(f'#include "{header}"\n')
    path.write_text("".join(lines))
    return len(lines)


def test_the_tree_passes():
    result = run(os.path.join(ROOT, "src"))
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(
    "file,header,says",
    [
        ("core/json.cpp", "engine/workflow.hpp", 'core includes the higher layer "engine/workflow.hpp"'),
        ("state/config.cpp", "net/client.hpp", 'state includes the higher layer "net/client.hpp"'),
        ("engine/workflow.cpp", "dispatch/dispatch.hpp", 'engine includes the higher layer "dispatch/dispatch.hpp"'),
        ("modules/shared_mailboxes/shared_mailboxes.cpp", "modules/dns_workflows/detail.hpp",
         "not the public header of module dns_workflows"),
    ],
)
def test_a_wrong_include_is_named_with_file_and_line(tree, file, header, says):
    line = append_include(tree / file, header)
    result = run(tree)
    assert result.returncode == 1
    assert f"{file}:{line}: " in result.stderr
    assert says in result.stderr


def test_a_module_edge_not_listed_is_named_even_through_a_public_header(tree):
    line = append_include(tree / "modules/shared_mailboxes/shared_mailboxes.cpp",
                          "modules/dns_workflows/dns_workflows.hpp")
    result = run(tree)
    assert result.returncode == 1
    assert f"modules/shared_mailboxes/shared_mailboxes.cpp:{line}: " in result.stderr
    assert 'module shared_mailboxes includes module dns_workflows ("modules/dns_workflows/dns_workflows.hpp")' \
        in result.stderr
    assert "not listed in MODULE_EDGES" in result.stderr


def test_a_listed_module_edge_passes_through_the_public_header_only(tree):
    file = tree / "modules/profile_csv/prepare.cpp"
    append_include(file, "modules/mail_signatures/mail_signatures.hpp")
    listed = run(tree)
    assert listed.returncode == 0, listed.stderr
    line = append_include(file, "modules/mail_signatures/execute.cpp")
    result = run(tree)
    assert result.returncode == 1
    assert f"modules/profile_csv/prepare.cpp:{line}: " in result.stderr
    assert "not the public header of module mail_signatures" in result.stderr


def test_a_module_includes_its_own_files(tree):
    append_include(tree / "modules/dns_workflows/verify.cpp", "modules/dns_workflows/detail.hpp")
    assert run(tree).returncode == 0
