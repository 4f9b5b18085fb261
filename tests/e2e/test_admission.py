"""Only the run may use the proxy and the doors the supervisor opens for the agent. A process
outside the run (another user's, when the suite runs as root) knocks on each door while the
agent runs: every request kind is refused before anything reaches the recording upstream, and
the refusals are in the trail. The agent, without the credentials it was given, fares no better."""

import json
import os
import re
import subprocess
import time

import pytest

from conftest import log_lines
from upstreams import TokenEndpoint, Upstream

# Knocks on each door; prints "door: what came back". argv: proxy port, upstream port,
# transparent port, resolver port, name-service socket path (the last three may be "-").
KNOCKER = r"""
import base64, socket, struct, sys
proxy, upstream, transparent, resolver, names = sys.argv[1:6]
proxy, upstream = int(proxy), int(upstream)

def step(name, do):
    try:
        got = do()
    except Exception as e:
        got = type(e).__name__
    print(f"{name}: {got}", flush=True)

def ask(raw):
    with socket.create_connection(("127.0.0.1", proxy), timeout=10) as s:
        s.sendall(raw.encode())
        return s.recv(4096).split(b"\r\n", 1)[0].decode().split(" ", 2)[1]

WRONG = "Proxy-Authorization: Basic " + base64.b64encode(b"quorvin:" + b"0" * 64).decode() + "\r\n"
up = f"127.0.0.1:{upstream}"
step("connect", lambda: ask(f"CONNECT {up} HTTP/1.1\r\nHost: {up}\r\n\r\n"))
step("connect-wrong", lambda: ask(f"CONNECT {up} HTTP/1.1\r\nHost: {up}\r\n{WRONG}\r\n"))
step("forward", lambda: ask(f"GET http://{up}/knock HTTP/1.1\r\nHost: {up}\r\n\r\n"))
step("forward-wrong", lambda: ask(f"GET http://{up}/knock HTTP/1.1\r\nHost: {up}\r\n{WRONG}\r\n"))
step("route", lambda: ask("GET /svc/knock HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer guess\r\n\r\n"))
step("route-bare", lambda: ask("GET /svc/knock HTTP/1.1\r\nHost: x\r\n\r\n"))
step("oauth2", lambda: ask("GET /oa/knock HTTP/1.1\r\nHost: x\r\n\r\n"))
step("unknown-route", lambda: ask("GET /nosuch/knock HTTP/1.1\r\nHost: x\r\n\r\n"))

def transparent_door(times):
    got = set()
    for _ in range(times):
        with socket.create_connection(("127.0.0.1", int(transparent)), timeout=10) as s:
            s.sendall(f"GET /knock HTTP/1.1\r\nHost: {up}\r\n\r\n".encode())
            try:
                got.add(repr(s.recv(4096)))
            except ConnectionResetError:
                got.add("reset")
    return sorted(got)

def resolver_door():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.connect(("127.0.0.1", int(resolver)))
        s.send(b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x09localhost\x00\x00\x01\x00\x01")
        return s.recv(512)

def name_service_door():
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(names)
        key = b"localhost\0"
        s.sendall(struct.pack("iii", 2, 14, len(key)) + key)
        return repr(s.recv(4096))

if transparent != "-":
    step("transparent", lambda: transparent_door(30))
    step("resolver", resolver_door)
    step("name-service", name_service_door)
"""

# The agent: says where the doors are, waits for the knocks, then knocks itself without its
# credentials and finally uses the two routes as it was meant to.
AGENT = r"""
import os, subprocess, sys, time, urllib.request
d = sys.argv[1]
open(f"{d}/env.json", "w").write(__import__("json").dumps(dict(os.environ)))
open(f"{d}/ready", "w").close()
for _ in range(600):
    if os.path.exists(f"{d}/done"):
        break
    time.sleep(0.1)
port = urllib.parse.urlsplit(os.environ["HTTP_PROXY"]).port
subprocess.run([sys.executable, "-c", sys.argv[2], str(port), sys.argv[3], "-", "-", "-"])
for name, variable in (("svc", "SVC_TOKEN"), ("oa", "OA_TOKEN")):
    request = urllib.request.Request(os.environ[name.upper() + "_BASE_URL"] + "/from-agent",
                                     headers={"Authorization": "Bearer " + os.environ[variable]})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    print(f"{name}-with-stand-in: {opener.open(request, timeout=30).status}", flush=True)
"""

SECRET = "real-secret-5c1f-0123456789"


@pytest.fixture
def upstream():
    server = Upstream()
    yield server
    server.stop()


@pytest.fixture
def token_endpoint():
    server = TokenEndpoint("oauth2-access-token-ad31")
    yield server
    server.stop()


def steps(text):
    return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)


def as_intruder():
    """Another user when the suite runs as root; otherwise a process of the same user that is
    simply not part of the run (it has none of the run's credentials)."""
    return ["runuser", "-u", "quorvin-e2e", "--"] if os.geteuid() == 0 else []


