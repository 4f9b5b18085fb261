"""The proxy's host lists say what their author meant: an entry that can match no host is
refused before anything runs, an empty allow list admits nothing but the routes' own
upstreams, and a left-out one says at start-up that every host not denied is reachable."""

import json
import tomllib
from pathlib import Path

import pytest

from upstreams import Upstream

AGENTS = Path(__file__).parent / "agents"
CONNECT = str(AGENTS / "connect_client.py")
ROUTE = str(AGENTS / "route_client.py")
SECRET = "real-secret-for-the-host-lists"
EVERY_HOST = "every host not denied is reachable"

# Each can match no host: once the proxy's filter had to leave them out, and an allow list
# left empty let every host through.
UNMATCHABLE = ["*.*.test", "a b", "*", "*.", "127.0.0.1 ", "*.*.0.0.1", "*.127.0.0.1"]


@pytest.fixture
def upstreams():
    """`route` is the route's upstream; `other` is a service no entry names: nothing the
    rules refuse may reach it."""
    route, other = Upstream(), Upstream()
    yield route, other
    route.stop()
    other.stop()


def trail(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.mark.parametrize("key", ["allowed_hosts", "denied_hosts"])
@pytest.mark.parametrize("entry", UNMATCHABLE)
def test_check_and_run_refuse_an_entry_that_can_match_no_host(quorvin, policy, tmp_path, key, entry):
    p = policy(network={key: ["ok.test", entry], "kernel_pin": True})
    named = f"{p}: [network]: key '{key}': entry {entry!r} can match no host: "
    r = quorvin("check", "--policy", p)
    assert (r.returncode, r.stdout) == (1, ""), r.stdout
    assert r.stderr.startswith("Error: policy load failed: ") and named in r.stderr, r.stderr
    marker = tmp_path / "ran"
    r = quorvin("run", "--policy", p, "--", "touch", marker)
    assert r.returncode == 1 and named in r.stderr, r.stderr
    assert not marker.exists()


@pytest.mark.parametrize("option, entry", [("--allow-domain", "*.*.test"), ("--allow-domain", "*."),
                                           ("--deny-domain", "127.0.0.1 "), ("--deny-domain", "*.*.0.0.1")])
def test_run_refuses_a_command_line_entry_that_can_match_no_host(quorvin, policy, tmp_path, option, entry):
    marker = tmp_path / "ran"
    r = quorvin("run", "--policy", policy(network={}), option, entry, "--", "touch", marker)
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: {option} {entry!r} can match no host: "), r.stderr
    assert not marker.exists()


def agent_script(other_port, forward=None):
    """A CONNECT and a plain request to a service no entry names, then a call to the route."""
    forward = forward or f"http://localhost:{other_port}/plain"
    return (f"python3 {CONNECT} 127.0.0.1:{other_port}; "
            f"curl -s -o /dev/null -w 'forward %{{http_code}}\\n' --noproxy '' {forward}; "
            f"python3 {ROUTE} SVC GET /v1/items")


def run_with_route(quorvin, policy, tmp_path, upstreams, network):
    route, other = upstreams
    p = policy(network=network, routes={"svc": {"upstream": f"http://127.0.0.1:{route.port}",
                                                "credential_key": "env://SVC_SECRET", "env_var": "SVC_TOKEN"}})
    audit = tmp_path / "audit.jsonl"
    r = quorvin("run", "--policy", p, "--audit", audit, "--", "sh", "-c", agent_script(other.port),
                env={"SVC_SECRET": SECRET})
    return p, r, trail(audit)


def test_an_empty_allow_list_admits_only_the_routes(quorvin, policy, tmp_path, upstreams):
    route, other = upstreams
    p, r, records = run_with_route(quorvin, policy, tmp_path, upstreams, {"allowed_hosts": []})
    assert r.returncode == 0, r.stderr
    assert "HTTP/1.1 403" in r.stdout and "forward 403" in r.stdout, r.stdout
    assert "upstream says hello: /v1/items 0" in r.stdout
    assert other.requests == []
    assert [q["path"] for q in route.requests] == ["/v1/items"]
    denied = [(x["mode"], x["host"], x["port"], x["reason"]) for x in records
              if x["event"] == "proxy" and x["action"] == "deny"]
    assert denied == [("connect", "127.0.0.1", other.port, "host 127.0.0.1 is not in the allowlist"),
                      ("forward", "localhost", other.port, "host localhost is not in the allowlist")]
    assert EVERY_HOST not in r.stderr
    assert EVERY_HOST not in quorvin("check", "--policy", p).stderr


def test_a_left_out_allow_list_says_every_host_is_reachable(quorvin, policy, tmp_path, upstreams):
    route, other = upstreams
    p, r, records = run_with_route(quorvin, policy, tmp_path, upstreams, None)
    assert r.returncode == 0, r.stderr
    line = f"{p}: [network] has no allowed_hosts: {EVERY_HOST}"
    assert [x for x in r.stderr.splitlines() if EVERY_HOST in x][0].endswith(
        line + " (allowed_hosts = [] admits none but the routes' own upstreams)"), r.stderr
    # What the line says is so: the service no entry names was reached, both ways.
    assert "forward 200" in r.stdout and [q["path"] for q in other.requests] == ["/plain"], r.stdout
    assert "upstream says hello: /v1/items 0" in r.stdout
    c = quorvin("check", "--policy", p)
    assert c.returncode == 0 and sum(EVERY_HOST in x for x in c.stderr.splitlines()) == 1, c.stderr
    # A list from the command line is a list: the line is not said.
    r = quorvin("run", "--policy", p, "--allow-domain", "a.test", "--", "true", env={"SVC_SECRET": SECRET})
    assert r.returncode == 0 and EVERY_HOST not in r.stderr, r.stderr


def test_block_net_still_refuses_every_host_and_says_nothing_of_every_host(quorvin, policy, tmp_path, upstreams):
    _, other = upstreams
    audit = tmp_path / "audit.jsonl"
    r = quorvin("run", "--policy", policy(network={}), "--block-net", "--audit", audit, "--",
                "python3", CONNECT, f"127.0.0.1:{other.port}")
    assert "HTTP/1.1 403" in r.stdout, (r.stdout, r.stderr)
    assert EVERY_HOST not in r.stderr
    assert other.requests == []
    assert [x["reason"] for x in trail(audit) if x["event"] == "proxy"] == ["host 127.0.0.1 is not in the allowlist"]


def test_a_policy_learned_from_a_route_only_run_refuses_unknown_hosts(quorvin, policy, tmp_path, upstreams):
    route, other = upstreams
    base = policy(routes={"svc": {"upstream": f"http://127.0.0.1:{route.port}", "credential_key": "env://SVC_SECRET",
                                  "env_var": "SVC_TOKEN"}})
    learned = tmp_path / "learned.toml"
    # The same programs as below, but the only destination reached is the route: the CONNECT
    # finds nothing listening on port 1, and the plain request goes where no policy can allow.
    r = quorvin("learn", "--policy", base, "--output", learned, "--", "sh", "-c",
                agent_script(1, forward="http://169.254.169.254/plain"),
                env={"SVC_SECRET": SECRET}, timeout=120)
    assert r.returncode == 0, r.stderr
    network = tomllib.loads(learned.read_text())["network"]
    assert network["allowed_hosts"] == [] and not network.get("block_all"), network
    audit = tmp_path / "audit.jsonl"
    r = quorvin("run", "--policy", learned, "--audit", audit, "--", "sh", "-c", agent_script(other.port),
                env={"SVC_SECRET": SECRET})
    assert "HTTP/1.1 403" in r.stdout and "forward 403" in r.stdout, (r.stdout, r.stderr)
    assert "upstream says hello: /v1/items 0" in r.stdout, r.stderr
    assert other.requests == []
    assert {x["mode"] for x in trail(audit) if x["event"] == "proxy" and x["action"] == "deny"} == {"connect", "forward"}
