"""The shipped example policies and the policies shown in the documentation."""

import os
import pathlib
import re
import shutil

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples" / "policies"


def doc_policies():
    text = (REPO / "docs" / "policy.md").read_text()
    return re.findall(r"```toml\n(.*?)```", text, re.S)


@pytest.mark.parametrize("name", sorted(p.name for p in EXAMPLES.glob("*.toml")))
def test_examples_load(bridge, name, monkeypatch):
    monkeypatch.chdir(REPO)
    result = bridge.init(str(EXAMPLES / name))
    assert set(result) >= {"landlock_grants", "require_enforced"}


@pytest.mark.parametrize("index", range(len(doc_policies())))
def test_documented_policies_load(bridge, write_policy, index, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    bridge.init(write_policy(doc_policies()[index]))


def test_docs_show_at_least_the_complete_and_converter_examples():
    texts = doc_policies()
    assert any("[[exec.rules]]" in t and "[network.routes." in t and "[filesystem]" in t for t in texts)
    assert any('credential_key = "' in t and "endpoint_rules = [\n" in t for t in texts)


@pytest.fixture
def example(bridge, monkeypatch):
    monkeypatch.chdir(REPO)
    return bridge, bridge.init(str(EXAMPLES / "example.toml"))


def test_example_literal_grants_exist_here(example):
    # The sandbox refuses to start on a missing literal grant path.
    _, result = example
    for path, _ in result["landlock_grants"]:
        assert os.path.exists(path), path
    assert (str(REPO), "rw-noexec") in result["landlock_grants"]


def verdict(bridge, exe, *args, cwd=str(REPO)):
    v = bridge.evaluate({"pid": 2, "exe": exe, "argv": [os.path.basename(exe), *args], "cwd": cwd,
                         "ppid": 1, "uid": 0, "gid": 0, "parent_exe": "/usr/bin/dash"})
    return v.action, v.rule_id


@pytest.mark.parametrize("program", ["sh", "ls", "echo", "id", "cat", "env", "git", "python3"])
def test_example_allows_installed_tools(example, program):
    path = shutil.which(program, path="/usr/bin:/bin")
    if path is None:
        pytest.skip(f"{program} is not installed")
    assert verdict(example[0], path, "x") == ("allow", "allow-system-programs")


@pytest.mark.parametrize(("exe", "args", "rule_id"), [
    ("/usr/bin/curl", ["https://example.com"], "deny-network-tools"),
    ("/usr/local/bin/wget", [], "deny-network-tools"),
    ("/usr/bin/sudo", ["id"], "deny-privilege-change"),
    ("/usr/bin/git", ["push", "origin"], "deny-git-push"),
    ("/usr/bin/pip3", ["install", "x"], "deny-pip-install"),
    ("/lib64/ld-linux-x86-64.so.2", ["/usr/bin/ls"], "deny-direct-loader"),
    ("build/agent-tool", [], "default-deny"),
    ("/tmp/qv-downloaded", [], "default-deny"),
])
def test_example_denies(example, exe, args, rule_id):
    assert verdict(example[0], exe, *args) == ("deny", rule_id)


def test_example_denial_explains_itself(example):
    v = example[0].evaluate({"pid": 2, "exe": "/usr/bin/curl", "argv": ["curl"], "ppid": 1, "uid": 0, "gid": 0})
    assert "not allowed" in v.reason


def facts(bridge, files, paths):
    """A launch as the supervisor describes it after resolving it (see test_exec.py)."""
    v = bridge.evaluate({"pid": 2, "exe": files[0][0], "argv": [files[0][0]], "files": files, "paths": paths,
                         "ppid": 1, "uid": 0, "gid": 0, "parent_exe": "/usr/bin/dash"})
    return v.action, v.rule_id


def test_example_denies_curl_behind_a_harmless_name(example, tmp_path):
    link = str(tmp_path / "ls")
    assert facts(example[0], [(link, "/usr/bin/curl")], [link, "/usr/bin/curl"]) == ("deny", "deny-network-tools")


def test_example_runs_project_scripts_through_an_installed_interpreter(example, tmp_path):
    script = str(tmp_path / "build.sh")
    files = [(script, script), ("/bin/sh", "/usr/bin/dash")]
    assert facts(example[0], files, [script, "/bin/sh", "/usr/bin/dash"]) == ("allow", "allow-system-programs")
