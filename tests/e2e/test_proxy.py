"""The proxy front through `quorvin run` and through the proxy harness: real clients, real
local servers on loopback."""

import os
import re
import subprocess
import socket
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

from conftest import NETNS, REPO
from upstreams import ExternalProxy, make_test_ca

import pytest

AGENTS = Path(__file__).parent / "agents"
CLIENT = str(AGENTS / "connect_client.py")


class EchoServer:
    """Echoes every connection's bytes back until the client half-closes."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    def close(self):
        self.sock.close()


@pytest.fixture
def echo():
    server = EchoServer()
    yield server
    server.close()


def audit_events(stdout):
    return [line for line in stdout.splitlines() if "brox_proxy::audit:" in line]


def test_tunnel_carries_bytes_both_ways(quorvin, policy, echo):
    r = quorvin("run", "--policy", policy(network={"allowed_hosts": ["127.0.0.1"]}), "--",
                "python3", CLIENT, f"127.0.0.1:{echo.port}", "300000")
    assert r.returncode == 0, r.stderr
    assert "HTTP/1.1 200 Connection Established" in r.stdout
    assert "echo ok 300000" in r.stdout
    events = audit_events(r.stderr)
    assert len(events) == 1
    assert 'proxy request allowed mode="connect" host="127.0.0.1"' in events[0]
    assert f"port={echo.port}" in events[0] and 'method="CONNECT"' in events[0]


def test_a_host_entry_with_a_port_allows_that_port_only(quorvin, policy, echo):
    other = socket.socket()
    other.bind(("127.0.0.1", 0))
    other.listen()
    try:
        p = policy(network={"allowed_hosts": [f"127.0.0.1:{echo.port}"]})
        r = quorvin("run", "--policy", p, "--", "python3", CLIENT, f"127.0.0.1:{echo.port}", "1000")
        assert "echo ok 1000" in r.stdout, r.stderr
        r = quorvin("run", "--policy", p, "--", "python3", CLIENT, f"127.0.0.1:{other.getsockname()[1]}")
        assert "HTTP/1.1 403 Forbidden: host 127.0.0.1 is not in the allowlist" in r.stdout.splitlines()
        # Without a port, every service on the loopback address is open: said at start.
        r = quorvin("check", "--policy", policy(network={"allowed_hosts": ["127.0.0.1"]}))
        assert r.returncode == 0
        assert "quorvin: warning:" in r.stderr and "allows every port of a local address" in r.stderr
    finally:
        other.close()


@pytest.mark.parametrize("pinned", [False, True])
def test_a_route_to_this_machine_without_pinning_draws_a_warning(quorvin, policy, pinned):
    route = {"upstream": "http://localhost:8731", "credential_key": "env://X", "env_var": "X_TOKEN"}
    r = quorvin("check", "--policy", policy(network={"kernel_pin": pinned}, routes={"svc": route}))
    assert r.returncode == 0, r.stderr
    warned = "an agent that listens on its port while the service is down receives the route's real credential"
    assert (warned in r.stderr) != pinned, r.stderr


@pytest.mark.parametrize(
    "network, args, target, status",
    [
        ({"allowed_hosts": ["allowed.test"]}, (), "denied.test:443",
         "HTTP/1.1 403 Forbidden: host denied.test is not in the allowlist"),
        ({"allowed_hosts": ["169.254.169.254"]}, (), "169.254.169.254:80",
         "HTTP/1.1 403 Forbidden: host 169.254.169.254 is in the deny list"),
        # Hosts are judged (and named) in their one canonical form, whatever the spelling.
        ({}, ("--deny-domain", "*.evil.test"), "api.evil.test.:443",
         "HTTP/1.1 403 Forbidden: host api.evil.test is in the deny list"),
        *[({"denied_hosts": ["127.0.0.1", "localhost", "::1"]}, (), f"{spelling}:9",
           "HTTP/1.1 403 Forbidden: host 127.0.0.1 is in the deny list")
          for spelling in ("127.1", "2130706433", "0x7f000001", "0177.0.0.1", "127.0.0.01", "[::ffff:127.0.0.1]",
                           "[::ffff:7f00:1]", "127.0.0.1.")],
        ({"denied_hosts": ["::1"]}, (), "[0:0::1]:9", "HTTP/1.1 403 Forbidden: host [::1] is in the deny list"),
        ({"denied_hosts": ["b\u00fccher.test"]}, (), "xn--bcher-kva.test:443",
         "HTTP/1.1 403 Forbidden: host xn--bcher-kva.test is in the deny list"),
        # Cloud metadata services beyond the link-local address.
        ({}, (), "[fd00:ec2::254]:80", "HTTP/1.1 403 Forbidden: host [fd00:ec2::254] is in the deny list"),
        ({}, (), "100.100.100.200:80", "HTTP/1.1 403 Forbidden: host 100.100.100.200 is in the deny list"),
        # A text that is no host (the resolver would stop at the NUL) is refused before any rule.
        ({"allowed_hosts": ["*.allowed.test"]}, (), "127.0.0.1\\0.allowed.test:9", "HTTP/1.1 400 Bad Request"),
        ({"denied_hosts": ["localhost"]}, (), "localhost\\0:9", "HTTP/1.1 400 Bad Request"),
        ({}, (), "a\\x1b[2Jb:443", "HTTP/1.1 400 Bad Request"),
        ({"allowed_hosts": ["127.0.0.1"]}, ("--block-net",), "127.0.0.1:9",
         "HTTP/1.1 403 Forbidden: host 127.0.0.1 is not in the allowlist"),
        ({}, (), "nonexistent.invalid:443", "HTTP/1.1 502 DNS resolution failed"),
        # Nothing listens there: the agent is told so.
        ({"allowed_hosts": ["127.0.0.1:1"]}, (), "127.0.0.1:1", "HTTP/1.1 502 Bad Gateway: Connection refused"),
    ],
)
def test_refused_tunnels(quorvin, policy, network, args, target, status):
    r = quorvin("run", "--policy", policy(network=network), *args, "--", "python3", CLIENT, target)
    assert r.returncode == 0, r.stderr
    assert status in r.stdout.splitlines()
    events = audit_events(r.stderr)
    assert len(events) == 1 and 'decision="deny"' in events[0], events


def test_agent_sees_exactly_the_proxy_variables(quorvin, policy):
    names = ["HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy"]
    ca_names = ["SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS", "AWS_CA_BUNDLE",
                "GIT_SSL_CAINFO"]
    script = f"import os; print(repr({{k: v for k, v in os.environ.items() if 'proxy' in k.lower() or k in {ca_names!r}}}))"
    # Stale values are replaced; without routes there is no CA bundle, so no CA variable is set.
    stale = {"HTTP_PROXY": "stale", "no_proxy": "stale"}
    r = quorvin("run", "--policy", policy(network={}), "--", "python3", "-c", script,
                env=stale | {n: "" for n in ca_names})
    assert r.returncode == 0, r.stderr
    seen = eval(r.stdout.splitlines()[-1])  # noqa: S307 - our own repr
    port = re.search(r"Proxy server listening on 127\.0\.0\.1:(\d+)", r.stderr).group(1)
    # The run's token rides in every proxy URL; Node is told to read them.
    token = urlsplit(seen["HTTP_PROXY"]).password
    assert re.fullmatch(r"[0-9a-f]{64}", token), seen
    url = f"http://quorvin:{token}@127.0.0.1:{port}"
    expected = {n: ("localhost,127.0.0.1" if n.lower() == "no_proxy" else url) for n in names}
    assert seen == expected | {n: "" for n in ca_names} | {"NODE_USE_ENV_PROXY": "1"}


def raw_request(port, data, read=True, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if not read:
            return b""
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
        return b"".join(chunks)


@pytest.mark.parametrize(
    "request_bytes, reply",
    [
        (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n\r\n"),
        (b"connect a.test:443 HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n\r\n"),
        (b"CONNECT a.test:443 HTTP/1.1\r\n" + b"X-Pad: " + b"a" * 65_600 + b"\r\n\r\n",
         b"HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n"),
        (b"CONNECT a.test:99999 HTTP/1.1\r\n\r\n", b""),
    ],
    ids=["not-connect", "lower-case-connect", "head-too-large", "bad-port"],
)
def test_simple_answers(harness, request_bytes, reply):
    h = harness("--allow", "none.test")
    assert raw_request(h.port, request_bytes) == reply


def test_header_block_of_exactly_the_limit_is_accepted(harness):
    h = harness("--allow", "none.test")
    line = b"X-Pad: " + b"a" * (65_536 - 9) + b"\r\n"
    assert len(line) == 65_536
    reply = raw_request(h.port, b"CONNECT blocked.test:443 HTTP/1.1\r\n" + line + b"\r\n")
    assert reply.startswith(b"HTTP/1.1 403 ")


def test_connection_limit_answers_extra_connections_503(harness):
    h = harness("--max-connections", "4", "--allow", "none.test")
    held = [socket.create_connection(("127.0.0.1", h.port)) for _ in range(4)]
    time.sleep(0.3)
    extra = socket.create_connection(("127.0.0.1", h.port), timeout=10)
    assert extra.recv(100) == b"HTTP/1.1 503 Service Unavailable: too many connections\r\n\r\n"
    for s in held:
        s.close()
    time.sleep(0.3)
    # Slots come back once the held connections end.
    assert raw_request(h.port, b"GET / HTTP/1.1\r\n\r\n") == b"HTTP/1.1 400 Bad Request\r\n\r\n"
    assert "Connection limit reached (4/4), rejecting 127.0.0.1:" in h.stop()


def test_slow_client_is_dropped(harness):
    h = harness("--head-timeout-ms", "500")
    with socket.create_connection(("127.0.0.1", h.port), timeout=10) as s:
        s.sendall(b"CONNECT a.test:443 HTTP/1.1\r\n")
        start = time.monotonic()
        assert s.recv(100) == b""
        assert time.monotonic() - start < 5


def test_early_client_bytes_reach_the_upstream_first(harness, echo):
    h = harness()
    with socket.create_connection(("127.0.0.1", h.port), timeout=10) as s:
        s.sendall(f"CONNECT 127.0.0.1:{echo.port} HTTP/1.1\r\n\r\nearly-hello".encode())
        data = b""
        while not data.endswith(b"early-hello"):
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
        assert data == b"HTTP/1.1 200 Connection Established\r\n\r\nearly-hello"


# An agent's opening of a tunnel through HTTPS_PROXY to argv[1]: `s` and the reply's `head`.
OPEN_TUNNEL = """
import os, socket, struct, sys, time
from urllib.parse import urlsplit
proxy = urlsplit(os.environ["HTTPS_PROXY"])
AUTH = ("Proxy-Authorization: Basic " + __import__("base64").b64encode(f"{proxy.username}:{proxy.password}".encode()).decode() + "\\r\\n") if proxy.password else ""
s = socket.create_connection((proxy.hostname, proxy.port), timeout=30)
s.sendall(f"CONNECT {sys.argv[1]} HTTP/1.1\\r\\n{AUTH}\\r\\n".encode())
head = b""
while b"\\r\\n\\r\\n" not in head:
    head += s.recv(1)
