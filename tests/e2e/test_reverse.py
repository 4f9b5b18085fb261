"""The reverse path through `quorvin run`: the agent reaches routed services with only its
environment, and the upstream gets the real credential the agent never holds."""

import hashlib
import json
import re
import socket
import ssl
import subprocess
from pathlib import Path
from urllib.parse import parse_qs, quote

import pytest

from upstreams import TokenEndpoint, Upstream, make_test_ca

AGENTS = Path(__file__).parent / "agents"
CLIENT = str(AGENTS / "route_client.py")
SECRET = "real-secret-0123456789-abcdef"


@pytest.fixture
def upstream():
    server = Upstream()
    yield server
    server.stop()


@pytest.fixture
def routed(quorvin, policy, upstream):
    """Runs an agent with one route `svc` to the plain upstream; the secret is in SVC_SECRET."""

    def run(*agent, rules=None, env=None, log="debug"):
        route = {"upstream": f"http://127.0.0.1:{upstream.port}", "credential_key": "env://SVC_SECRET",
                 "env_var": "SVC_TOKEN"}
        if rules is not None:
            route["endpoint_rules"] = rules
        p = policy(network={"allowed_hosts": ["127.0.0.1"]}, routes={"svc": route})
        r = quorvin("run", "--policy", p, "--", *agent, env={"SVC_SECRET": SECRET, "QUORVIN_LOG": log} | (env or {}))
        # The real credential appears nowhere the agent or a log reader could see it.
        assert SECRET not in r.stdout and SECRET not in r.stderr
        return r

    return run


