"""The launch gate: every program the agent's tree starts is judged, however it is started."""

import json
import re
import os
import shutil
import subprocess
import time

import pytest
from conftest import log_lines, without_logs

SIGSYS = 31
PATH = {"PATH": "/usr/bin:/bin"}  # no failed PATH lookups in the audit trail


def exec_records(audit):
    return [e for e in map(json.loads, audit.read_text().splitlines()) if e["event"] == "exec"]


def named_copy(directory, name, program="/usr/bin/true"):
    """A copy of `program` under `name`: the scripted policy module answers by file name."""
    path = directory / name
    shutil.copy(program, path)
    return path


def test_allowed_launch_runs_and_denied_one_fails_while_the_agent_goes_on(quorvin, policy, tmp_path):
    audit = tmp_path / "audit.jsonl"
    p = policy(exec_rules=[{"id": "deny-secret-echo", "action": "deny", "exe": ["echo"], "args": ["secret*"]}])
    r = quorvin("run", "--policy", p, "--audit", audit, "--", "/bin/sh", "-c",
                "/usr/bin/echo hello; /usr/bin/echo secret-1; echo after=$?", env=PATH)
    assert (r.returncode, r.stdout, without_logs(r.stderr)) == (0, "hello\nafter=126\n", "/bin/sh: 1: /usr/bin/echo: Permission denied\n")
    # The refusal is in sight at the default level, with its rule and reason.
    [warning] = log_lines(r.stderr, "WARN")
    assert re.search(r' WARN quorvin_core::supervisor: launch refused: /usr/bin/echo by process \d+ '
                     r'rule="deny-secret-echo" reason="', warning), warning
    records = exec_records(audit)
    assert [(e["argv"], e["action"], e["rule_id"]) for e in records] == [
        (["/usr/bin/echo", "hello"], "allow", "default-allow"),
        (["/usr/bin/echo", "secret-1"], "deny", "deny-secret-echo"),
    ]
    assert {(e["parent_exe"], e["ppid"] != 0, e["cwd"]) for e in records} == {("/usr/bin/dash", True, os.getcwd())}


# The scripted policy module's answer for each file name, and the error the bridge logs for it.
REFUSING_ANSWERS = {
    "deny": None,
    "Allow": None,
    "allow-blank": None,
    "none-rule": "TypeError",
    "no-reason": "AttributeError",
    "dict": "AttributeError",
    "raise": "ValueError: evaluate exploded",
}


def test_a_refusal_retried_in_a_loop_is_written_once_and_audited_every_time(quorvin, policy, tmp_path):
    audit = tmp_path / "audit.jsonl"
    p = policy(exec_rules=[{"id": "no-echo", "action": "deny", "exe": ["echo"]}])
    r = quorvin("run", "--policy", p, "--audit", audit, "--", "/bin/sh", "-c",
                "i=0; while [ $i -lt 50 ]; do /usr/bin/echo x 2>/dev/null; i=$((i+1)); done", env=PATH)
    assert r.returncode == 0, r.stderr
    assert len(log_lines(r.stderr, "WARN")) == 1, r.stderr
    assert [e["rule_id"] for e in exec_records(audit)] == ["no-echo"] * 50


def test_only_an_exact_allow_allows_and_a_failing_module_refuses(quorvin, scripted_bridge, tmp_path):
    names = [*REFUSING_ANSWERS, "fine"]
    for name in names:
        named_copy(tmp_path, name, "/usr/bin/echo")
    script = "".join(f"./{name} ran-{name}; echo {name}=$?\n" for name in names)
    r = quorvin("run", "--policy", "any", "--", "/bin/sh", "-c", script, pythonpath=scripted_bridge, cwd=tmp_path, env=PATH)
    assert r.returncode == 0
    assert r.stdout.splitlines() == [f"{n}=126" for n in REFUSING_ANSWERS] + ["ran-fine", "fine=0"]
    assert without_logs(r.stderr) == "".join(f"/bin/sh: {i}: ./{n}: Permission denied\n" for i, n in enumerate(REFUSING_ANSWERS, 1))
    errors = [line.split(" ERROR ", 1)[1] for line in log_lines(r.stderr, "ERROR")]
    expected = [kind for kind in REFUSING_ANSWERS.values() if kind]
    assert len(errors) == len(expected)
    for error, kind in zip(errors, expected):
        assert error.startswith(f"quorvin: python verdict bridge failed: {kind}")


