"""`quorvin run`: the launcher, its exit statuses, its errors, and the policy it loads."""

import json
import os

import pytest


def test_agent_exit_code_and_output_pass_through(quorvin, policy):
    r = quorvin("run", "--policy", policy(), "--", "sh", "-c", "echo out; echo err >&2; exit 7")
    assert r.returncode == 7
    assert r.stdout.endswith("out\n")
    assert r.stderr == "err\n"


def test_missing_program_exits_127_silently(quorvin, policy):
    r = quorvin("run", "--policy", policy(), "--", "no-such-program-here")
    assert r.returncode == 127
    assert r.stderr == ""


def test_agent_killed_by_signal_is_a_supervisor_error(quorvin, policy):
    r = quorvin("run", "--policy", policy(), "--", "sh", "-c", "kill -9 $$")
    assert r.returncode == 1
    assert r.stderr == "Error: supervisor: agent terminated by signal 9\n"


def test_agent_inherits_our_environment(quorvin, policy):
    r = quorvin("run", "--policy", policy(), "--", "sh", "-c", 'echo "$QUORVIN_E2E_MARK"',
                env={"QUORVIN_E2E_MARK": "kept value"})
    assert r.returncode == 0
    assert r.stdout.endswith("kept value\n")
    assert "HTTP_PROXY" not in r.stdout


@pytest.mark.parametrize(
    "network, args",
    [
        ({"allowed_hosts": ["api.test"]}, ()),
        (None, ("--allow-domain", "api.test")),
        (None, ("--block-net",)),
    ],
)
def test_network_request_never_runs_the_agent_unconfined(quorvin, policy, tmp_path, network, args):
    marker = tmp_path / "ran"
    r = quorvin("run", "--policy", policy(network=network), *args, "--", "touch", marker)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: proxy start failed: ")
    assert not marker.exists()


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


def test_landlock_grants_confine_the_agent(quorvin, policy, tmp_path):
    readable = tmp_path / "ro"
    readable.mkdir()
    (readable / "data").write_text("secret-free\n")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "data").write_text("nope\n")
    p = policy(filesystem={"read": ["/usr", "/lib", "/lib64", "/bin", "/etc", str(readable)], "allow": ["/dev/null"]})
    script = f"""
cat {readable}/data
echo x > {readable}/new 2>/dev/null && echo wrote || echo write-refused
cat {outside}/data 2>/dev/null || echo read-refused
"""
    r = quorvin("run", "--policy", p, "--", "sh", "-c", script)
    assert r.returncode == 0, r.stderr
    assert "applying Landlock with" in r.stdout
    assert r.stdout.splitlines()[-3:] == ["secret-free", "write-refused", "read-refused"]


def test_missing_grant_path_ends_the_agent_with_126(quorvin, policy, tmp_path):
    missing = tmp_path / "does-not-exist"
    p = policy(filesystem={"read": [str(missing)]})
    r = quorvin("run", "--policy", p, "--", "true")
    assert r.returncode == 126
    assert r.stderr.startswith(f"quorvin: filesystem landlock apply failed: cannot open grant path {missing}: ")


def test_require_enforced_refuses_a_partial_ruleset(quorvin, policy, tmp_path):
    file_grant = tmp_path / "file"
    file_grant.write_text("x")
    p = policy(filesystem={"read": ["/usr", str(file_grant)], "require_enforced": True})
    r = quorvin("run", "--policy", p, "--", "true")
    assert r.returncode == 126
    assert r.stderr == ("quorvin: filesystem landlock apply failed: landlock was only partially enforced "
                        "(kernel lacks features we handle)\n")


def test_log_filter_and_colour(quorvin, policy):
    p = policy(filesystem={"read": ["/"]})
    quiet = quorvin("run", "--policy", p, "--", "true", env={"QUORVIN_LOG": "warn"})
    assert quiet.stdout == ""
    plain = quorvin("run", "--policy", p, "--", "true", env={"QUORVIN_LOG": "not a filter!"})
    line = plain.stdout.splitlines()[0]
    assert " INFO quorvin: applying Landlock with 1 grant(s), require_enforced=false" in line
    assert "\x1b[" not in line
    coloured = quorvin("run", "--policy", p, "--", "true", env={"NO_COLOR": ""})
    assert "\x1b[" in coloured.stdout


def test_audit_file_records_the_run(quorvin, policy, tmp_path):
    audit = tmp_path / "audit.jsonl"
    r = quorvin("run", "--policy", policy(), "--audit", audit, "--", "true")
    assert r.returncode == 0, r.stderr
    events = [json.loads(line) for line in audit.read_text().splitlines()]
    assert events[0]["event"] == "policy_loaded"
    unwritable = quorvin("run", "--policy", policy(), "--audit", tmp_path / "no" / "dir" / "a.jsonl", "--", "true")
    assert unwritable.returncode == 1
    assert unwritable.stderr.startswith("Error: policy load failed: ")