"""

EARLY_UPLOADER = OPEN_TUNNEL + """
received = b""
try:
    for _ in range(256):
        s.sendall(b"u" * 65536)
except OSError:
    pass
try:
    while chunk := s.recv(65536):
        received += chunk
except OSError:
    pass
print("answer:", received[:12])
"""


def test_an_upstream_that_answers_and_leaves_mid_upload_ends_only_its_direction(quorvin, policy):
    """The upstream answers early and closes while the agent is still uploading: quorvin and
    the agent live on, and the answer reaches the agent."""
    server = socket.create_server(("127.0.0.1", 0))

    def serve():
        conn, _ = server.accept()
        conn.recv(1000)
        conn.sendall(b"early answer")
        conn.close()

    threading.Thread(target=serve, daemon=True).start()
    try:
        port = server.getsockname()[1]
        r = quorvin("run", "--policy", policy(network={"allowed_hosts": [f"127.0.0.1:{port}"]}), "--",
                    "python3", "-c", EARLY_UPLOADER, f"127.0.0.1:{port}")
    finally:
        server.close()
    assert r.returncode == 0, r.stderr + r.stdout[-2000:]
    assert "answer: b'early answer'" in r.stdout.splitlines()


def test_a_reader_that_goes_away_does_not_end_the_run(quorvin_bin, policy, tmp_path):
    """`quorvin run ... | head -1`: the log lines after the first find the pipe closed; the run
    goes on to the agent's own status."""
    script = ("set -o pipefail; \"$0\" run --policy \"$1\" -- sh -c "
              "'for i in 1 2 3 4 5 6; do /bin/true; sleep 0.1; done; exit 7' | head -1 >/dev/null; "
              "echo \"status=${PIPESTATUS[0]}\"")
    r = subprocess.run(["bash", "-c", script, quorvin_bin, str(policy())], capture_output=True, text=True,
                       timeout=60, env={**os.environ, "QUORVIN_LOG": "debug", "QUORVIN_PYTHONPATH": str(REPO / "python")})
    assert r.stdout.splitlines()[-1] == "status=7", r.stdout + r.stderr