def wait_for(path, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert proc.poll() is None, "the run ended early"
        assert time.monotonic() < deadline, f"{path} never came"
        time.sleep(0.05)


def test_no_door_lets_in_a_process_outside_the_run(quorvin_bin, policy, tmp_path, upstream, token_endpoint):
    routes = {
        "svc": {"upstream": f"http://127.0.0.1:{upstream.port}", "credential_key": "env://SVC_SECRET",
                "env_var": "SVC_TOKEN"},
        "oa": {"upstream": f"http://127.0.0.1:{upstream.port}", "env_var": "OA_TOKEN",
               "oauth2": {"token_url": f"http://127.0.0.1:{token_endpoint.port}/token", "client_id": "env://OA_ID",
                          "client_secret": "env://OA_SECRET"}},
    }
    p = policy(network={"kernel_pin": True, "allowed_hosts": ["127.0.0.1"]}, routes=routes)
    trail = tmp_path / "trail.jsonl"
    env = {**os.environ, "NO_COLOR": "1", "QUORVIN_LOG": "debug", "SVC_SECRET": SECRET, "OA_ID": "id",
           "OA_SECRET": "oa-secret"}
    with open(tmp_path / "err", "w") as err:
        proc = subprocess.Popen([quorvin_bin, "run", "--policy", str(p), "--audit", str(trail), "--", "python3", "-c",
                                 AGENT, str(tmp_path), KNOCKER, str(upstream.port)],
                                stdout=subprocess.PIPE, stderr=err, text=True, env=env)
        try:
            wait_for(tmp_path / "ready", proc)
            agent_env = json.loads((tmp_path / "env.json").read_text())
            log = (tmp_path / "err").read_text()
            proxy_port = re.search(r"Proxy server listening on 127\.0\.0\.1:(\d+)", log).group(1)
            transparent_port = re.search(r"Transparent listener on 127\.0\.0\.1:(\d+)", log).group(1)
            resolver_port, names = re.search(r"Resolver on 127\.0\.0\.1:(\d+) and (\S+)", log).groups()
            knock = subprocess.run([*as_intruder(), "python3", "-c", KNOCKER, proxy_port, str(upstream.port),
                                    transparent_port, resolver_port, names],
                                   capture_output=True, text=True, timeout=120, env={"PATH": os.environ["PATH"]})
            (tmp_path / "done").touch()
            out, _ = proc.communicate(timeout=60)
        finally:
            proc.kill()
            proc.wait()
    log = (tmp_path / "err").read_text()
    assert SECRET not in out + log + knock.stdout
    # An OAuth2 route has a stand-in of its own, given to the agent as the route's variable.
    assert re.fullmatch(r"[0-9a-f]{64}", agent_env["OA_TOKEN"])

    outside = steps(knock.stdout)
    refused = {"connect": "407", "connect-wrong": "407", "forward": "407", "forward-wrong": "407",
               "route": "401", "route-bare": "401", "oauth2": "401", "unknown-route": "401"}
    assert {k: outside.get(k) for k in refused} == refused, knock.stdout + knock.stderr
    # The run's own doors answer nothing at all: closed, silent, or not even reachable.
    assert outside["transparent"] in ("[\"b''\"]", "['reset']", "[\"b''\", 'reset']"), outside
    assert outside["resolver"] == "TimeoutError", outside
    assert outside["name-service"] in ("\"b''\"", "PermissionError", "ConnectionResetError"), outside

    # The agent that does not present what it was given gets the same answers; with it, it is served.
    inside = steps(out)
    assert {k: inside.get(k) for k in refused} == refused, out + log[-3000:]
    assert inside["svc-with-stand-in"] == "200" and inside["oa-with-stand-in"] == "200", out + log[-3000:]
    assert sorted(r["path"] for r in upstream.requests) == ["/from-agent", "/from-agent"], upstream.requests

    records = [json.loads(line) for line in trail.read_text().splitlines()]
    proxy = [r for r in records if r.get("event") == "proxy"]
    def count(**fields):
        return sum(all(r.get(k) == v for k, v in fields.items()) for r in proxy)
    # Twice each: the stranger's knock and the agent's own.
    assert count(mode="connect", action="challenge", port=upstream.port) == 2
    assert count(mode="connect", action="deny", port=upstream.port, reason="missing or invalid proxy credentials") == 2
    assert count(mode="forward", action="challenge", port=upstream.port) == 2
    assert count(mode="forward", action="deny", port=upstream.port) == 2
    assert count(mode="reverse", action="deny", host="svc", reason="missing or invalid route token") == 4
    assert count(mode="reverse", action="deny", host="oa", reason="missing or invalid route token") == 2
    assert count(mode="reverse", action="deny", host="nosuch") == 2
    assert count(mode="transparent", action="deny") == 30
    assert count(mode="dns", action="deny") >= 1
    # A challenge is a client's ordinary first try: not a warning. Thirty strangers at the
    # transparent listener are one warning line, not thirty.
    assert not [line for line in log_lines(log, "WARN") if "challenge" in line]
    assert any('decision="challenge"' in line for line in log_lines(log, "DEBUG"))
    assert len([line for line in log_lines(log, "WARN") if "transparent listener" in line]) == 1, log[-3000:]
