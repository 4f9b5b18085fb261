"""`quorvin run`: the launcher, its exit statuses, its errors, and the policy it loads."""

import json
import os
import select
import shutil
import socket

import pytest

from conftest import SYSTEM


def test_agent_exit_code_and_output_pass_through(quorvin, policy):
    r = quorvin("run", "--policy", policy(), "--", "sh", "-c", "echo out; echo err >&2; exit 7")
    assert r.returncode == 7
    assert r.stdout.endswith("out\n")
    assert r.stderr == "err\n"


@pytest.mark.parametrize(
    "agent, status, stderr",
    [
        (["sh", "-c", "exit 7"], 7, ""),
        # As a shell reports them: 128 + the signal.
        (["sh", "-c", "kill -9 $$"], 137, "agent ended by signal 9 (Killed)"),
        (["sh", "-c", "kill -TERM $$"], 143, "agent ended by signal 15 (Terminated)"),
        (["no-such-program-here"], 127, "quorvin: cannot run 'no-such-program-here': No such file or directory\n"),
        (["@/plain"], 126, "quorvin: cannot run '@/plain': Permission denied\n"),
        (["/etc"], 126, "quorvin: cannot run '/etc': Permission denied\n"),
        # The agent's own shell says 126 in its own words, never ours.
        (["sh", "-c", "@/plain"], 126, "@/plain: Permission denied\n"),
    ],
)
def test_exit_statuses_and_their_messages(quorvin, policy, tmp_path, agent, status, stderr):
    (tmp_path / "plain").write_text("echo should not run\n")  # not executable
    agent = [a.replace("@", str(tmp_path)) for a in agent]
    stderr = stderr.replace("@", str(tmp_path))
    r = quorvin("run", "--policy", policy(), "--", *agent)
    assert r.returncode == status, r.stderr
    assert stderr in r.stderr and ("quorvin:" in r.stderr) == stderr.startswith("quorvin:"), r.stderr


# However the child is confined when its launch fails, the failure comes back over its socket
# pair and is told once: under egress pinning its socket calls are held by the filter, and
# grants put a ruleset on it first.
@pytest.mark.parametrize(
    "options, grants, agent, status, told",
    [
        (["--block-net"], False, "no-such-program-here", 127, "No such file or directory"),
        (["--block-net"], False, "@/plain", 126, "Permission denied"),
        ([], True, "no-such-program-here", 127, "No such file or directory"),
        # Runnable, but outside the grants.
        (["--block-net"], True, "@/tool", 126, "Permission denied"),
    ],
)
def test_a_failed_launch_is_told_under_confinement(quorvin, policy, tmp_path, options, grants, agent, status, told):
    (tmp_path / "plain").write_text("echo should not run\n")
    shutil.copy("/usr/bin/true", tmp_path / "tool")
    agent = agent.replace("@", str(tmp_path))
    p = policy(filesystem={"read": SYSTEM} if grants else None)
    r = quorvin("run", "--policy", p, *options, "--", agent, env={"PATH": "/usr/bin:/bin", "QUORVIN_LOG": "error"})
    assert (r.returncode, r.stderr) == (status, f"quorvin: cannot run '{agent}': {told}\n")


def test_agent_inherits_our_environment(quorvin, policy):
    r = quorvin("run", "--policy", policy(), "--", "sh", "-c", 'echo "$QUORVIN_E2E_MARK"',
                env={"QUORVIN_E2E_MARK": "kept value"})
    assert r.returncode == 0
    assert r.stdout.endswith("kept value\n")
    assert "HTTP_PROXY" not in r.stdout