@pytest.fixture
def by_location(policy):
    """A policy that refuses /usr/bin/true by location, whatever name reaches it."""
    return policy(exec_rules=[{"id": "deny-true", "action": "deny", "exe": ["/usr/bin/true"]}])


@pytest.fixture
def routes(tmp_path):
    """Files that lead to /usr/bin/true without being called that."""
    (tmp_path / "other").symlink_to("/usr/bin/true")
    for name, first_line in (("script.sh", "#!/usr/bin/true"), ("env-script", "#!/usr/bin/env true")):
        (tmp_path / name).write_text(first_line + "\n")
        (tmp_path / name).chmod(0o755)
    return tmp_path


@pytest.mark.parametrize(
    "call, cwd, exe",
    [
        (["exec", "/usr/bin/true"], None, "/usr/bin/true"),
        (["exec", "@/other"], None, "@/other"),
        (["exec", "./true"], "/usr/bin", "./true"),
        (["exec", "@/script.sh"], None, "@/script.sh"),
        (["exec", "/lib64/ld-linux-x86-64.so.2", "/usr/bin/true"], None, "/lib64/ld-linux-x86-64.so.2"),
        (["exec", "/lib64/ld-linux-x86-64.so.2", "--argv0", "x", "/usr/bin/true"], None, "/lib64/ld-linux-x86-64.so.2"),
        (["execveat-path", "/usr/bin", "/usr/bin/true"], None, "/usr/bin/true"),
        (["execveat-path", "/", "usr/bin/true"], "/tmp", "usr/bin/true"),
    ],
    ids=["path", "symlink", "relative", "shebang", "loader", "loader-option", "execveat-absolute",
         "execveat-relative"],
)
def test_every_route_to_a_program_is_judged_under_all_its_names(quorvin, by_location, routes, probe, tmp_path,
                                                                 call, cwd, exe):
    audit = tmp_path / "audit.jsonl"
    call = [a.replace("@", str(routes)) for a in call]
    r = quorvin("run", "--policy", by_location, "--audit", audit, "--", probe, *call, cwd=cwd, env=PATH)
    assert (r.returncode, r.stdout, without_logs(r.stderr)) == (1, "EACCES\n", "")
    [record] = exec_records(audit)
    assert (record["exe"], record["action"], record["rule_id"], record["matched_name"]) == (
        exe.replace("@", str(routes)), "deny", "deny-true", "/usr/bin/true")


def test_a_launcher_that_is_not_dumpable_is_judged_by_root_and_refused_for_an_ordinary_user(
        quorvin, by_location, probe, tmp_path):
    # An ordinary user's supervisor may not read such a process: it fails closed.
    audit = tmp_path / "audit.jsonl"
    r = quorvin("run", "--policy", by_location, "--audit", audit, "--", probe, "dumpable-exec", "/usr/bin/true",
                env=PATH)
    assert (r.returncode, r.stdout.splitlines()[-1], without_logs(r.stderr)) == (1, "EACCES", "")
    [record] = exec_records(audit)
    expected = "deny-true" if os.geteuid() == 0 else "launch-unresolved"
    assert (record["action"], record["rule_id"]) == ("deny", expected)


def test_execveat_relative_to_a_directory_descriptor_is_judged_by_the_file_it_runs(quorvin, by_location, probe,
                                                                                  tmp_path):
    r = quorvin("run", "--policy", by_location, "--", probe, "execveat-path", "/usr/bin", "true", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, "EACCES\n")


def test_env_in_a_shebang_line_runs_its_program_through_the_gate(quorvin, by_location, routes, tmp_path):
    # The script itself runs (env is allowed); env's own launch of the program is refused.
    audit = tmp_path / "audit.jsonl"
    r = quorvin("run", "--policy", by_location, "--audit", audit, "--", "/bin/sh", "-c",
                f"{routes}/env-script; echo status=$?", env=PATH)
    assert (r.returncode, r.stdout) == (0, "status=126\n")
    # env tries each PATH directory in turn: every one of them leads to the refused program.
    records = [(e["exe"], e["rule_id"]) for e in exec_records(audit)]
    assert records == [(f"{routes}/env-script", "default-allow"), ("/usr/bin/true", "deny-true"),
                       ("/bin/true", "deny-true")]


