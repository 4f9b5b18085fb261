"""What names open under pinning: this machine's own services stay the pin's business whatever
name leads there, the names under an allowed wildcard are counted, and a connection without a
name of its own is judged under every name its address was given out for. Each test runs in a
network namespace of its own (see test_transparent.py), with a recording name server and a
local service on port 38999 that must never be reached (far_servers.py writes DIR/reached)."""

import json

from test_transparent import run_named, steps
from upstreams import make_test_ca

# Each step prints "NAME: status line" (or the error); through the proxy with the run's
# credentials, or straight out (the transparent listener).
PROXY_AGENT = r"""
import base64, os, socket, sys, urllib.parse
proxy = urllib.parse.urlsplit(os.environ["HTTP_PROXY"])
auth = base64.b64encode(f"{proxy.username}:{proxy.password}".encode()).decode()

def status(s, request):
    s.sendall(request.encode())
    data = b""
    while b"\r\n" not in data and (chunk := s.recv(4096)):
        data += chunk
    return data.split(b"\r\n", 1)[0].decode() or "closed"

def ask(request):
    with socket.create_connection((proxy.hostname, proxy.port), timeout=10) as s:
        return status(s, request)

def connect(target):
    return ask(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\nProxy-Authorization: Basic {auth}\r\n\r\n")

def get(authority):
    return ask(f"GET http://{authority}/ HTTP/1.1\r\nHost: {authority}\r\nProxy-Authorization: Basic {auth}\r\n"
               "Connection: close\r\n\r\n")

def straight(address, port, host):
    with socket.create_connection((address, port), timeout=10) as s:
        return status(s, f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n")

for line in sys.argv[1:]:
    name, call, *args = line.split(" ")
    try:
        got = {"connect": connect, "get": get, "straight": straight}[call](*args)
    except Exception as e:
        got = type(e).__name__
    print(f"{name}: {got}", flush=True)
"""

NAMES = ("x.wild.test=127.0.0.1", "own.wild.test=10.77.0.1", "far.test=10.77.0.1", "db.test=127.0.0.1")
ON_THIS_MACHINE = "is on this machine: under kernel_pin only allowed_local_ports or an allowed_hosts entry"


def trail(path):
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def proxy_denials(records):
    return [r["reason"] for r in records if r.get("event") == "proxy" and r.get("action") == "deny"]


# (allowed_hosts or None for no key, allowed_local_ports, steps: (name, call, expected start))
LOCAL_CASES = {
    "wildcards never reach loopback": (
        ["*.wild.test:38999", "*.wild.test", "localhost:8443", "db.test:8080"], [],
        [("wild-loopback", "connect x.wild.test:38999", "HTTP/1.1 403 Forbidden: address 127.0.0.1 " + ON_THIS_MACHINE),
         ("wild-own", "connect own.wild.test:38999", "HTTP/1.1 403 Forbidden: address 10.77.0.1 " + ON_THIS_MACHINE),
         ("wild-plain", "get x.wild.test:38999", "HTTP/1.1 403 Forbidden: address 127.0.0.1 " + ON_THIS_MACHINE),
         ("wild-transparent", "straight 10.77.0.1 38999 x.wild.test",
          "HTTP/1.1 403 Forbidden: address 127.0.0.1 " + ON_THIS_MACHINE),
         # Named exactly with the port: the policy asked for that very service.
         ("named", "connect localhost:8443", "HTTP/1.1 200 Connection Established"),
         ("named-plain", "get db.test:8080", "HTTP/1.1 200 OK"),
         ("named-other-port", "connect db.test:38999", "HTTP/1.1 403 Forbidden: host db.test is not in the allowlist")]),
    "every host but this machine": (
        None, [8080],
        [("literal", "connect 127.0.0.1:38999", "HTTP/1.1 403 Forbidden: address 127.0.0.1 " + ON_THIS_MACHINE),
         ("unspecified", "connect 0.0.0.0:38999", "HTTP/1.1 403 Forbidden: address 0.0.0.0 " + ON_THIS_MACHINE),
         ("mapped", "connect [::ffff:127.0.0.1]:38999", "HTTP/1.1 403 Forbidden: address 127.0.0.1 " + ON_THIS_MACHINE),
         ("v6", "connect [::1]:38999", "HTTP/1.1 403 Forbidden: address [::1] " + ON_THIS_MACHINE),
         ("number-form", "get 2130706433:38999", "HTTP/1.1 403 Forbidden: address 127.0.0.1 " + ON_THIS_MACHINE),
         ("name", "connect localhost:38999", "HTTP/1.1 403 Forbidden: address "),
         ("own-address", "connect 10.77.0.1:38999", "HTTP/1.1 403 Forbidden: address 10.77.0.1 " + ON_THIS_MACHINE),
         ("own-by-name", "connect far.test:38999", "HTTP/1.1 403 Forbidden: address 10.77.0.1 " + ON_THIS_MACHINE),
         # An allowed local port is the pin's own opening: the proxy may go there too.
         ("local-port", "connect 127.0.0.1:8080", "HTTP/1.1 200 Connection Established"),
         ("local-port-plain", "get 127.0.0.1:8080", "HTTP/1.1 200 OK")]),
}


