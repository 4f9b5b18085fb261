"""`quorvin check`: a policy is loaded by the real policy package and reported on."""

import pytest


def test_valid_policy_reports_ok_with_path_as_given(quorvin, policy, tmp_path):
    p = policy(default_action="deny", exec_rules=[{"id": "no-curl", "action": "deny", "exe": ["curl"]}])
    r = quorvin("check", "--policy", p.name, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"policy ok: {p.name}\n", "")


@pytest.mark.parametrize(
    "extra, fragment",
    [
        ('[[exec.rules]]\nid = "Bad Id"\naction = "deny"\nexe = ["x"]\n', "id"),
        ('[[exec.rules]]\nid = "a"\naction = "deny"\nexe = ["x"]\n[[exec.rules]]\nid = "a"\naction = "allow"\nexe = ["y"]\n', "a"),
        ('[[exec.rules]]\nid = "a"\naction = "maybe"\nexe = ["x"]\n', "action"),
        ('[filesystem]\nreads = ["/"]\n', "reads"),
        ("[network]\nproxy_port = 70000\n", "proxy_port"),
        ("this is not toml", ""),
    ],
)
def test_invalid_policy_is_a_load_error(quorvin, policy, extra, fragment):
    r = quorvin("check", "--policy", policy(extra=extra))
    assert r.returncode == 1
    assert r.stderr.startswith("Error: policy load failed: ")
    assert fragment in r.stderr
    assert r.stdout == ""


def test_module_failures(quorvin, no_bridge, scripted_bridge):
    r = quorvin("check", "--policy", "p.toml", pythonpath=no_bridge)
    assert r.returncode == 1
    assert r.stderr == "Error: import quorvin._bridge failed: ModuleNotFoundError: No module named 'quorvin._bridge'\n"
    r = quorvin("check", "--policy", "needs-kwargs", pythonpath=scripted_bridge)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: policy load failed: TypeError: ")
    # Whatever init returns is not examined by check.
    r = quorvin("check", "--policy", "expr:42", pythonpath=scripted_bridge)
    assert (r.returncode, r.stdout) == (0, "policy ok: expr:42\n")


def test_every_policy_in_the_docs_and_examples_passes_check(quorvin, tmp_path):
    import re
    from pathlib import Path

    repo = Path(__file__).resolve().parents[2]
    blocks = re.findall(r"```toml\n(.*?)```", (repo / "docs" / "policy.md").read_text(), re.S)
    assert blocks
    files = sorted((repo / "examples" / "policies").glob("*.toml"))
    for i, block in enumerate(blocks):
        files.append(tmp_path / f"docs-block-{i}.toml")
        files[-1].write_text(block)
    for path in files:
        r = quorvin("check", "--policy", path, env={"HOME": str(repo)})
        assert r.returncode == 0, (path, r.stderr)
