"""Everyday clients through the proxy, as an agent runs them under kernel pinning with no flag
about the proxy: plain HTTP and HTTPS to an allowed host, a host the policy refuses, and a
route whose real credential the proxy injects. The servers are local (127.0.0.2: a loopback
address NO_PROXY does not name, so clients take the proxy, as they would for a remote host)."""

import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest
from conftest import SYSTEM
from upstreams import Recorder, Upstream, make_test_ca

SECRET = "client-table-real-secret"
HOST = "127.0.0.2"
REFUSED = "host 127.0.0.2 is not in the allowlist"


class GitAndFiles(Recorder):
    """The recording upstream, plus git's smart HTTP protocol (clone and push) under /repo.git
    through `git http-backend`."""

    def _handle(self):
        if self.path.startswith("/simple/"):
            return self._file()
        if not self.path.startswith("/repo.git"):
            return super()._handle()
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        env = {"GIT_PROJECT_ROOT": str(self.server.git_root), "GIT_HTTP_EXPORT_ALL": "1", "PATH_INFO": path,
               "QUERY_STRING": query, "REQUEST_METHOD": self.command, "PATH": os.environ["PATH"],
               "CONTENT_TYPE": self.headers.get("Content-Type", ""), "CONTENT_LENGTH": str(len(body)),
               "REMOTE_USER": "agent", "REMOTE_ADDR": "127.0.0.1", "HOME": str(self.server.git_root)}
        out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True, timeout=60).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        status = 200
        fields = []
        for line in head.decode().split("\r\n"):
            name, _, value = line.partition(": ")
            if name.lower() == "status":
                status = int(value.split()[0])
            elif name:
                fields.append((name, value))
        self.send_response(status)
        for name, value in fields:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _file(self):
        """A package index: files under the served folder, index.html for a folder."""
        path = self.server.git_root / self.path.lstrip("/").split("?")[0]
        if path.is_dir():
            path = path / "index.html"
        if ".." in self.path or not path.is_file():
            self.send_error(404)
            return
        data = path.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if path.suffix == ".html" else "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = _handle


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    d = tmp_path_factory.mktemp("clients")
    ca, context = make_test_ca(d, host=HOST)
    git_root = d / "git"
    git_root.mkdir()
    subprocess.run(["git", "init", "-q", "--bare", "-b", "main", str(git_root / "repo.git")], check=True)
    subprocess.run(["git", "-C", str(git_root / "repo.git"), "config", "http.receivepack", "true"], check=True)
    seed = d / "seed"
    subprocess.run(["git", "init", "-q", "-b", "main", str(seed)], check=True)
    (seed / "README").write_text("seeded\n")
    git = ["git", "-C", str(seed), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run([*git, "add", "README"], check=True)
    subprocess.run([*git, "commit", "-q", "-m", "seed"], check=True)
    subprocess.run([*git, "push", "-q", str(git_root / "repo.git"), "main"], check=True)
    subprocess.run(["chmod", "-R", "a+rwX", str(d)], check=True)
    made = []
    for tls in (None, context, context):
        server = Upstream(tls, host=HOST, keep_alive=True, handler=GitAndFiles)
        server.git_root = git_root
        made.append(server)
    plain, secure, routed = made
    yield {"ca": ca, "plain": plain, "secure": secure, "routed": routed, "dir": d}
    for server in made:
        server.stop()


def run_client(quorvin, policy, servers, script, tmp_path, filesystem=None, env=None):
    """Runs `script` (sh) as the agent; it prints one line per case."""
    refused_port = servers["plain"].port + 1 if servers["plain"].port < 65535 else 1
    allowed = [f"{HOST}:{servers[k].port}" for k in ("plain", "secure", "routed")]
    route = {"upstream": f"https://{HOST}:{servers['routed'].port}", "credential_key": "env://SVC_SECRET",
             "env_var": "SVC_TOKEN"}
    p = policy(network={"allowed_hosts": allowed, "kernel_pin": True}, routes={"svc": route}, filesystem=filesystem)
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env = (env or {}) | {
        "SVC_SECRET": SECRET, "SSL_CERT_FILE": str(servers["ca"]),  # the proxy's trust for the route's upstream
        "TEST_CA": str(servers["ca"]), "HOME": str(home), "GIT_CONFIG_NOSYSTEM": "1",
        "U_HTTP": f"http://{HOST}:{servers['plain'].port}", "U_HTTPS": f"https://{HOST}:{servers['secure'].port}",
        "U_REFUSED": f"http://{HOST}:{refused_port}", "U_ROUTE": f"https://{HOST}:{servers['routed'].port}",
        "WORK": str(tmp_path), "NODE_PATH": os.environ.get("QUORVIN_NODE_PATH", ""),
    }
    r = quorvin("run", "--policy", p, "--", "/bin/sh", "-c", script, env=env, cwd=tmp_path, timeout=180)
    assert SECRET not in r.stdout and SECRET not in r.stderr
    return r


# Python clients: the same four cases through each library, each trusting the route's per-run
# authority by the variables quorvin sets (no flag), and the allowed HTTPS host by the test CA.
PYTHON_AGENT = r"""
import json, os, ssl, sys
lib = sys.argv[1]
token = os.environ["SVC_TOKEN"]
def get(url, cafile=None, auth=False):
    headers = {"Authorization": "Bearer " + token} if auth else {}
    if lib == "urllib":
        import urllib.request, urllib.error
        ctx = ssl.create_default_context(cafile=cafile) if cafile else None
        try:
            with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=30, context=ctx) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()
    if lib == "requests":
        import requests
        r = requests.get(url, headers=headers, timeout=30, verify=cafile or True)
        return r.status_code, r.text
    import httpx
    r = httpx.get(url, headers=headers, timeout=30, verify=cafile or True)
    return r.status_code, r.text
out = {}
for case, url, kw in (("http", os.environ["U_HTTP"] + "/hello", {}),
                      ("https", os.environ["U_HTTPS"] + "/hello", {"cafile": os.environ["TEST_CA"]}),
                      ("refused", os.environ["U_REFUSED"] + "/", {}),
                      ("route", os.environ["U_ROUTE"] + "/v1/items", {"auth": True})):
    try:
        out[case] = list(get(url, **kw))
    except Exception as e:  # noqa: BLE001 - the table shows what went wrong
        out[case] = [0, type(e).__name__ + ": " + str(e)]
print(json.dumps(out))
"""

SH_CLIENTS = {
    "curl": """
        echo "http $(curl -s "$U_HTTP/hello")"
        echo "https $(curl -s --cacert "$TEST_CA" "$U_HTTPS/hello")"
        out=$(curl -s "$U_REFUSED/"); echo "refused $out $(curl -s -o /dev/null -w '%{http_code}' "$U_REFUSED/")"
        echo "route $(curl -s -H "Authorization: Bearer $SVC_TOKEN" "$U_ROUTE/v1/items")"
    """,
    "wget": """
        echo "http $(wget -q -O - "$U_HTTP/hello")"
        echo "https $(wget -q -O - --ca-certificate="$TEST_CA" "$U_HTTPS/hello")"
        out=$(wget -q -O - --content-on-error "$U_REFUSED/"); echo "refused $out $?"
        echo "route $(wget -q -O - --header "Authorization: Bearer $SVC_TOKEN" "$U_ROUTE/v1/items")"
    """,
    "git": """
        git clone -q "$U_HTTP/repo.git" "$WORK/a" && echo "http $(cat "$WORK/a/README")"
        cd "$WORK/a" && echo more >> README && git -c user.name=a -c user.email=a@a commit -qam more \
          && git push -q origin HEAD:main && echo "push ok"
        git -c http.sslCAInfo="$TEST_CA" clone -q "$U_HTTPS/repo.git" "$WORK/b" && echo "https $(tail -1 "$WORK/b/README")"
        git clone -q "$U_REFUSED/repo.git" "$WORK/c" 2>&1 | grep -o "returned error: 403" | sed 's/^/refused /'
    """,
    "openssl": """
        token=$(python3 -c 'import os, urllib.parse; print(urllib.parse.urlsplit(os.environ["HTTPS_PROXY"]).password)')
        proxy=$(python3 -c 'import os, urllib.parse; u = urllib.parse.urlsplit(os.environ["HTTPS_PROXY"]); print(f"{u.hostname}:{u.port}")')
        printf 'GET /hello HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | openssl s_client -quiet -verify_return_error \
          -proxy "$proxy" -proxy_user quorvin -proxy_pass "pass:$token" -connect "${U_HTTPS#https://}" -CAfile "$TEST_CA" \
          2>/dev/null | tail -1 | sed 's/^/https /'
    """,
}

EXPECTED_SH = {
    "curl": ["http upstream says hello: /hello 0", "https upstream says hello: /hello 0",
             f"refused Forbidden: {REFUSED} 403", "route upstream says hello: /v1/items 0"],
    "wget": ["http upstream says hello: /hello 0", "https upstream says hello: /hello 0",
             f"refused Forbidden: {REFUSED} 8", "route upstream says hello: /v1/items 0"],
    "git": ["http seeded", "push ok", "https more", "refused returned error: 403"],
    "openssl": ["https upstream says hello: /hello 0"],
}


@pytest.mark.parametrize("client", sorted(SH_CLIENTS))
def test_command_line_clients(quorvin, policy, servers, tmp_path, client):
    if shutil.which(client) is None:
        pytest.skip(f"{client} is not installed")
    r = run_client(quorvin, policy, servers, SH_CLIENTS[client], tmp_path)
    assert r.stdout.splitlines() == EXPECTED_SH[client], r.stdout + r.stderr[-3000:]
    if client in ("curl", "wget"):
        # The route's upstream got the real credential, never the agent's stand-in.
        assert f"Bearer {SECRET}" in [v for q in servers["routed"].requests for k, v in q["headers"] if k == "Authorization"]


WGETRC_PASSWORD = "wgetrc-password-of-the-user"

# What the agent shows of the run's wget settings, and of every file in the temporary
# directory it can read.
WGETRC_AGENT = """
    echo "route $(wget -q -O - --header "Authorization: Bearer $SVC_TOKEN" "$U_ROUTE/v1/items")"
    echo "modes $(stat -c %a "$WGETRC" "${WGETRC%/*}" | tr '\\n' ' ')"
    echo "settings $(grep -v '^#' "$WGETRC" | tr '\\n' ' ')"
    find "$TMPDIR" -type f -exec cat {} + 2>&1
    cat "$HOME/.wgetrc" 2>&1; echo "own $?"
"""


@pytest.mark.parametrize("grants", [None, {"read": SYSTEM}], ids=["no-grants", "read-grants"])
def test_the_users_wgetrc_is_neither_copied_nor_read_and_wget_still_works(quorvin, policy, servers, tmp_path, request,
                                                                          grants):
    if shutil.which("wget") is None:
        pytest.skip("wget is not installed")
    home = tmp_path / "home"
    home.mkdir()
    # Short: the proxy's name-service socket lives there too, and a socket's name is short.
    tmp = Path(tempfile.mkdtemp(prefix="qv-", dir="/tmp"))
    request.addfinalizer(lambda: shutil.rmtree(tmp, ignore_errors=True))
    own = home / ".wgetrc"
    own.write_text(f"http_user = me\nhttp_password = {WGETRC_PASSWORD}\nuser_agent = the-users-own\n")
    own.chmod(0o600)
    r = run_client(quorvin, policy, servers, WGETRC_AGENT, tmp_path, filesystem=grants, env={"TMPDIR": str(tmp)})
    lines = r.stdout.splitlines()
    assert lines[:2] == ["route upstream says hello: /v1/items 0", "modes 600 700 "], r.stdout + r.stderr[-3000:]
    # The run's authority and nothing else.
    assert re.fullmatch(rf"settings ca_certificate = {re.escape(str(tmp))}/\S+\.crt ", lines[2]), lines[2]
    # Under Landlock the agent cannot read the user's own; without it, it is the user.
    if grants:
        assert WGETRC_PASSWORD not in r.stdout
        assert lines[-1] == "own 1"
    else:
        assert r.stdout.count(WGETRC_PASSWORD) == 1 and lines[-1] == "own 0"
    # The user's settings were not applied to the agent's wget either.
    agents = [v for q in servers["routed"].requests for k, v in q["headers"] if k == "User-Agent"]
    assert agents and not any("the-users-own" in a for a in agents)
    # The run's settings go with it.
    assert list(tmp.glob("quorvin-run-*")) == []


@pytest.mark.parametrize("lib", ["urllib", "requests", "httpx"])
def test_python_clients(quorvin, policy, servers, tmp_path, lib):
    if lib != "urllib" and subprocess.run([sys.executable, "-c", f"import {lib}"], capture_output=True).returncode:
        pytest.skip(f"python3-{lib} is not installed")
    # The system Python: the one whose packages Debian's python3-requests and python3-httpx are.
    r = run_client(quorvin, policy, servers, f"{sys.executable} -c '{PYTHON_AGENT}' {lib}", tmp_path)
    assert r.returncode == 0, r.stderr[-3000:]
    seen = json.loads(r.stdout.splitlines()[-1])
    assert seen == {"http": [200, "upstream says hello: /hello 0"], "https": [200, "upstream says hello: /hello 0"],
                    "refused": [403, f"Forbidden: {REFUSED}\n"], "route": [200, "upstream says hello: /v1/items 0"]}, seen


def test_pip_installs_from_a_package_index(quorvin, policy, servers, tmp_path):
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode:
        pytest.skip("python3-pip is not installed")
    # A one-file index with one wheel, served by the plain upstream's directory.
    index = servers["dir"] / "git" / "simple" / "quorvin-demo"
    index.mkdir(parents=True, exist_ok=True)
    wheel = index / "quorvin_demo-1.0-py3-none-any.whl"
    import zipfile

    with zipfile.ZipFile(wheel, "w") as z:
        z.writestr("quorvin_demo.py", "VALUE = 1\n")
        z.writestr("quorvin_demo-1.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: quorvin-demo\nVersion: 1.0\n")
        z.writestr("quorvin_demo-1.0.dist-info/WHEEL", "Wheel-Version: 1.0\nGenerator: t\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
        z.writestr("quorvin_demo-1.0.dist-info/RECORD", "")
    (index / "index.html").write_text(f'<a href="{wheel.name}">{wheel.name}</a>\n')
    script = (f'{sys.executable} -m pip download -q --no-deps --no-cache-dir --disable-pip-version-check -d "$WORK/dl" '
              '--index-url "$U_HTTP/simple/" quorvin-demo && ls "$WORK/dl"')
    r = run_client(quorvin, policy, servers, script, tmp_path)
    assert r.stdout.splitlines()[-1:] == [wheel.name], r.stdout + r.stderr[-3000:]


NODE_AGENT = r"""
const { EnvHttpProxyAgent, setGlobalDispatcher, fetch } = require('undici');
const fs = require('fs');
setGlobalDispatcher(new EnvHttpProxyAgent());
(async () => {
  const cases = [['http', process.env.U_HTTP + '/hello', {}],
                 ['refused', process.env.U_REFUSED + '/', {}],
                 ['route', process.env.U_ROUTE + '/v1/items', { headers: { Authorization: 'Bearer ' + process.env.SVC_TOKEN } }]];
  for (const [name, url, options] of cases) {
    try {
      const r = await fetch(url, options);
      console.log(name, r.status, (await r.text()).trim());
    } catch (e) {
      console.log(name, 'error', e.cause ? e.cause.message : e.message);
    }
  }
})();
"""


def test_node_through_undici(quorvin, policy, servers, tmp_path):
    if shutil.which("node") is None or not os.environ.get("QUORVIN_NODE_PATH"):
        pytest.skip("node with undici (QUORVIN_NODE_PATH, installed by scripts/test.sh) is not available")
    (tmp_path / "agent.js").write_text(NODE_AGENT)
    r = run_client(quorvin, policy, servers, 'node "$WORK/agent.js"', tmp_path)
    # undici tunnels plain HTTP too, so a refusal is a failed CONNECT, whose reason no client
    # shows. The route's answer comes over TLS the per-run authority signed: Node trusts it
    # through NODE_EXTRA_CA_CERTS, which quorvin sets.
    lines = r.stdout.splitlines()
    assert lines[0] == "http 200 upstream says hello: /hello 0" and lines[1].startswith("refused error"), r.stdout
    assert lines[2:] == ["route 200 upstream says hello: /v1/items 0"], r.stdout + r.stderr[-3000:]


def test_without_the_runs_token_the_proxy_answers_407(quorvin, policy, servers, tmp_path):
    # Another local process (here: the agent ignoring the token it was given) gets nothing.
    script = """
        bare=$(python3 -c 'import os, urllib.parse; u = urllib.parse.urlsplit(os.environ["HTTP_PROXY"]); print(f"http://{u.hostname}:{u.port}")')
        echo "http $(curl -s -o /dev/null -w '%{http_code}' -x "$bare" "$U_HTTP/hello")"
        echo "connect $(curl -s -o /dev/null -w '%{http_connect}' -x "$bare" --cacert "$TEST_CA" "$U_HTTPS/hello")"
        echo "wrong $(curl -s -o /dev/null -w '%{http_code}' -x "$bare" -U quorvin:wrong "$U_HTTP/hello")"
    """
    r = run_client(quorvin, policy, servers, script, tmp_path)
    assert r.stdout.splitlines() == ["http 407", "connect 407", "wrong 407"], r.stdout + r.stderr[-2000:]


RAW_FORWARD = r"""
import base64, os, socket, sys
from urllib.parse import urlsplit
proxy = urlsplit(os.environ["HTTP_PROXY"])
auth = base64.b64encode(f"{proxy.username}:{proxy.password}".encode()).decode()
target = os.environ["U_HTTP"]
s = socket.create_connection((proxy.hostname, proxy.port), timeout=30)
f = s.makefile("rb")
def ask(path, extra):
    s.sendall((f"GET {target}{path} HTTP/1.1\r\nHost: evil.test\r\nProxy-Authorization: Basic {auth}\r\n"
               + extra + "\r\n").encode())
    status = f.readline().decode().strip()
    length = 0
    while (line := f.readline()) not in (b"\r\n", b""):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    print(status, f.read(length).decode(), flush=True)
ask("/one", "Connection: keep-alive, X-Hop\r\nX-Hop: secret\r\nProxy-Connection: keep-alive\r\nKeep-Alive: 5\r\n")
ask("/two", "Connection: close\r\n")
print("closed" if f.read() == b"" else "open")
"""


def test_plain_http_keeps_the_connection_and_drops_what_is_the_proxys(quorvin, policy, servers, tmp_path):
    before = len(servers["plain"].requests)
    r = run_client(quorvin, policy, servers, f"{sys.executable} -c '{RAW_FORWARD}'", tmp_path)
    assert r.stdout.splitlines() == ["HTTP/1.1 200 OK upstream says hello: /one 0",
                                     "HTTP/1.1 200 OK upstream says hello: /two 0", "closed"], r.stdout + r.stderr
    first, second = servers["plain"].requests[before:]
    names = [k.lower() for k, _ in first["headers"]]
    # The upstream is told the host the filter judged, not the one the client wrote.
    assert [v for k, v in first["headers"] if k.lower() == "host"] == [f"{HOST}:{servers['plain'].port}"]
    assert not {"x-hop", "proxy-connection", "keep-alive", "proxy-authorization"} & set(names), names
    assert second["path"] == "/two"