def test_this_machine_is_reached_only_where_the_policy_names_the_port(quorvin_bin, policy, tmp_path):
    make_test_ca(tmp_path, host="localhost")  # for the namespace's servers
    for index, (title, (hosts, local_ports, cases)) in enumerate(LOCAL_CASES.items()):
        network = {"kernel_pin": True, "allowed_local_ports": local_ports}
        if hosts is not None:
            network["allowed_hosts"] = hosts
        audit = tmp_path / f"audit-{index}.jsonl"
        (tmp_path / "ready").unlink(missing_ok=True)  # each run waits for its own servers
        r = run_named(quorvin_bin, policy(network=network), tmp_path, "python3", "-c", PROXY_AGENT,
                      *(f"{name} {call}" for name, call, _ in cases), names=NAMES, run_args=("--audit", audit))
        got = steps(r.stdout)
        for name, _, expected in cases:
            assert got.get(name, "").startswith(expected), (title, name, r.stdout + r.stderr)
        assert not (tmp_path / "reached").exists(), (title, (tmp_path / "reached").read_text())
        denied = proxy_denials(trail(audit))
        refused = [name for name, _, expected in cases if "403" in expected and "allowlist" not in expected]
        assert sum(ON_THIS_MACHINE in reason for reason in denied) == len(refused), (title, denied)


def test_check_warns_when_names_may_lead_the_unpinned_proxy_here(quorvin, policy):
    warning = "without kernel_pin = true, a name under a wildcard may lead the proxy to services on this machine"
    for network, warns in [
        ({"allowed_hosts": ["*.wild.test"]}, True),
        ({"allowed_hosts": ["a.test", "*.wild.test:443"]}, True),
        ({}, False),
        ({"allowed_hosts": ["far.test:443"]}, False),
        ({"allowed_hosts": ["*.wild.test"], "kernel_pin": True}, False),
    ]:
        r = quorvin("check", "--policy", policy(network=network))
        assert r.returncode == 0, r.stderr
        assert (warning in r.stderr) == warns, (network, r.stderr)


NAME_AGENT = r"""
import socket, sys
for name in sys.argv[1:]:
    try:
        socket.getaddrinfo(name, 443, socket.AF_INET, socket.SOCK_STREAM)
        print(f"{name}: found", flush=True)
    except socket.gaierror as e:
        print(f"{name}: {e.errno}", flush=True)
"""