@pytest.mark.parametrize(
    "default_action, rules, returncode, stdout, rule_id",
    [
        # A descriptor is judged under the name of the file it holds ...
        ("allow", [{"id": "deny-true", "action": "deny", "exe": ["/usr/bin/true"]}], 1, "EACCES\n", "deny-true"),
        ("deny", [{"id": "allow-installed", "action": "allow", "exe": ["/usr/bin/*"]}], 0, "", "allow-installed"),
        ("allow", [{"id": "deny-any", "action": "deny", "exe": ["*"]}], 1, "EACCES\n", "deny-any"),
    ],
)
def test_a_launch_of_a_descriptor_is_judged_under_the_name_of_its_file(quorvin, policy, probe, tmp_path,
                                                                       default_action, rules, returncode, stdout,
                                                                       rule_id):
    audit = tmp_path / "audit.jsonl"
    p = policy(default_action=default_action, exec_rules=rules)
    r = quorvin("run", "--policy", p, "--audit", audit, "--", probe, "execveat-fd", "/usr/bin/true")
    assert (r.returncode, r.stdout, without_logs(r.stderr)) == (returncode, stdout, "")
    [record] = exec_records(audit)
    assert (record["exe"], record["argv"], record["files"], record["rule_id"]) == (
        "", ["/usr/bin/true"], [["", "/usr/bin/true"]], rule_id)


def test_the_bootstrap_pass_is_used_once(quorvin, policy, tmp_path):
    # The rule matches the agent's own program: only its very first launch is let through unjudged.
    audit = tmp_path / "audit.jsonl"
    p = policy(exec_rules=[{"id": "deny-dash", "action": "deny", "exe": ["dash"]}])
    r = quorvin("run", "--policy", p, "--audit", audit, "--", "/bin/sh", "-c",
                '/bin/sh -c "echo child"; echo child=$?; exec /bin/sh -c "echo again"', env=PATH)
    assert (r.returncode, r.stdout) == (126, "child=126\n")
    assert without_logs(r.stderr) == "/bin/sh: 1: /bin/sh: Permission denied\n/bin/sh: 1: exec: /bin/sh: Permission denied\n"
    records = exec_records(audit)
    assert [(e["exe"], e["argv"][1:], e["rule_id"]) for e in records] == [
        ("/bin/sh", ["-c", "echo child"], "deny-dash"),
        ("/bin/sh", ["-c", "echo again"], "deny-dash"),
    ]
    agent, child = records[1]["pid"], records[0]["pid"]
    assert records[0]["ppid"] == agent != child


@pytest.mark.parametrize("call", [["exec-badptr"], ["exec-badargv", "/usr/bin/true"]])
def test_a_launch_with_a_bad_pointer_gets_the_kernels_own_answer(quorvin, policy, probe, tmp_path, call):
    native = subprocess.run([probe, *call], capture_output=True, text=True, timeout=30)
    assert native.stdout == "EFAULT\n"
    audit = tmp_path / "audit.jsonl"
    r = quorvin("run", "--policy", policy(), "--audit", audit, "--", probe, *call)
    assert (r.returncode, r.stdout, without_logs(r.stderr)) == (1, "EFAULT\n", "")
    assert exec_records(audit) == []


def test_launches_from_many_threads_at_once_are_each_judged(quorvin, scripted_bridge, probe, tmp_path):
    allowed, denied = named_copy(tmp_path, "fine"), named_copy(tmp_path, "deny")
    r = quorvin("run", "--policy", "any", "--", probe, "threads", "8", "4", allowed, denied,
                pythonpath=scripted_bridge, timeout=120)
    assert (r.returncode, r.stdout, without_logs(r.stderr)) == (0, "deny:EACCES=16 fine:ok=16\n", "")


@pytest.fixture
def slow_bridge(tmp_path):
    """A policy module that takes a second over the launch of any file named "slow"."""
    package = tmp_path / "slow-bridge" / "quorvin"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "_bridge.py").write_text(
        "import os, time, types\n"
        "def init(policy_path, audit_path=None, **kwargs):\n"
        "    return {'landlock_grants': [], 'require_enforced': False}\n"
        "def evaluate(info):\n"
        "    if os.path.basename(info['exe']) == 'slow':\n"
        "        time.sleep(1)\n"
        "    return types.SimpleNamespace(action='allow', rule_id='slow', reason='slow')\n")
    return package.parent