MANY_TUNNELS = """
import os, socket, sys
from urllib.parse import urlsplit
proxy = urlsplit(os.environ["HTTPS_PROXY"])
AUTH = ("Proxy-Authorization: Basic " + __import__("base64").b64encode(f"{proxy.username}:{proxy.password}".encode()).decode() + "\\r\\n") if proxy.password else ""
held, outcomes = [], []
for _ in range(int(sys.argv[2])):
    s = socket.create_connection((proxy.hostname, proxy.port), timeout=20)
    s.sendall(f"CONNECT {sys.argv[1]} HTTP/1.1\\r\\n{AUTH}\\r\\n".encode())
    head = b""
    while b"\\r\\n\\r\\n" not in head and (chunk := s.recv(1)):
        head += chunk
    status = head.split(b"\\r\\n")[0].decode()
    if status.startswith("HTTP/1.1 200"):
        s.sendall(b"ping")
        echoed = b""
        while len(echoed) < 4 and (chunk := s.recv(4 - len(echoed))):
            echoed += chunk
        status += " echo=" + echoed.decode()
    outcomes.append(status.split(":")[0])
    held.append(s)
print(sorted(set(outcomes)))
"""


def test_out_of_descriptors_a_tunnel_is_refused_before_its_200_never_after(quorvin, policy, echo):
    r = quorvin("run", "--policy", policy(network={"allowed_hosts": [f"127.0.0.1:{echo.port}"]}), "--",
                "python3", "-c", MANY_TUNNELS, f"127.0.0.1:{echo.port}", "60",
                prefix=["prlimit", "--nofile=192:192"])
    assert r.returncode == 0, r.stderr + r.stdout[-2000:]
    assert r.stdout.splitlines()[-1] == "['HTTP/1.1 200 Connection Established echo=ping', " \
                                        "'HTTP/1.1 503 Service Unavailable']", r.stdout[-3000:]


