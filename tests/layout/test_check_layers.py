"""The layer check passes on the tree and names file and line of a fault."""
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


def test_a_module_may_include_another_modules_public_header(tree):
    append_include(tree / "modules/shared_mailboxes/shared_mailboxes.cpp", "modules/dns_workflows/dns_workflows.hpp")
    assert run(tree).returncode == 0