@pytest.mark.parametrize(
    "ending, returncode, stderr",
    [("exit", 5, ""), ("kill", 137, "")],
)
def test_agent_that_ends_while_its_launch_is_pending(quorvin, slow_bridge, probe, tmp_path, ending, returncode, stderr):
    slow, marker = named_copy(tmp_path, "slow", "/usr/bin/touch"), tmp_path / "marker"
    start = time.monotonic()
    r = quorvin("run", "--policy", "any", "--", probe, "pending-exec", ending, slow, marker,
                pythonpath=slow_bridge, timeout=30)
    assert (r.returncode, without_logs(r.stderr)) == (returncode, stderr)
    assert "notif respond failed" not in r.stdout
    assert time.monotonic() - start < 10
    assert not marker.exists()


@pytest.mark.parametrize(
    "call",
    [["i386-execve", "/usr/bin/echo"], ["x32-execve", "/usr/bin/echo"], ["i386-socket"]],
    ids=["i386-execve", "x32-execve", "i386-socket"],
)
def test_foreign_system_call_entry_points_kill_the_caller(quorvin, policy, probe, call, foreign_entry_signal):
    # x32 calls enter through the 64-bit gate, which every kernel has.
    sig = foreign_entry_signal if call[0].startswith("i386") else SIGSYS
    # The agent's own process: the run ends with the signal.
    r = quorvin("run", "--policy", policy(), "--", probe, *call)
    assert (r.returncode, r.stdout, without_logs(r.stderr)) == (128 + sig, "", "")
    # A descendant: it dies, the agent goes on.
    r = quorvin("run", "--policy", policy(), "--", "/bin/sh", "-c", '"$0" "$@"; echo status=$?', probe, *call, env=PATH)
    assert (r.returncode, r.stdout) == (0, f"status={128 + sig}\n")


@pytest.fixture
def git_remote(tmp_path):
    """A work tree with one commit and a local bare repository as its `origin`; git reads
    no configuration but theirs."""
    env = {"HOME": str(tmp_path), "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t",
           "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@t", **PATH}
    bare, work = tmp_path / "remote.git", tmp_path / "work"
    for cmd in (["git", "init", "-q", "--bare", bare], ["git", "init", "-q", "-b", "main", work],
                ["git", "-C", work, "remote", "add", "origin", bare],
                ["git", "-C", work, "commit", "-q", "--allow-empty", "-m", "one"]):
        subprocess.run(cmd, check=True, env=env, capture_output=True, timeout=30)
    return bare, work, env


def pushed_refs(bare, env):
    r = subprocess.run(["git", "--git-dir", bare, "for-each-ref"], env=env, capture_output=True, text=True, timeout=30)
    return r.stdout


# (the deny rules in force, the exit status of the renamed launch, does the remote get the commit?)
@pytest.mark.parametrize(("rules", "push_status", "pushed"), [
    # The fixture itself: without a rule, git started as "git-push" does push.
    ([], 0, True),
    ([{"id": "deny-git-push", "action": "deny", "exe": ["git"], "args": ["push"]}], 126, False),
    ([{"id": "deny-git-push", "action": "deny", "exe": ["/usr/bin/git"], "args": ["push"]}], 126, False),
])
def test_a_multi_call_program_renamed_through_argv0_meets_the_deny_rules(quorvin, policy, git_remote, tmp_path,
                                                                         rules, push_status, pushed):
    bare, work, env = git_remote
    audit = tmp_path / "audit.jsonl"
    p = policy(exec_rules=rules)
    script = ("(exec -a git-push /usr/bin/git origin main) 2>/dev/null; echo push=$?; "
              "git status --short; echo status=$?")
    r = quorvin("run", "--policy", p, "--audit", audit, "--", "/usr/bin/bash", "-c", script, env=env, cwd=work)
    assert (r.returncode, r.stdout.splitlines()) == (0, [f"push={push_status}", "status=0"]), r.stderr
    assert ("refs/heads/main" in pushed_refs(bare, env)) == pushed
    records = exec_records(audit)
    renamed = [e for e in records if e["argv"][:1] == ["git-push"]]
    assert [e["action"] for e in renamed] == ["allow" if pushed else "deny"]
    if not pushed:
        assert (renamed[0]["rule_id"], renamed[0]["matched_name"]) == ("deny-git-push", "git-push")
    # An ordinary git command under the same rule still runs.
    assert [e["action"] for e in records if e["argv"][:2] == ["git", "status"]] == ["allow"]