def test_block_net_is_enforced_by_the_kernel_too(quorvin, policy):
    # An agent that ignores the proxy variables must not get out either.
    server = socket.create_server(("127.0.0.1", 0))
    port = server.getsockname()[1]
    script = (f"import socket\ntry:\n    socket.create_connection(('127.0.0.1', {port}), timeout=5)\n"
              "    print('connected')\nexcept OSError as e:\n    print('refused', e.errno)")
    try:
        open_run = quorvin("run", "--policy", policy(network={}), "--", "python3", "-c", script)
        blocked = quorvin("run", "--policy", policy(network={}), "--block-net", "--", "python3", "-c", script)
    finally:
        server.close()
    assert open_run.stdout.splitlines()[-1] == "connected"
    assert blocked.stdout.splitlines()[-1] == "refused 13"
    assert "skipping kernel_pin" not in blocked.stdout


@pytest.mark.parametrize(
    "entry, message",
    [
        ("svc:GET", "invalid --allow-endpoint 'svc:GET' (expected SERVICE:METHOD:PATH)"),
        ("other:GET:/x", "--allow-endpoint references undefined service 'other' \u2014 add a [network.routes.other] section"),
    ],
)
def test_endpoint_entry_errors(quorvin, policy, entry, message):
    p = policy(network={}, routes={"svc": {"upstream": "https://api.example.test"}})
    r = quorvin("run", "--policy", p, "--allow-endpoint", entry, "--", "true")
    assert r.returncode == 1
    assert r.stderr == f"Error: {message}\n"


def test_policy_errors_end_the_run(quorvin, tmp_path, no_bridge, scripted_bridge):
    r = quorvin("run", "--policy", "p.toml", "--", "true", pythonpath=no_bridge)
    assert (r.returncode, r.stderr) == (1, "Error: import quorvin._bridge failed: ModuleNotFoundError: No module named 'quorvin._bridge'\n")
    r = quorvin("run", "--policy", "raise", "--", "true", pythonpath=scripted_bridge)
    assert (r.returncode, r.stderr) == (1, "Error: policy load failed: RuntimeError: policy exploded\n")
    r = quorvin("run", "--policy", "expr:{'landlock_grants': []}", "--", "true", pythonpath=scripted_bridge)
    assert (r.returncode, r.stderr) == (1, "Error: require_enforced key missing\n")


def test_log_filter_and_colour(quorvin, policy):
    import pty

    p = policy(filesystem={"read": ["/"]})
    quiet = quorvin("run", "--policy", p, "--", "true", env={"QUORVIN_LOG": "warn"})
    assert (quiet.stdout, quiet.stderr) == ("", "")
    bad = quorvin("run", "--policy", p, "--", "true", env={"QUORVIN_LOG": "verbose"})
    assert bad.returncode == 2 and bad.stderr.startswith('Error: QUORVIN_LOG: cannot read "verbose"'), bad.stderr
    # Into a pipe: never coloured, whatever NO_COLOR says.
    plain = quorvin("run", "--policy", p, "--", "true", env={"NO_COLOR": ""})
    line = plain.stderr.splitlines()[0]
    assert " INFO quorvin: applying Landlock with 1 grant(s), require_enforced=false" in line
    assert "\x1b[" not in plain.stderr
    # On a terminal: coloured, unless NO_COLOR asks otherwise.
    for no_colour, coloured in (("", True), ("1", False)):
        main, sub = pty.openpty()
        try:
            r = quorvin("run", "--policy", p, "--", "true", env={"NO_COLOR": no_colour}, stderr=sub)
            os.close(sub)
            seen = b""
            while select.select([main], [], [], 0.5)[0]:
                try:
                    chunk = os.read(main, 4096)
                except OSError:  # EIO: every writer has gone
                    break
                if not chunk:
                    break
                seen += chunk
        finally:
            os.close(main)
        assert ("\x1b[" in seen.decode()) == coloured, seen


def test_logs_never_reach_the_agents_standard_output(quorvin, policy):
    # A proxy and a launch gate that both log, and an agent whose output is piped somewhere.
    p = policy(network={"allowed_hosts": ["127.0.0.1"]}, filesystem={"read": ["/"]})
    r = quorvin("run", "--policy", p, "--", "sh", "-c", "printf 'abc'; printf x >&2", env={"QUORVIN_LOG": "debug"})
    assert r.returncode == 0, r.stderr
    assert r.stdout == "abc"
    assert "Proxy server listening" in r.stderr and "x" in r.stderr