def header(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


def test_agent_reaches_the_route_and_upstream_gets_the_real_credential(routed, upstream):
    r = routed("python3", CLIENT, "SVC", "GET", "/v1/items?page=2", "--header", "Connection:keep-alive",
               "--header", "X-Trace:abc")
    assert r.returncode == 0, r.stderr
    assert "HTTP/1.1 200 OK" in r.stdout
    assert "upstream says hello: /v1/items?page=2 0" in r.stdout
    [request] = upstream.requests
    assert header(request, "Authorization") == [f"Bearer {SECRET}"]
    assert header(request, "Proxy-Authorization") == []
    assert header(request, "Connection") == ["close"]
    assert header(request, "X-Trace") == ["abc"]
    assert re.search(r'brox_proxy::audit: reverse proxy response mode="reverse" service="svc" method="GET" '
                     r'path="/v1/items\?page=2" status=200', r.stderr)
    assert "Forwarding to upstream: GET http://127.0.0.1:" in r.stderr


def test_a_route_is_an_allowance_of_its_own_upstream(quorvin, policy, upstream):
    # The host list names other hosts only: the route's upstream needs no entry of its own.
    route = {"upstream": f"http://127.0.0.1:{upstream.port}", "credential_key": "env://SVC_SECRET", "env_var": "SVC_TOKEN"}
    p = policy(network={"allowed_hosts": ["example.invalid"]}, routes={"svc": route})
    r = quorvin("run", "--policy", p, "--", "python3", CLIENT, "SVC", "GET", "/v1/items", env={"SVC_SECRET": SECRET})
    assert "upstream says hello: /v1/items 0" in r.stdout, r.stderr
    assert [header(q, "Authorization") for q in upstream.requests] == [[f"Bearer {SECRET}"]]


@pytest.mark.parametrize("network, route, message", [
    ({}, {"credential_key": "env://QV_NOT_SET"},
     "route 'svc': its credential 'env://QV_NOT_SET' is not set (a route meant to run without a credential has no "
     "credential_key)"),
    ({}, {"oauth2": {"token_url": "http://127.0.0.1:1/token", "client_id": "env://SVC_SECRET",
                     "client_secret": "env://QV_NOT_SET"}},
     "route 'svc': its OAuth2 client_secret 'env://QV_NOT_SET' is not set"),
    ({}, {"oauth2": {"token_url": "http://127.0.0.1:1/token", "client_id": "env://SVC_SECRET",
                     "client_secret": "env://SVC_SECRET"}},
     "route 'svc': the first OAuth2 token exchange failed: "),
    ({"external_proxy": {"url": "http://127.0.0.1:1", "credential_key": "env://QV_NOT_SET"}}, {},
     "external proxy: its credential 'env://QV_NOT_SET' is not set"),
], ids=["static", "oauth2-secret", "oauth2-exchange", "external-proxy"])
def test_a_missing_credential_stops_the_start(quorvin, policy, upstream, tmp_path, network, route, message):
    route = {"upstream": f"http://127.0.0.1:{upstream.port}", "env_var": "SVC_TOKEN"} | route
    marker = tmp_path / "ran"
    r = quorvin("run", "--policy", policy(network=network, routes={"svc": route}), "--", "touch", marker,
                env={"SVC_SECRET": SECRET})
    assert r.returncode == 1 and not marker.exists()
    assert "Error: proxy start failed: Credential loading error: " + message in r.stderr, r.stderr


def test_agent_holds_a_phantom_token_not_the_secret(routed):
    # Not in its environment, and not in the supervisor's environment block either.
    script = ("import os\ntry:\n    block = open(f'/proc/{os.getppid()}/environ', 'rb').read()\n"
              "except OSError:\n    block = b''\n"
              "print(repr((os.environ.get('SVC_TOKEN'), 'SVC_SECRET' in os.environ, b'" + SECRET + "' in block)))")
    r = routed("python3", "-c", script)
    token, has_secret, in_parent = eval(r.stdout.splitlines()[-1])  # noqa: S307 - our own repr
    assert re.fullmatch(r"[0-9a-f]{64}", token)
    assert not has_secret
    assert not in_parent


@pytest.mark.parametrize("token", [None, "wrong-token"], ids=["missing", "wrong"])
def test_wrong_or_missing_token_gets_401(routed, upstream, token):
    r = routed("python3", CLIENT, "SVC", "GET", "/v1/items", "--token", token or "")
    assert "HTTP/1.1 401 Unauthorized" in r.stdout
    assert '{"error":"Unauthorized"}' in r.stdout
    assert upstream.requests == []


RAW_AGENT = """
import os, socket, sys
from urllib.parse import urlsplit
proxy = urlsplit(os.environ["HTTP_PROXY"])
AUTH = ("Proxy-Authorization: Basic " + __import__("base64").b64encode(f"{proxy.username}:{proxy.password}".encode()).decode() + "\\r\\n") if proxy.password else ""
s = socket.create_connection((proxy.hostname, proxy.port), timeout=30)
s.sendall(sys.argv[1].encode().decode("unicode_escape").replace("TOKEN", os.environ["SVC_TOKEN"]).replace("PROXYAUTH", AUTH.strip()).encode("latin-1"))
data = b""
while chunk := s.recv(65536):
    data += chunk
sys.stdout.write(repr(data) + "\\n")
"""


@pytest.mark.parametrize(
    "raw, expected",
    [
        ("GET /svc/admin/users HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\n\\r\\n",
         b'HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n{"error":"Forbidden"}'),
        ("GET /svc/v1/../admin HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\n\\r\\n",
         b'HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n{"error":"Forbidden"}'),
        ("GET /svc/v1/%2e%2E/admin HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\n\\r\\n",
         b'HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n{"error":"Forbidden"}'),
        ("GET @evil.test/x HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\n\\r\\n",
         b'HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 23\r\n\r\n{"error":"Bad Request"}'),
        ("POST /svc/v1/x HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\nTransfer-Encoding : chunked\\r\\n"
         "Content-Length: 3\\r\\n\\r\\nabc",
         b'HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 23\r\n\r\n{"error":"Bad Request"}'),
        ("POST /svc/v1/x HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\nTransfer-Encoding: chunked, gzip\\r\\n\\r\\n",
         b'HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 23\r\n\r\n{"error":"Bad Request"}'),
        ("POST /svc/v1/x HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\nContent-Length: 5\\r\\n"
         "Transfer-Encoding: chunked\\r\\n\\r\\n",
         b'HTTP/1.1 400 Bad Request: conflicting Content-Length and Transfer-Encoding\r\n'
         b'Content-Type: application/json\r\nContent-Length: 73\r\n\r\n'
         b'{"error":"Bad Request: conflicting Content-Length and Transfer-Encoding"}'),
        ("GET /svc/v1\\\\..\\\\admin HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\n\\r\\n",
         b'HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 23\r\n\r\n{"error":"Bad Request"}'),
        ("GET /svc/admin#/v1/x HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\n\\r\\n",
         b'HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 23\r\n\r\n{"error":"Bad Request"}'),
    ],
    ids=["endpoint-denied", "dot-segments", "encoded-dot-segments", "not-origin-form", "space-before-colon",
         "te-not-last-chunked", "cl-and-te", "backslash", "fragment"],
)
def test_refused_requests_get_exact_answers(routed, upstream, raw, expected):
    r = routed("python3", "-c", RAW_AGENT, raw, rules=[{"method": "*", "path": "/v1/**"}])
    assert r.returncode == 0, r.stderr
    assert eval(r.stdout.splitlines()[-1]) == expected  # noqa: S307 - our own repr
    assert upstream.requests == []


FORBIDDEN = b'HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n{"error":"Forbidden"}'


@pytest.mark.parametrize(
    "target, headers",
    [
        # Dot segments behind encodings an upstream may decode, split at, or strip.
        ("/svc/v1/..%2Fadmin", ""), ("/svc/v1/%2e%2e%2fadmin", ""), ("/svc/v1/x%2F..%2F..%2Fadmin", ""),
        ("/svc/v1/..;/admin", ""), ("/svc/v1/%252e%252e/admin", ""), ("/svc/v1/%c0%ae%c0%ae/admin", ""),
        # A method the rules do not allow, asked for by an override header or parameter.
        ("/svc/v1/x", "X-HTTP-Method-Override: DELETE\\r\\n"), ("/svc/v1/x", "x-http-method: DELETE\\r\\n"),
        ("/svc/v1/x", "X-Method-Override: DELETE\\r\\n"), ("/svc/v1/x?_method=DELETE", ""),
        ("/svc/v1/x?%5Fmethod=delete", ""),
    ],
)
def test_no_spelling_gets_past_the_endpoint_rules(routed, upstream, target, headers):
    raw = f"GET {target} HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\n{headers}\\r\\n"
    r = routed("python3", "-c", RAW_AGENT, raw, rules=[{"method": "GET", "path": "/v1/**"}])
    assert r.returncode == 0, r.stderr
    assert eval(r.stdout.splitlines()[-1]) == FORBIDDEN  # noqa: S307 - our own repr
    assert upstream.requests == []


@pytest.mark.parametrize(
    "raw, status",
    [
        # Only the run learns which services there are: the proxy's token shows, nothing else.
        ("GET /nosuch/x HTTP/1.1\\r\\nPROXYAUTH\\r\\n\\r\\n", "HTTP/1.1 404 Not Found: unknown service"),
        ("GET /nosuch/x HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\n\\r\\n", "HTTP/1.1 401 Unauthorized"),
        ("GET /plain@host/x HTTP/1.1\\r\\nPROXYAUTH\\r\\n\\r\\n", "HTTP/1.1 404 Not Found: unknown service"),
        ("GET //host/x HTTP/1.1\\r\\nPROXYAUTH\\r\\n\\r\\n", "HTTP/1.1 404 Not Found: unknown service"),
        ("POST /svc/v1/x HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n"
         "1100000\\r\\n", "HTTP/1.1 413 Payload Too Large"),
        ("G\\x1bET /svc/v1/x HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\n\\r\\n", "HTTP/1.1 400 Bad Request"),
        ("GET /svc/v1/x HTTP/1.\\x01\\r\\nAuthorization: Bearer TOKEN\\r\\n\\r\\n", "HTTP/1.1 400 Bad Request"),
    ],
    ids=["unknown-service", "unknown-service-with-a-routes-token", "at-sign", "double-slash", "chunked-over-the-limit", "control-in-method",
         "control-in-version"],
)
def test_every_refusal_is_answered(routed, upstream, raw, status):
    r = routed("python3", "-c", RAW_AGENT, raw, rules=[{"method": "*", "path": "/v1/**"}])
    assert r.returncode == 0, r.stderr
    assert eval(r.stdout.splitlines()[-1]).split(b"\r\n")[0] == status.encode()  # noqa: S307 - our own repr
    assert upstream.requests == []


def test_the_agents_bytes_never_reach_the_operators_terminal(routed, upstream):
    raw = "GET /svc/admin\\x1b]0;owned\\x07\\x1b[2J HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\n\\r\\n"
    r = routed("python3", "-c", RAW_AGENT, raw, rules=[{"method": "GET", "path": "/v1/**"}])
    assert "endpoint denied: GET /admin\\x1b]0;owned\\x07\\x1b[2J on service 'svc'" in r.stderr
    logs = [line for line in r.stderr.splitlines() if " quorvin" in line]
    assert not any("\x1b" in line or "\x07" in line for line in logs), logs
    assert upstream.requests == []


@pytest.mark.parametrize("size, chunked", [(3_000_000, False), (1_000_000, True), (0, False)],
                         ids=["large", "chunked", "empty"])
def test_bodies_arrive_intact(routed, upstream, size, chunked):
    r = routed("python3", CLIENT, "SVC", "POST", "/upload", str(size), *(["--chunked"] if chunked else []))
    assert "HTTP/1.1 200 OK" in r.stdout, r.stdout[-2000:]
    [request] = upstream.requests
    expected = bytes(range(256)) * (size // 256) + b"x" * (size % 256) if size else b""
    assert hashlib.sha256(request["body"]).hexdigest() == hashlib.sha256(expected).hexdigest()
    assert header(request, "Transfer-Encoding") == []
    assert header(request, "Content-Length") == ([str(size)] if size else [])


SSE_AGENT = """
import os, time, urllib.request
req = urllib.request.Request(os.environ["SVC_BASE_URL"] + "/sse", headers={"Authorization": "Bearer " + os.environ["SVC_TOKEN"]})
start = time.monotonic()
with urllib.request.urlopen(req, timeout=30) as resp:
    for line in resp:
        if line.startswith(b"data:"):
            print(f"{time.monotonic() - start:.2f} {line.decode().strip()}", flush=True)
"""


def test_server_sent_events_stream(routed):
    r = routed("python3", "-c", SSE_AGENT, log="info")
    events = [line.split(" ", 1) for line in r.stdout.splitlines() if line.endswith(("event 0", "event 1", "event 2"))]
    assert [e[1] for e in events] == ["data: event 0", "data: event 1", "data: event 2"]
    # Each event reaches the agent as it is sent, not all at the end.
    assert float(events[-1][0]) - float(events[0][0]) > 0.5


HTTPS_AGENT = """
import os, sys, urllib.request
for _ in range(2):
    req = urllib.request.Request(sys.argv[1], headers={"Authorization": "Bearer " + os.environ["SVC_TOKEN"]})
    with urllib.request.urlopen(req, timeout=30) as resp:
        print(resp.status, resp.read().decode(), flush=True)
"""


def test_intercepted_https_gets_the_credential(quorvin, policy, tmp_path):
    # 127.0.0.2: a loopback address the agent's NO_PROXY does not name, so its client uses
    # the proxy; with egress pinned it could not go around it anyway.
    ca, context = make_test_ca(tmp_path, host="127.0.0.2")
    upstream = Upstream(context, host="127.0.0.2")
    try:
        url = f"https://127.0.0.2:{upstream.port}"
        p = policy(network={"allowed_hosts": ["127.0.0.2"], "kernel_pin": True},
                   routes={"svc": {"upstream": url, "credential_key": "env://SVC_SECRET", "env_var": "SVC_TOKEN"}})
        r = quorvin("run", "--policy", p, "--", "python3", "-c", HTTPS_AGENT, url + "/v1/items",
                    env={"SVC_SECRET": SECRET, "QUORVIN_LOG": "debug", "SSL_CERT_FILE": str(ca)})
    finally:
        upstream.stop()
    assert r.returncode == 0, r.stderr + r.stdout[-3000:]
    assert r.stdout.count("200 upstream says hello: /v1/items 0") == 2
    assert [header(q, "Authorization") for q in upstream.requests] == [[f"Bearer {SECRET}"]] * 2
    assert r.stderr.count("Generating TLS intercept leaf certificate for 127.0.0.2") == 1
    assert "Intercepting CONNECT to route upstream 127.0.0.2:" in r.stderr
    assert SECRET not in r.stdout and SECRET not in r.stderr


PATHS_AGENT = """
import os, sys, urllib.error, urllib.request
for url in sys.argv[1:]:
    req = urllib.request.Request(url, headers={"Authorization": "Bearer " + os.environ["SVC_TOKEN"]})
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            print(resp.status, resp.read().decode(), flush=True)
    except urllib.error.HTTPError as e:
        print(e.code, flush=True)
"""


def test_an_intercepted_route_with_a_base_path_takes_the_upstreams_own_paths(quorvin, policy, tmp_path):
    # Inside the tunnel, paths are the upstream's: /api/v1/items is judged as /v1/items by the
    # rules and sent as it is; /v1/items lies outside the base path and is refused.
    ca, context = make_test_ca(tmp_path, host="127.0.0.2")
    upstream = Upstream(context, host="127.0.0.2")
    try:
        base = f"https://127.0.0.2:{upstream.port}"
        route = {"upstream": base + "/api", "credential_key": "env://SVC_SECRET", "env_var": "SVC_TOKEN",
                 "endpoint_rules": [{"method": "GET", "path": "/v1/**"}]}
        p = policy(network={"kernel_pin": True}, routes={"svc": route})
        r = quorvin("run", "--policy", p, "--", "python3", "-c", PATHS_AGENT, base + "/api/v1/items", base + "/v1/items",
                    base + "/api/admin", env={"SVC_SECRET": SECRET, "SSL_CERT_FILE": str(ca)})
    finally:
        upstream.stop()
    assert r.stdout.splitlines() == ["200 upstream says hello: /api/v1/items 0", "403", "403"], r.stdout + r.stderr
    assert [q["path"] for q in upstream.requests] == ["/api/v1/items"]
    assert "path /v1/items is outside the base path /api of service 'svc'" in r.stderr


SPELLED_CONNECT_AGENT = """
import os, socket, ssl, sys
from urllib.parse import urlsplit
target = sys.argv[1]
# Only the proxy's own CA (the first certificate of the bundle): a raw tunnel to the upstream
# would fail the handshake instead of reaching it.
bundle = open(os.environ["SSL_CERT_FILE"]).read()
end = "-----END CERTIFICATE-----"
context = ssl.create_default_context(cadata=bundle[:bundle.index(end) + len(end)])
proxy = urlsplit(os.environ["HTTP_PROXY"])
AUTH = ("Proxy-Authorization: Basic " + __import__("base64").b64encode(f"{proxy.username}:{proxy.password}".encode()).decode() + "\\r\\n") if proxy.password else ""
s = socket.create_connection((proxy.hostname, proxy.port), timeout=30)
s.sendall(f"CONNECT {target} HTTP/1.1\\r\\nHost: {target}\\r\\n{AUTH}\\r\\n".encode())
head = b""
while not head.endswith(b"\\r\\n\\r\\n"):
    head += s.recv(1)
print(head.decode().splitlines()[0], flush=True)
with context.wrap_socket(s, server_hostname=target.rpartition(":")[0]) as t:
    t.sendall(("GET /v1/items HTTP/1.1\\r\\nHost: " + target + "\\r\\nAuthorization: Bearer " + os.environ["SVC_TOKEN"]
               + "\\r\\n\\r\\n").encode())
    data = b""
    while chunk := t.recv(65536):
        data += chunk
print(data.decode().splitlines()[-1], flush=True)
"""


@pytest.mark.parametrize(
    "spelling",
    ["localhost:{port}", "LOCALHOST:{port}", "localhost:0{port}", "LocalHost:+00{port}", "localhost.:{port}",
     "LocalHost.:{port}"],
    ids=["as-configured", "upper-case-host", "zero-padded-port", "mixed-case-plus-and-zeros", "trailing-dot",
         "mixed-case-trailing-dot"],
)
def test_every_spelling_of_a_route_upstream_is_intercepted(quorvin, policy, tmp_path, spelling):
    ca, context = make_test_ca(tmp_path, host="localhost")
    upstream = Upstream(context)
    try:
        route = {"upstream": f"https://localhost:{upstream.port}", "credential_key": "env://SVC_SECRET",
                 "env_var": "SVC_TOKEN"}
        p = policy(network={"allowed_hosts": ["localhost"]}, routes={"svc": route})
        target = spelling.format(port=upstream.port)
        r = quorvin("run", "--policy", p, "--", "python3", "-c", SPELLED_CONNECT_AGENT, target,
                    env={"SVC_SECRET": SECRET, "QUORVIN_LOG": "debug", "SSL_CERT_FILE": str(ca)})
    finally:
        upstream.stop()
    assert r.returncode == 0, r.stderr + r.stdout[-3000:]
    lines = r.stdout.splitlines()
    assert "HTTP/1.1 200 Connection Established" in lines and "upstream says hello: /v1/items 0" in lines
    assert f"Intercepting CONNECT to route upstream localhost:{upstream.port} " in r.stderr
    [request] = upstream.requests
    assert header(request, "Authorization") == [f"Bearer {SECRET}"]
    assert SECRET not in r.stdout and SECRET not in r.stderr


# Characters that the query form percent-encodes, so that both forms must stay out of the log.
URL_SECRET = "url-secret+0123~abc!xyz"


# Sends GET to the route's base URL plus argv[1], with "{token}" replaced by the agent's token.
URL_AGENT = """
import os, sys, urllib.request
url = os.environ["SVC_BASE_URL"] + sys.argv[1].replace("{token}", os.environ["SVC_TOKEN"])
with urllib.request.urlopen(url, timeout=30) as answer:
    print(answer.status, answer.read().decode())
"""


@pytest.mark.parametrize(
    "settings, sent, received, logged",
    [
        ({"inject_mode": "query_param", "query_param_name": "key"}, "/v1/items?page=2&key={token}",
         "/v1/items?page=2&key=" + quote(URL_SECRET, safe="-._~"), "/v1/items?page=2&key=[REDACTED]"),
        ({"inject_mode": "url_path", "path_pattern": "/bot{}/"}, "/bot{token}/getMe",
         f"/bot{URL_SECRET}/getMe", "/bot[REDACTED]/getMe"),
        # The agent holds its token where its own client puts one; the credential goes elsewhere.
        ({"inject_mode": "url_path", "path_pattern": "/bot{}/", "phantom": {"mode": "query_param",
                                                                             "query_param_name": "token"}},
         "/bot/getMe?token={token}", f"/bot{URL_SECRET}/getMe", "/bot[REDACTED]/getMe"),
    ],
    ids=["query-param", "url-path", "token-in-query-credential-in-path"],
)
def test_credential_in_the_url_reaches_the_upstream_but_no_log(quorvin, policy, upstream, settings, sent, received,
                                                               logged):
    route = {"upstream": f"http://127.0.0.1:{upstream.port}", "credential_key": "env://SVC_SECRET",
             "env_var": "SVC_TOKEN"} | settings
    p = policy(network={}, routes={"svc": route})
    r = quorvin("run", "--policy", p, "--", "python3", "-c", URL_AGENT, sent,
                env={"SVC_SECRET": URL_SECRET, "QUORVIN_LOG": "debug"})
    assert r.returncode == 0, r.stderr
    [request] = upstream.requests
    assert request["path"] == received
    assert f"Forwarding to upstream: GET http://127.0.0.1:{upstream.port}{logged}\n" in r.stderr
    for text in (r.stdout, r.stderr):
        assert URL_SECRET not in text and quote(URL_SECRET, safe="") not in text


def test_a_phantom_header_of_its_own_is_checked_and_replaced(quorvin, policy, upstream):
    # The agent's SDK sends "X-Api-Key: TOKEN"; the upstream wants "Authorization: Token SECRET".
    route = {"upstream": f"http://127.0.0.1:{upstream.port}", "credential_key": "env://SVC_SECRET",
             "env_var": "SVC_TOKEN", "credential_format": "Token {}", "phantom": {"header": "X-Api-Key"}}
    p = policy(network={}, routes={"svc": route})
    agent = ("import os, urllib.request\n"
             "for token in (os.environ['SVC_TOKEN'], 'wrong'):\n"
             "    q = urllib.request.Request(os.environ['SVC_BASE_URL'] + '/v1/me', headers={'X-Api-Key': token})\n"
             "    try:\n        print(urllib.request.urlopen(q, timeout=30).status)\n"
             "    except urllib.error.HTTPError as e:\n        print(e.code)\n")
    r = quorvin("run", "--policy", p, "--", "python3", "-c", agent, env={"SVC_SECRET": SECRET})
    assert r.stdout.split() == ["200", "401"], r.stderr
    [request] = upstream.requests
    assert header(request, "Authorization") == [f"Token {SECRET}"]
    assert header(request, "X-Api-Key") == []


@pytest.fixture
def token_endpoint():
    server = TokenEndpoint("oauth2-access-token-7c1e")
    yield server
    server.stop()


@pytest.fixture
def lingering_upstream():
    server = Upstream(keep_alive=True)
    yield server
    server.stop()


def test_oauth2_request_carries_the_token_and_closes(quorvin, policy, token_endpoint, lingering_upstream):
    # The upstream keeps a connection open unless the request says otherwise: only the
    # proxy's "Connection: close" lets the relay end with the answer.
    route = {"upstream": f"http://127.0.0.1:{lingering_upstream.port}",
             "env_var": "SVC_TOKEN",
             "oauth2": {"token_url": f"http://127.0.0.1:{token_endpoint.port}/token", "client_id": "env://SVC_CLIENT_ID",
                        "client_secret": "env://SVC_CLIENT_SECRET", "scope": "read write"}}
    p = policy(network={}, routes={"svc": route})
    # The agent presents the route's stand-in (SVC_TOKEN); the upstream gets the access token.
    r = quorvin("run", "--policy", p, "--", "python3", CLIENT, "SVC", "GET", "/v1/items",
                "--header", "Connection:keep-alive",
                env={"SVC_CLIENT_ID": "client-one", "SVC_CLIENT_SECRET": "client-secret-93af"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "upstream says hello: /v1/items 0"
    [request] = lingering_upstream.requests
    assert header(request, "Authorization") == ["Bearer oauth2-access-token-7c1e"]
    assert header(request, "Connection") == ["close"]
    [grant] = token_endpoint.requests
    assert parse_qs(grant) == {"grant_type": ["client_credentials"], "client_id": ["client-one"],
                               "client_secret": ["client-secret-93af"], "scope": ["read write"]}
    assert "client-secret-93af" not in r.stdout + r.stderr


def make_client_cert(directory):
    """A client certificate signed by the test CA in `directory` (made by make_test_ca)."""
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True, cwd=directory)  # noqa: E731
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=agent client",
        "-keyout", "client.key", "-out", "client.csr")
    run("x509", "-req", "-in", "client.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-out", "client.crt")
    return directory / "client.crt", directory / "client.key"


@pytest.mark.parametrize("with_cert", [True, False], ids=["client-cert", "no-client-cert"])
def test_an_upstream_that_requires_a_client_certificate(quorvin, policy, tmp_path, with_cert):
    ca, context = make_test_ca(tmp_path, host="localhost")
    cert, key = make_client_cert(tmp_path)
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(ca)
    server = Upstream(context, host="localhost")
    try:
        route = {"upstream": f"https://localhost:{server.port}", "credential_key": "env://SVC_SECRET",
                 "env_var": "SVC_TOKEN", "tls_ca": str(ca)}
        if with_cert:
            route |= {"tls_client_cert": str(cert), "tls_client_key": str(key)}
        p = policy(network={}, routes={"svc": route})
        r = quorvin("run", "--policy", p, "--", "python3", CLIENT, "SVC", "GET", "/v1/items", env={"SVC_SECRET": SECRET})
    finally:
        server.stop()
    if with_cert:
        assert r.stdout.splitlines()[-1] == "upstream says hello: /v1/items 0", r.stderr
        assert [header(q, "Authorization") for q in server.requests] == [[f"Bearer {SECRET}"]]
    else:
        assert "HTTP/1.1 502 Bad Gateway" in r.stdout, r.stdout + r.stderr
        assert server.requests == []


ANNOUNCER = """
import os, socket, time
from urllib.parse import urlsplit
proxy = urlsplit(os.environ["HTTP_PROXY"])
AUTH = ("Proxy-Authorization: Basic " + __import__("base64").b64encode(f"{proxy.username}:{proxy.password}".encode()).decode() + "\\r\\n") if proxy.password else ""
def rss():
    for line in open(f"/proc/{os.getppid()}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) // 1024
before = rss()
held = []
for _ in range(64):
    s = socket.create_connection((proxy.hostname, proxy.port), timeout=30)
    s.sendall(("POST /svc/v1/upload HTTP/1.1\\r\\nAuthorization: Bearer " + os.environ["SVC_TOKEN"] +
               "\\r\\nContent-Length: 16777216\\r\\n\\r\\n").encode() + b"x" * 100)
    held.append(s)
time.sleep(1)
print("rss", before, rss())
"""


def test_a_declared_length_costs_nothing_until_its_bytes_come(routed):
    """64 requests that each announce 16 MiB and send 100 bytes: quorvin's memory follows the
    bytes received."""
    r = routed("python3", "-c", ANNOUNCER, log="warn")
    [line] = [line for line in r.stdout.splitlines() if line.startswith("rss ")]
    before, during = map(int, line.split()[1:])
    assert during - before < 32, line  # MiB; announced: 1024


def dechunk(body):
    out = b""
    while True:
        size, _, body = body.partition(b"\r\n")
        n = int(size, 16)
        if n == 0:
            return out
        out, body = out + body[:n], body[n + 2:]


@pytest.mark.parametrize("framing", ["length", "close", "chunked"])
def test_an_upstream_that_echoes_the_request_never_hands_over_the_credential(routed, upstream, framing):
    raw = f"GET /svc/echo?framing={framing} HTTP/1.1\\r\\nAuthorization: Bearer TOKEN\\r\\n\\r\\n"
    r = routed("python3", "-c", RAW_AGENT + "print('token', os.environ['SVC_TOKEN'])", raw, log="info")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    token = lines[-1].split()[1]
    data = eval(lines[-2])  # noqa: S307 - our own repr
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), data[:300]
    if framing == "chunked":
        body = dechunk(body)  # a byte a chunk: the credential is split by the framing itself
    # The stand-in is as long as the credential, so the answer's framing still holds.
    stand_in = (token * 2)[:len(SECRET)]
    assert f"X-Echo-Authorization: Bearer {stand_in}".encode() in head.split(b"\r\n")
    assert f"Authorization: Bearer {stand_in}".encode() in body.split(b"\n")
    assert f"quoted: {stand_in}".encode() in body.split(b"\n")
    if framing == "length":
        assert f"Content-Length: {len(body)}".encode() in head.split(b"\r\n")
    assert SECRET.encode() not in data and quote(SECRET, safe="").encode() not in data
    # The upstream did get the real credential; the answer was rewritten on its way.
    [request] = upstream.requests
    assert header(request, "Authorization") == [f"Bearer {SECRET}"]
    assert header(request, "Accept-Encoding") == ["identity"]
    assert re.search(r'reverse proxy response .*status=200 credential_replaced=3', r.stderr), r.stderr[-1500:]