SILENT_CLIENT = OPEN_TUNNEL + """
if sys.argv[2] == "wait":
    start = time.monotonic()
    print("closed by the proxy:", s.recv(10) == b"", round(time.monotonic() - start))
else:
    # Sends its end of stream, then goes away for good (a reset, as a killed process's
    # half-open connection ends once its kernel gives up on it).
    s.sendall(b"hello")
    s.shutdown(socket.SHUT_WR)
    time.sleep(0.5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    time.sleep(3)
"""


@pytest.mark.parametrize("how", ["wait", "leave"])
def test_a_tunnel_nobody_uses_is_released(quorvin, policy, how):
    """An upstream that never answers: the tunnel ends when nothing moved for the idle time,
    and at once when its client is gone."""
    server = socket.create_server(("127.0.0.1", 0))
    released = []

    def serve():
        conn, _ = server.accept()
        while conn.recv(100):
            pass
        released.append(time.monotonic())
        time.sleep(30)  # never answers, never closes
        conn.close()

    threading.Thread(target=serve, daemon=True).start()
    try:
        port = server.getsockname()[1]
        network = {"allowed_hosts": [f"127.0.0.1:{port}"], "tunnel_idle_timeout": 2 if how == "wait" else 600}
        start = time.monotonic()
        r = quorvin("run", "--policy", policy(network=network), "--", "python3", "-c", SILENT_CLIENT,
                    f"127.0.0.1:{port}", how)
    finally:
        server.close()
    assert r.returncode == 0, r.stderr + r.stdout[-2000:]
    assert released and released[0] - start < 10
    if how == "wait":
        assert "closed by the proxy: True 2" in r.stdout.splitlines()
        assert "closed: nothing carried for 2 s" in r.stderr
    else:
        assert "closed: the client went away" in r.stderr