def test_audit_file_records_the_run(quorvin, policy, tmp_path):
    audit = tmp_path / "audit.jsonl"
    r = quorvin("run", "--policy", policy(), "--audit", audit, "--", "true")
    assert r.returncode == 0, r.stderr
    events = [json.loads(line) for line in audit.read_text().splitlines()]
    assert events[0]["event"] == "policy_loaded"
    unwritable = quorvin("run", "--policy", policy(), "--audit", tmp_path / "no" / "dir" / "a.jsonl", "--", "true")
    assert unwritable.returncode == 1
    assert unwritable.stderr == f"Error: --audit {tmp_path}/no/dir/a.jsonl: cannot open the audit file: No such file or directory\n"


def test_the_interpreter_is_quorvins_own_whatever_the_callers_python(quorvin, policy, tmp_path):
    # An activated virtualenv (another Python first on PATH, VIRTUAL_ENV), a stray PYTHONHOME
    # and a PYTHONPATH full of decoys: none of them is the policy package's interpreter.
    import subprocess
    import sys

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    decoy = tmp_path / "decoy" / "quorvin"
    decoy.mkdir(parents=True)
    (decoy / "__init__.py").write_text("raise SystemExit('the decoy package was imported')\n")
    env = {"PATH": f"{venv}/bin:{os.environ['PATH']}", "VIRTUAL_ENV": str(venv), "PYTHONHOME": str(tmp_path / "nowhere"),
           "PYTHONPATH": str(tmp_path / "decoy")}
    p = policy()
    checked = quorvin("check", "--policy", p, env=env)
    assert (checked.returncode, checked.stderr) == (0, ""), checked.stderr
    ran = quorvin("run", "--policy", p, "--", "sh", "-c", "echo ran", env=env)
    assert (ran.returncode, ran.stdout) == (0, "ran\n"), ran.stderr


def test_file_names_are_bytes(quorvin_bin, policy, tmp_path):
    import subprocess

    raw_policy = os.fsencode(tmp_path) + b"/caf\xe9.toml"
    raw_audit = os.fsencode(tmp_path) + b"/a\xe9.jsonl"
    with open(raw_policy, "wb") as f:
        f.write(open(policy(), "rb").read())
    env = dict(os.environ, NO_COLOR="1")
    r = subprocess.run([os.fsencode(quorvin_bin), b"run", b"--policy", raw_policy, b"--audit", raw_audit, b"--", b"true"],
                       capture_output=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    # The audit file has the very name asked for, not one with U+FFFD in it.
    assert os.path.exists(raw_audit) and os.path.getsize(raw_audit) > 0
    assert sorted(os.listdir(os.fsencode(tmp_path))) == sorted([b"caf\xe9.toml", b"a\xe9.jsonl", b"policy-0.toml"])


def test_an_audit_file_that_could_block_or_leak_is_refused(quorvin, policy, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path, reason in ((fifo, "a pipe that nobody reads"), ("/dev/null", "not a regular file or a pipe")):
        r = quorvin("run", "--policy", policy(), "--audit", path, "--", "true", timeout=20)
        assert (r.returncode, r.stderr) == (1, f"Error: --audit {path}: cannot open the audit file: {reason}\n")


def test_a_temporary_directory_too_long_for_a_socket_name_is_an_error_not_a_crash(quorvin, policy, tmp_path):
    # The run's name-service socket lives in TMPDIR: a name past a socket file's room is said
    # and the run does not start (it used to end in an uncaught exception).
    long_dir = tmp_path / ("d" * 100)
    long_dir.mkdir()
    p = policy(network={"kernel_pin": True, "allowed_hosts": ["example.test"]})
    r = quorvin("run", "--policy", p, "--", "/bin/true", env={"TMPDIR": str(long_dir)})
    assert r.returncode == 1, r.stderr
    assert "the temporary directory's name is too long for a socket file; set TMPDIR to a shorter one" in r.stderr
