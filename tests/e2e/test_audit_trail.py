"""The audit trail of a run: one file with the launches, the sandbox's network calls, the
proxy's decisions and what was put in force, whole or saying where it is not."""

import json
import shutil
from pathlib import Path

import pytest

from upstreams import Upstream

CLIENT = str(Path(__file__).parent / "agents" / "connect_client.py")


def records(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


def test_the_trail_holds_every_proxy_decision_and_what_was_in_force(quorvin, policy, tmp_path):
    upstream = Upstream()
    audit = tmp_path / "audit.jsonl"
    allowed = f"http://127.0.0.1:{upstream.port}/allowed?q=1"
    agent = (f"curl -s -o /dev/null --noproxy '' {allowed}; curl -s -o /dev/null http://denied.test/x; "
             f"python3 {CLIENT} denied.test:443")
    p = policy(filesystem={"read": ["/usr/**", "/etc/**", str(Path(CLIENT).parent)]},
               network={"allowed_hosts": [f"127.0.0.1:{upstream.port}"]})
    try:
        r = quorvin("run", "--policy", p, "--audit", audit, "--", "sh", "-c", agent)
    finally:
        upstream.stop()
    assert r.returncode == 0, r.stderr
    trail = records(audit)
    proxy = [{k: v for k, v in x.items() if k != "ts"} for x in trail if x["event"] == "proxy"]
    assert proxy == [
        {"event": "proxy", "mode": "forward", "action": "allow", "host": "127.0.0.1", "port": upstream.port,
         "method": "GET", "path": "/allowed?q=1"},
        {"event": "proxy", "mode": "forward", "action": "deny", "host": "denied.test", "port": 80, "method": "GET",
         "path": "/x", "reason": "host denied.test is not in the allowlist"},
        {"event": "proxy", "mode": "connect", "action": "deny", "host": "denied.test", "port": 443,
         "reason": "host denied.test is not in the allowlist"},
    ]
    [config] = [x for x in trail if x["event"] == "sandbox_config"]
    assert config["landlock_abi"] >= 1 and config["filesystem_grants"] >= 3
    assert {"execute", "read_file", "write_file"} <= set(config["filesystem_rights"])
    assert (config["kernel_pin"], config["seccomp_exec_gate"], config["syscall_list"]) == (False, True, "enforced")


@pytest.mark.parametrize("required", [False, True])
def test_a_trail_that_cannot_be_written(quorvin, policy, tmp_path, required):
    # A file size limit stands in for a full disk: the first records fit, the rest do not.
    audit = tmp_path / "audit.jsonl"
    agent = ("import subprocess, time\n"
             "for _ in range(8): subprocess.run(['/bin/true'])\n"
             "time.sleep(5 if %r else 0)\n"
             "print('agent done')\n" % required)
    args = ("--audit-required",) if required else ()
    r = quorvin("run", "--policy", policy(), "--audit", audit, *args, "--", "python3", "-c", agent,
                prefix=(shutil.which("prlimit"), "--fsize=1500"))
    failures = [line for line in r.stderr.splitlines() if line.startswith("quorvin: audit write failed:")]
    lines = audit.read_bytes().split(b"\n")
    # What reached the file is whole records, but for the one cut short at the limit.
    assert [json.loads(line)["event"] for line in lines[:2]] == ["policy_loaded", "sandbox_config"] or \
        [json.loads(line)["event"] for line in lines[:1]] == ["policy_loaded"]
    for line in lines[:-2]:
        json.loads(line)
    if required:
        assert (r.returncode, r.stdout) == (143, ""), r.stderr
        assert "quorvin: --audit-required: the audit trail cannot be written; stopping the agent" in r.stderr
        assert failures
    else:
        assert (r.returncode, r.stdout) == (0, "agent done\n"), r.stderr
        # Every failure is said, with the count of records lost so far.
        assert len(failures) >= 5 and "(5 record(s) lost since the last one written)" in "".join(failures), failures
