"""`quorvin learn` writes the policy a real workflow needs, `run` holds the workflow to it, and
`quorvin audit` reads a trail back to a person."""

import os
import shutil
import tempfile
import tomllib
from pathlib import Path

import pytest

from conftest import log_lines
from upstreams import Upstream, make_test_ca

WORKFLOW = """set -e
rm -f hello
git status --short
make -s
./hello
/usr/bin/python3 -m unittest -q test_hello 2>&1
curl -sS --cacert "$CA" "https://127.0.0.2:$PORT/data"
"""


@pytest.fixture
def project(tmp_path):
    """A small C and Python project under git, in its own working tree."""
    tree = tmp_path / "project"
    tree.mkdir()
    (tree / "hello.c").write_text('#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n')
    (tree / "Makefile").write_text("hello: hello.c\n\tcc -O1 -o hello hello.c\n")
    (tree / "test_hello.py").write_text(
        "import subprocess, unittest\n"
        "class T(unittest.TestCase):\n"
        "    def test_hello(self):\n"
        "        self.assertEqual(subprocess.run(['./hello'], capture_output=True, text=True).stdout, 'hello\\n')\n")
    (tree / "workflow.sh").write_text(WORKFLOW)
    env = {**os.environ, "GIT_CONFIG_GLOBAL": "/dev/null"}
    import subprocess

    subprocess.run(["git", "init", "-q", "."], cwd=tree, check=True, env=env)
    return tree


@pytest.fixture
def served(tmp_path):
    ca, context = make_test_ca(tmp_path, host="127.0.0.2")
    upstream = Upstream(context, host="127.0.0.2")
    yield ca, upstream
    upstream.stop()


def learned_lines(policy):
    """The grants and rule entries of a policy: what a person reviews."""
    fs = policy.get("filesystem", {})
    grants = [p for key in ("read", "write", "allow", "allow_noexec") for p in fs.get(key, [])]
    rules = policy.get("exec", {}).get("rules", [])
    return grants, rules