def test_names_under_a_wildcard_are_counted_and_capped(quorvin_bin, quorvin, policy, tmp_path):
    make_test_ca(tmp_path, host="localhost")
    p = policy(network={"kernel_pin": True, "allowed_hosts": ["*.wild.test", "far.test"], "wildcard_name_limit": 4})
    audit = tmp_path / "audit.jsonl"
    asked = [f"n{i}-c2vjcmv0.wild.test" for i in range(8)]
    # Three through the resolver, then the proxy's own lookups for CONNECT and plain HTTP
    # (which count the same), then the resolver again, and a name looked up before.
    cases = [f"r{i} connect {n}:443" if i in (3, 4) else f"r{i} get {n}:80" if i == 5 else None
             for i, n in enumerate(asked)]
    agent = ("import subprocess, sys\n"
             f"subprocess.run([sys.executable, '-c', {NAME_AGENT!r}, *{asked[:3]!r}])\n"
             f"subprocess.run([sys.executable, '-c', {PROXY_AGENT!r}, *{[c for c in cases if c]!r}])\n"
             f"subprocess.run([sys.executable, '-c', {NAME_AGENT!r}, *{asked[6:] + asked[:1] + ['far.test']!r}])\n")
    r = run_named(quorvin_bin, p, tmp_path, "python3", "-c", agent, run_args=("--audit", audit))
    got = steps(r.stdout)
    limit = "names under *.wild.test are used up for this run (wildcard_name_limit)"
    # Counted and looked up (the name server knows none of them), or refused: no address either way.
    assert all(got[n] != "found" for n in asked[:3] + asked[6:]), r.stdout + r.stderr
    # The fourth name is the last: the proxy looks it up and finds nothing there (502).
    assert got["r3"].startswith("HTTP/1.1 502"), r.stdout + r.stderr
    assert got["r4"] == got["r5"] == f"HTTP/1.1 403 Forbidden: {limit}: each new one could carry data out", r.stdout
    assert got["far.test"] == "found"  # an exact name is no wildcard's
    # The name server heard exactly the four names the limit let through.
    heard = {n for n in (tmp_path / "asked").read_text().split() if n.endswith(".wild.test")}
    assert heard == set(asked[:4]), heard
    warnings = [line for line in r.stderr.splitlines() if "were already looked up in this run" in line]
    assert len(warnings) == 1 and " WARN " in warnings[0], r.stderr
    records = trail(audit)
    refused = [x for x in records if x.get("action") == "deny" and limit in (x.get("reason") or "")]
    assert {x["host"] for x in refused} == set(asked[4:]), refused
    counted = [x for x in records if x.get("mode") == "name"]
    assert [(x["host"], x["wildcard"], x["names"]) for x in counted] == [(n, "*.wild.test", i + 1)
                                                                        for i, n in enumerate(asked[:4])]
    summary = quorvin("audit", audit)
    assert summary.returncode == 0, summary.stderr
    lines = summary.stdout.splitlines()
    at = lines.index("Names looked up under allowed wildcards (names, wildcard, refused past wildcard_name_limit):")
    assert lines[at + 1].split() == ["4", "*.wild.test", str(len(refused))], summary.stdout
    # No host line is proposed for a name refused by the limit: allowing it would not help.
    assert not any(n in summary.stdout for n in asked[4:]), summary.stdout


BANNER_AGENT = r"""
import socket, sys
for name in ("ssh.test", "git.test"):
    socket.getaddrinfo(name, 22, socket.AF_INET, socket.SOCK_STREAM)  # git.test is given out last
for port in (2222, 38999):
    try:
        with socket.create_connection(("10.77.0.1", port), timeout=10) as s:
            print(f"{port}: {s.recv(100)!r}", flush=True)
    except OSError as e:
        print(f"{port}: {type(e).__name__}", flush=True)
"""


def test_a_connection_without_a_name_goes_by_any_name_of_its_address(quorvin_bin, policy, tmp_path):
    make_test_ca(tmp_path, host="localhost")
    p = policy(network={"kernel_pin": True, "allowed_hosts": ["ssh.test:2222", "git.test:443"]})
    audit = tmp_path / "audit.jsonl"
    r = run_named(quorvin_bin, p, tmp_path, "python3", "-c", BANNER_AGENT,
                  names=("ssh.test=10.77.0.1", "git.test=10.77.0.1"), run_args=("--audit", audit))
    got = steps(r.stdout)
    assert got["2222"] == repr(b"SSH-2.0-far\r\n"), r.stdout + r.stderr
    assert got["38999"] == repr(b""), r.stdout + r.stderr
    assert not (tmp_path / "reached").exists()
    records = [x for x in trail(audit) if x.get("event") == "proxy" and x.get("mode") == "transparent"]
    allowed = [x for x in records if x["action"] == "allow"]
    assert [(x["host"], x["port"]) for x in allowed] == [("ssh.test", 2222)], records
    assert allowed[0]["reason"] == "judged under ssh.test, one of 2 names given out for 10.77.0.1"
    denied = [x for x in records if x["action"] == "deny"]
    assert [(x["host"], x["port"]) for x in denied] == [("git.test", 38999)], records
    assert denied[0]["reason"] == "port 38999 is allowed under none of the names given out for 10.77.0.1: git.test, ssh.test"
