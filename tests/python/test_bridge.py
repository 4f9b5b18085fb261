"""The entry points as the sandbox calls them, and the audit log they write."""

import json
import os
import re
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from quorvin import _audit

POLICY = """
[meta]
version = 1
default_action = "deny"

[filesystem]
read = ["/usr"]
write = ["/var/tmp"]
allow = ["."]
require_enforced = true

[[exec.rules]]
id = "deny-curl"
action = "deny"
exe = ["curl"]
reason = "no downloads"

[[exec.rules]]
id = "allow-usr"
action = "allow"
exe = ["/usr/bin/*"]
"""

TS_RE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")


def launch(exe, argv=None, **extra):
    """An evaluate() argument as the sandbox builds it, optional keys via `extra`."""
    info = {"pid": 42, "exe": exe, "argv": argv if argv is not None else [exe]}
    info.update(extra)
    return {"ppid": 1, "uid": 1000, "gid": 1000, **info}


def read_audit(path):
    with open(path) as f:
        records = [json.loads(line) for line in f]
    for record in records:
        assert TS_RE.fullmatch(record["ts"])
    return records


def test_check_form_takes_only_the_path(bridge, write_policy, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = bridge.init(write_policy(POLICY))
    assert result == {
        "landlock_grants": [("/usr", "read"), ("/var/tmp", "write"), (str(tmp_path), "rw")],
        "require_enforced": True,
    }


def test_run_form_appends_command_line_grants(bridge, write_policy, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data").mkdir()
    result = bridge.init(write_policy(POLICY), None, cli_read=["data", "/usr"], cli_write=["/srv"],
                         cli_allow=["/usr"])
    assert result["landlock_grants"] == [
        ("/usr", "read"), ("/var/tmp", "write"), (str(tmp_path), "rw"),
        (str(tmp_path / "data"), "read"), ("/srv", "write"), ("/usr", "rw"),
    ]


def test_network_key_only_with_a_network_table(bridge, write_policy):
    assert "network" not in bridge.init(write_policy(POLICY))
    network = bridge.init(write_policy(POLICY + "[network]\nkernel_pin = true\n"))["network"]
    assert network["kernel_pin"] is True and network["routes"] == []


@pytest.mark.parametrize(("text", "cli", "fragment"), [
    (POLICY.replace('"/usr/bin/*"', '"/usr/bin/*"]\nexee = ["x"'), {},
     "[exec.rules][1] (id 'allow-usr'): unknown key 'exee'"),
    (POLICY.replace('["/usr"]', '["$QV_UNSET"]'), {},
     "[filesystem] key 'read': environment variable 'QV_UNSET' is not set"),
    (POLICY, {"cli_allow": ["${QV_UNSET}/x"]}, "--allow: environment variable 'QV_UNSET'"),
    ("[meta\n", {}, "invalid TOML"),
])
def test_init_errors_are_value_errors(bridge, write_policy, monkeypatch, text, cli, fragment):
    monkeypatch.delenv("QV_UNSET", raising=False)
    with pytest.raises(ValueError) as err:
        bridge.init(write_policy(text), None, **cli)
    assert fragment in str(err.value)


def test_evaluate_before_init_raises_so_the_sandbox_refuses(bridge):
    with pytest.raises(RuntimeError, match="no policy loaded"):
        bridge.evaluate(launch("/usr/bin/ls"))


def test_evaluate_returns_verdicts(bridge, write_policy):
    bridge.init(write_policy(POLICY))
    cases = [
        (launch("/usr/bin/ls", cwd="/"), ("allow", "allow-usr", "matched rule allow-usr")),
        (launch("/usr/bin/curl", ["curl", "x"]), ("deny", "deny-curl", "no downloads")),
        (launch("/opt/tool", parent_exe="/usr/bin/sh", parent_argv=["sh"]),
         ("deny", "default-deny", "no rule matched; the policy's default action is deny")),
        (launch("", []), ("deny", "default-deny", "no rule matched; the policy's default action is deny")),
    ]
    for info, expected in cases:
        v = bridge.evaluate(info)
        assert (v.action, v.rule_id, v.reason) == expected


def test_init_again_replaces_the_policy(bridge, write_policy):
    bridge.init(write_policy(POLICY))
    assert bridge.evaluate(launch("/opt/tool")).action == "deny"
    bridge.init(write_policy('[meta]\nversion = 1\ndefault_action = "allow"\n'))
    assert bridge.evaluate(launch("/opt/tool")).rule_id == "default-allow"
    assert bridge.evaluate(launch("/usr/bin/curl")).action == "allow"


def test_failed_init_keeps_the_previous_policy_and_audit(bridge, write_policy, tmp_path):
    audit = tmp_path / "audit.jsonl"
    bridge.init(write_policy(POLICY), str(audit))
    with pytest.raises(ValueError):
        bridge.init(write_policy("[meta]\nversion = 1\n"), str(tmp_path / "other.jsonl"))
    with pytest.raises(ValueError):
        bridge.init(write_policy(POLICY), str(tmp_path / "no-dir" / "a.jsonl"))
    assert bridge.evaluate(launch("/usr/bin/curl")).rule_id == "deny-curl"
    assert [r["event"] for r in read_audit(audit)] == ["policy_loaded", "exec"]
    assert not (tmp_path / "other.jsonl").exists()


def test_audit_records_every_event_as_it_happens(bridge, write_policy, tmp_path):
    audit = tmp_path / "audit.jsonl"
    earlier = '{"ts":"2026-01-01T00:00:00.000Z","event":"earlier-run"}\n'
    audit.write_text(earlier)
    policy = write_policy(POLICY)
    bridge.init(policy, str(audit), cli_read=[], cli_write=[], cli_allow=[])
    bridge.evaluate(launch("/usr/bin/curl", ["curl", "x"], cwd="/w", parent_exe="/usr/bin/dash",
                           parent_argv=["sh", "-c", "curl x"]))
    assert read_audit(audit)[-1]["event"] == "exec"  # on disk before the next call
    bridge.evaluate(launch("/opt/tool"))
    network = {"syscall": "connect", "action": "deny", "dst_addr": "10.0.0.1", "dst_port": 443,
               "rule_id": "kernel-pin"}
    bridge.audit_network_event(network)
    config = {"kernel_pin": True, "seccomp_requested": True, "seccomp_required": True,
              "seccomp_active": True, "handoff_method": "pidfd_getfd", "landlock_net_requested": True,
              "landlock_net_required": False, "landlock_net_available": None, "proxy_port": 40123,
              "allowed_local_ports": [5432], "dns_exception": ["1.1.1.1:53", "1.1.1.2:53"],
              "filesystem_require_enforced": False}
    bridge.audit_sandbox_config(config)

    with open(audit) as f:
        assert f.readline() == earlier
    records = read_audit(audit)[1:]
    for r in records:
        del r["ts"]
    assert records == [
        {"event": "policy_loaded", "path": policy, "default_action": "deny", "grant_count": 3,
         "rule_count": 2, "require_enforced": True, "network": False},
        {"event": "exec", "pid": 42, "exe": "/usr/bin/curl", "argv": ["curl", "x"], "cwd": "/w",
         "ppid": 1, "uid": 1000, "gid": 1000, "parent_exe": "/usr/bin/dash",
         "parent_argv": ["sh", "-c", "curl x"], "action": "deny", "rule_id": "deny-curl",
         "reason": "no downloads", "matched_name": "curl"},
        {"event": "exec", "pid": 42, "exe": "/opt/tool", "argv": ["/opt/tool"], "ppid": 1, "uid": 1000,
         "gid": 1000, "action": "deny", "rule_id": "default-deny",
         "reason": "no rule matched; the policy's default action is deny"},
        {"event": "network", **network},
        {"event": "sandbox_config", **config},
    ]


def test_new_audit_file_is_private(bridge, write_policy, tmp_path):
    audit = tmp_path / "audit.jsonl"
    old = os.umask(0o022)
    try:
        bridge.init(write_policy(POLICY), str(audit))
    finally:
        os.umask(old)
    assert stat.S_IMODE(audit.stat().st_mode) == 0o600


@pytest.mark.parametrize("where", ["no-dir/audit.jsonl", "."])
def test_unopenable_audit_path_stops_init(bridge, write_policy, tmp_path, where):
    path = str(tmp_path / where)
    with pytest.raises(ValueError, match="cannot open audit log") as err:
        bridge.init(write_policy(POLICY), path)
    assert str(err.value).startswith(path + ": ")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_every_audit_write_failure_is_reported_and_never_raises(bridge, write_policy, capsys):
    bridge.init(write_policy(POLICY), "/dev/full")
    assert bridge.evaluate(launch("/usr/bin/curl")).action == "deny"
    bridge.audit_network_event({"syscall": "connect"})
    bridge.audit_sandbox_config({})
    err = capsys.readouterr().err
    # The load record, the launch, the connect, the configuration.
    assert err.count("quorvin: audit write failed: /dev/full:") == 4
    assert "No space left on device (4 record(s) lost since the last one written)" in err


# A file size limit makes the writes fail as a full disk does: one cut short, then none at all,
# until the limit is lifted.
TRAIL_UNDER_A_SIZE_LIMIT = """
import resource, signal, sys
from quorvin import _audit
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
log = _audit.AuditLog(sys.argv[1])
log.write("first", {"n": 1})
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (120, hard))
for n in range(2, 7):
    log.write("during", {"n": n, "pad": "x" * 30})
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
log.write("after", {"n": 7})
"""


def test_a_trail_with_a_gap_says_so_and_no_record_runs_into_another(tmp_path):
    trail = tmp_path / "audit.jsonl"
    r = subprocess.run([sys.executable, "-c", TRAIL_UNDER_A_SIZE_LIMIT, str(trail)], capture_output=True, text=True,
                       env={**os.environ, "PYTHONPATH": str(Path(__file__).resolve().parents[2] / "python")})
    assert r.returncode == 0, r.stderr
    lines = trail.read_text().splitlines()
    records = [json.loads(line) for line in lines if line.startswith("{") and line.endswith("}")]
    fragments = [line for line in lines if not (line.startswith("{") and line.endswith("}"))]
    written = [rec["n"] for rec in records]
    assert written[0] == 1 and written[-1] == 7
    assert len(fragments) == 1  # the record cut short, on a line of its own
    assert records[-1]["records_lost"] == 7 - len(written)
    assert r.stderr.count("quorvin: audit write failed:") == 7 - len(written)


def test_audit_calls_without_an_audit_path_do_nothing(bridge, write_policy, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    bridge.audit_network_event({"syscall": "connect"})  # even before init
    bridge.init(write_policy(POLICY))
    bridge.audit_sandbox_config({"kernel_pin": True})
    assert sorted(os.listdir(tmp_path)) == ["policy0.toml"]


def test_audit_accepts_odd_input_without_raising(bridge, write_policy, tmp_path, capsys):
    audit = tmp_path / "audit.jsonl"
    bridge.init(write_policy(POLICY), str(audit))
    bridge.audit_network_event(None)
    bridge.audit_network_event({"ts": "forged", "event": "forged", "blob": b"\xff", "text": "caf\u00e9"})
    records = read_audit(audit)[1:]
    assert records[0]["data"] is None
    assert records[1]["event"] == "network" and records[1]["ts"] != "forged"
    assert (records[1]["blob"], records[1]["text"]) == ("b'\\xff'", "caf\u00e9")
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize(("now", "text"), [
    (0, "1970-01-01T00:00:00.000Z"),
    (1.9996, "1970-01-01T00:00:01.999Z"),
    (1797421843.123456, "2026-12-16T11:50:43.123Z"),
])
def test_timestamp_is_rfc3339_utc_with_milliseconds(now, text):
    assert _audit.timestamp(now) == text