def test_a_policy_learned_from_a_workflow_lets_it_through_and_nothing_else(quorvin, project, served, tmp_path):
    ca, upstream = served
    env = {"CA": str(ca), "PORT": str(upstream.port)}
    output = tmp_path / "learned.toml"
    r = quorvin("learn", "--output", output, "--", "sh", "workflow.sh", cwd=project, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "quorvin: learned" in r.stderr
    text = output.read_text()
    learned = tomllib.loads(text)
    grants, rules = learned_lines(learned)
    assert len(grants) + len(rules) < 40, text
    home = os.path.realpath(os.path.expanduser("~"))
    assert "/" not in grants and home not in grants and "~" not in grants, text
    assert learned["meta"]["default_action"] == "deny"
    assert learned["network"]["allowed_hosts"] == [f"127.0.0.2:{upstream.port}"]
    assert quorvin("check", "--policy", output).returncode == 0
    # The same run again: a policy learned twice from it is the same file.
    again = tmp_path / "again.toml"
    assert quorvin("learn", "--output", again, "--", "sh", "workflow.sh", cwd=project, env=env,
                   timeout=120).returncode == 0
    assert again.read_text() == text

    # The learned policy grants /tmp (the compiler's temporary files), where the test keeps it.
    r = quorvin("run", "--policy", output, "--allow-writable-policy", "--", "sh", "workflow.sh", cwd=project, env=env,
                timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert "hello" in lines and "OK" in lines and "upstream says hello: /data" in r.stdout, r.stdout
    assert log_lines(r.stderr, "WARN") == [], r.stderr

    # Each step it did not take is refused.
    outside = Path(tempfile.mkdtemp(dir=home))
    try:
        (outside / "secret.txt").write_text("secret\n")
        for step, refusal in [(f"cat {outside}/secret.txt", "Permission denied"),
                              ("id -u", "id: Permission denied"),
                              ('curl -sS --cacert "$CA" "https://127.0.0.3:$PORT/data"', "403")]:
            (project / "variant.sh").write_text(WORKFLOW + step + "\n")
            r = quorvin("run", "--policy", output, "--allow-writable-policy", "--", "sh", "variant.sh", cwd=project,
                        env=env, timeout=120)
            assert r.returncode != 0 and refusal in r.stderr, (step, r.stderr)
            assert "secret" not in r.stdout
    finally:
        shutil.rmtree(outside)


def test_learn_keeps_the_base_policy_and_never_overwrites_by_surprise(quorvin, policy, tmp_path):
    base = policy(default_action="allow", exec_rules=[{"id": "deny-curl", "action": "deny", "exe": ["curl"]}],
                  filesystem={"read": ["/usr/**"]})
    output = tmp_path / "out.toml"
    output.write_text("kept\n")
    r = quorvin("learn", "--policy", base, "--output", output, "--", "sh", "-c", "curl --version >/dev/null")
    assert r.returncode == 1 and "already exists; pass --force to replace it" in r.stderr, r.stderr
    assert output.read_text() == "kept\n"
    # While learning, the base's own refusals do not apply: curl ran, and is learned after the
    # base's rule, which stays first.
    r = quorvin("learn", "--policy", base, "--output", output, "--force", "--", "sh", "-c", "curl --version >/dev/null")
    assert r.returncode == 0, r.stderr
    learned = tomllib.loads(output.read_text())
    ids = [rule["id"] for rule in learned["exec"]["rules"]]
    assert ids[0] == "deny-curl" and any(rule["exe"] == "/usr/bin/curl" or "/usr/bin/curl" in rule["exe"]
                                         for rule in learned["exec"]["rules"][1:])
    assert learned["filesystem"]["read"][0] == "/usr/**"


def test_audit_summarizes_the_refusals_of_a_trail(quorvin, policy, tmp_path):
    trail = tmp_path / "trail.jsonl"
    p = policy(exec_rules=[{"id": "deny-curl", "action": "deny", "exe": ["curl"], "reason": "no downloads"}],
               network={"allowed_hosts": ["allowed.test"]})
    quorvin("run", "--policy", p, "--audit", trail, "--", "sh", "-c",
            "curl -s http://x/; curl -s http://x/; python3 -c 'import urllib.request as u; "
            "u.urlopen(\"http://denied.test/a\")'")
    r = quorvin("audit", trail)
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "      2  /usr/bin/curl  under /usr/bin/dash  (deny-curl)" in out, out
    assert '"/usr/bin/curl"' in out and 'parent = ["/usr/bin/dash"]' in out
    assert "      1  forward  denied.test:80  (host denied.test is not in the allowlist)" in out
    assert '"denied.test:80",' in out
    r = quorvin("audit", tmp_path)
    assert r.returncode == 1 and "not a regular file" in r.stderr


def test_names_that_are_not_utf8_are_learned_as_what_a_policy_can_say(quorvin, tmp_path):
    # A policy is text: a program named with other bytes is allowed by a glob with `?` in
    # their place, a file by the directory above it; the run then passes under the policy.
    tree = tmp_path / "tree"
    tree.mkdir()
    shutil.copy("/bin/true", os.fsdecode(bytes(tree) + b"/tr\xffue"))
    agent = ["sh", "-c", os.fsdecode(b"cat /etc/hostname > out\xff; ./tr\xffue")]
    output = tmp_path / "learned.toml"
    r = quorvin("learn", "--output", output, "--", *agent, cwd=tree)
    assert r.returncode == 0, r.stderr
    learned = tomllib.loads(output.read_text())
    assert any(f"{tree}/tr?ue" in rule["exe"] for rule in learned["exec"]["rules"]), learned
    os.unlink(os.fsdecode(bytes(tree) + b"/out\xff"))
    r = quorvin("run", "--policy", output, "--", *agent, cwd=tree)
    assert r.returncode == 0, r.stderr