@pytest.mark.parametrize("network, target, asked", [
    ({"block_all": True}, "secret-c2VjcmV0.exfil.test:443", False),
    ({"allowed_hosts": ["allowed.test"]}, "secret-c2VjcmV0.exfil.test:443", False),
    ({"denied_hosts": ["*.exfil.test"]}, "secret-c2VjcmV0.exfil.test:443", False),
    # The same resolver is asked for a name the rules admit: the sink does see questions.
    ({"allowed_hosts": ["allowed.test"]}, "allowed.test:443", True),
])
def test_a_refused_name_is_never_looked_up(quorvin_bin, policy, tmp_path, network, target, asked):
    """A resolver is a channel out: the name is judged before anything asks one about it."""
    asked_log = tmp_path / "asked"
    asked_log.touch()
    (tmp_path / "resolv.conf").write_text("nameserver 127.0.0.53\noptions timeout:1 attempts:1\n")
    script = ("ip link set lo up && mount --bind \"$1/resolv.conf\" /etc/resolv.conf || exit 90\n"
              "python3 \"$2\" 127.0.0.53 \"$1/asked\" </dev/null >/dev/null 2>&1 & sink=$!; sleep 0.5\n"
              "\"$3\" run --policy \"$4\" -- python3 \"$5\" \"$6\"; status=$?; kill $sink; exit $status\n")
    r = subprocess.run([*NETNS, "-m", "sh", "-c", script, "sh", str(tmp_path), str(REPO / "tests/e2e/probes/dns_sink.py"),
                        quorvin_bin, str(policy(network=network)), CLIENT, target],
                       capture_output=True, text=True, timeout=60,
                       env={**os.environ, "NO_COLOR": "1", "QUORVIN_PYTHONPATH": str(REPO / "python")})
    assert r.returncode == 0, r.stdout + r.stderr
    names = asked_log.read_text().split()
    host = target.rsplit(":", 1)[0]
    assert (host in names) == asked, (names, r.stdout[-1500:])
    if not asked:
        assert "HTTP/1.1 403 Forbidden" in r.stdout


CORP = "corp-user:corp-pass"


@pytest.fixture
def corp_proxy():
    made = []

    def make(**kwargs):
        made.append(ExternalProxy(CORP, **kwargs))
        return made[-1]

    yield make
    for proxy in made:
        proxy.stop()


def external(proxy, **extra):
    return {"url": f"http://127.0.0.1:{proxy.port}", "credential_key": "env://CORP_PROXY"} | extra


def test_the_external_proxy_carries_plain_requests_and_tunnels_with_its_credentials(quorvin, policy, corp_proxy):
    corp = corp_proxy()
    p = policy(network={"allowed_hosts": ["service.test"], "external_proxy": external(corp)})
    script = ("curl -sS http://service.test/plain; echo; curl -sS -p http://service.test:8080/inside; echo; "
              'echo "corp=${CORP_PROXY-unset}"')
    r = quorvin("run", "--policy", p, "--", "sh", "-c", script, env={"CORP_PROXY": CORP})
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["external proxy fetched GET http://service.test/plain",
                                     "tunnel to service.test:8080: GET /inside HTTP/1.1", "corp=unset"]
    forwarded, connect, tunnelled = corp.requests
    assert forwarded.startswith("GET http://service.test/plain HTTP/1.1\r\nHost: service.test\r\n")
    assert connect.startswith("CONNECT service.test:8080 HTTP/1.1\r\n")
    for head in (forwarded, connect):
        # Its own credentials, never the run's token.
        assert [line for line in head.split("\r\n") if line.lower().startswith("proxy-authorization")] == \
            ["Proxy-Authorization: Basic Y29ycC11c2VyOmNvcnAtcGFzcw=="]
    assert "proxy-authorization" not in tunnelled.lower()


