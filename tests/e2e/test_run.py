"""`quorvin run`: the launcher, its exit statuses, its errors, and the policy it loads."""

import json
import os
import socket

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