def test_a_route_reaches_its_upstream_through_the_external_proxy(quorvin, policy, corp_proxy, tmp_path):
    ca, context = make_test_ca(tmp_path, host="api.test")
    corp = corp_proxy(tls_context=context)
    route = {"upstream": "https://api.test", "credential_key": "env://SVC_SECRET", "env_var": "SVC_TOKEN",
             "tls_ca": str(ca)}
    p = policy(network={"external_proxy": external(corp)}, routes={"svc": route})
    r = quorvin("run", "--policy", p, "--", "python3", str(AGENTS / "route_client.py"), "SVC", "GET", "/v1/items",
                env={"CORP_PROXY": CORP, "SVC_SECRET": "route-secret-4471"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "tunnel to api.test:443: GET /v1/items HTTP/1.1"
    connect, inner = corp.requests
    assert connect.startswith("CONNECT api.test:443 HTTP/1.1\r\n")
    assert "\r\nAuthorization: Bearer route-secret-4471\r\n" in inner


@pytest.mark.parametrize(
    "status_line, extra, expect",
    [
        (b"HTTP/1.1 200 Connection established", b"hello-from-upstream",
         b"HTTP/1.1 200 Connection Established\r\n\r\nhello-from-upstream"),
        (b"HTTP/1.1 407 Proxy Authentication Required", b"", b"HTTP/1.1 407 Blocked by upstream proxy (status 407)\r\n\r\n"),
        (b"garbage", b"", b""),
    ],
    ids=["granted", "refused", "garbage"],
)
@pytest.mark.parametrize("routes", [{}, {"svc": {"upstream": "https://api.example.test"}}], ids=["no-routes", "routes"])
def test_the_external_proxys_answer_to_connect_reaches_the_agent(quorvin, policy, corp_proxy, status_line, extra,
                                                                 expect, routes):
    # With routes, what is not intercepted still leaves through the external proxy.
    corp = corp_proxy(status_line=status_line, extra=extra)
    p = policy(network={"allowed_hosts": ["target.test"], "external_proxy": external(corp)}, routes=routes)
    # Everything the proxy sends until it closes, or until it has been quiet for 2 s.
    agent = OPEN_TUNNEL.split("head = ")[0] + (
        "s.settimeout(2)\ndata = b''\ntry:\n    while chunk := s.recv(4096):\n        data += chunk\n"
        "except OSError:\n    pass\nprint(repr(data))\n")
    r = quorvin("run", "--policy", p, "--", "python3", "-c", agent, "target.test:443", env={"CORP_PROXY": CORP})
    assert r.stdout.splitlines()[-1] == repr(expect), r.stderr
    [head] = corp.requests
    assert head.startswith("CONNECT target.test:443 HTTP/1.1\r\nHost: target.test:443\r\nProxy-Authorization: Basic ")


def test_a_bypassed_host_goes_direct(quorvin, policy, corp_proxy, echo):
    corp = corp_proxy()
    p = policy(network={"allowed_hosts": [f"127.0.0.1:{echo.port}"],
                        "external_proxy": external(corp, bypass_hosts=["127.0.0.1", "*.direct.test"])})
    agent = OPEN_TUNNEL + "s.sendall(b'ping')\nprint(repr(head + s.recv(4)))\n"
    r = quorvin("run", "--policy", p, "--", "python3", "-c", agent, f"127.0.0.1:{echo.port}",
                env={"CORP_PROXY": CORP, "QUORVIN_LOG": "debug"})
    assert r.stdout.splitlines()[-1] == repr(b"HTTP/1.1 200 Connection Established\r\n\r\nping"), r.stderr
    assert corp.requests == []
    assert "Bypassing external proxy for 127.0.0.1" in r.stderr
