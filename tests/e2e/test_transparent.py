"""Transparent egress under kernel pinning: clients that ignore the proxy settings are held to
the host rules anyway, judged on the name their connection carries. Each test runs in a network
namespace of its own, where far_servers.py listens on addresses that are not loopback."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import NETNS, REPO
from upstreams import make_test_ca

PROBES = Path(__file__).parent / "probes"

# Each step prints "NAME: what it got"; a failure is a result too.
AGENT = r"""
import os, socket, ssl, subprocess, sys
ca = sys.argv[1]

def step(name, do):
    try:
        got = do()
    except Exception as e:
        got = type(e).__name__
    print(f"{name}: {got}", flush=True)

def read_all(s):
    data = b""
    while chunk := s.recv(4096):
        data += chunk
    return data

def tls(address, server_name, context=None):
    context = context or ssl.create_default_context(cafile=ca)
    with socket.create_connection((address, 8443), timeout=10) as s:
        with context.wrap_socket(s, server_hostname=server_name) as t:
            t.sendall(f"GET / HTTP/1.1\r\nHost: {server_name}\r\n\r\n".encode())
            return read_all(t).split(b"\r\n\r\n", 1)[1].decode()

def plain(host_header):
    with socket.create_connection(("10.77.0.1", 8080), timeout=10) as s:
        s.sendall(f"GET / HTTP/1.1\r\nHost: {host_header}\r\n\r\n".encode())
        return s.recv(4096).split(b"\r\n", 1)[0].decode()

def banner(port):
    with socket.create_connection(("10.77.0.1", port), timeout=10) as s:
        first = s.recv(100)
        s.sendall(b"ping")
        return repr(first + s.recv(100))

def curl(*args):
    r = subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "10", *args], capture_output=True, text=True)
    return r.stdout or f"curl exit {r.returncode}"

step("tls", lambda: tls("10.77.0.1", "localhost"))
# A server name is no licence for the address the agent picked: the name decides where it goes.
step("fronted", lambda: tls("10.77.0.9", "localhost"))
step("tls-by-address", lambda: tls("10.77.0.1", "10.77.0.1", ssl._create_unverified_context()))
step("http", lambda: plain("localhost:8080"))
step("http-refused", lambda: plain("elsewhere.test"))
step("ssh-like", lambda: banner(2222))
step("port-refused", lambda: banner(2223))
step("curl", lambda: curl("--cacert", ca, "--connect-to", "localhost:8443:10.77.0.1:8443", "https://localhost:8443/"))
step("proxy-variables", lambda: "HTTPS_PROXY" in os.environ)
"""


def run_far(quorvin_bin, policy_path, directory, *agent, env=None):
    script = ("ip link set lo up && ip addr add 10.77.0.1/32 dev lo && ip addr add 10.77.0.9/32 dev lo || exit 90\n"
              "python3 \"$1\" \"$2\" </dev/null >\"$2/servers.log\" 2>&1 & servers=$!\n"
              "for i in $(seq 50); do [ -e \"$2/ready\" ] && break; sleep 0.1; done\n"
              "shift 2; \"$@\"; status=$?; kill $servers; exit $status\n")
    return subprocess.run([*NETNS, "sh", "-c", script, "sh", str(PROBES / "far_servers.py"), str(directory),
                           quorvin_bin, "run", "--policy", str(policy_path), "--", *agent],
                          capture_output=True, text=True, timeout=90,
                          env={**os.environ, "NO_COLOR": "1", "QUORVIN_PYTHONPATH": str(REPO / "python")} | (env or {}))


def steps(stdout):
    return dict(line.split(": ", 1) for line in stdout.splitlines() if ": " in line)


def test_a_client_without_proxy_settings_is_held_to_the_host_rules(quorvin_bin, policy, tmp_path):
    ca, _ = make_test_ca(tmp_path, host="localhost")
    # "10.77.0.1" names no port: through the transparent listener that is 80 and 443 only.
    hosts = ["localhost:8443", "localhost:8080", "10.77.0.1:2222", "10.77.0.1"]
    p = policy(network={"kernel_pin": True, "allowed_hosts": hosts})
    r = run_far(quorvin_bin, p, tmp_path, "python3", "-c", AGENT, str(ca))
    got = steps(r.stdout)
    assert got == {
        "tls": "hello over tls from localhost",
        "fronted": "hello over tls from localhost",
        "tls-by-address": "SSLError",
        "http": "HTTP/1.1 200 OK",
        "http-refused": "HTTP/1.1 403 Forbidden: host elsewhere.test is not in the allowlist",
        "ssh-like": repr(b"SSH-2.0-far\r\nping"),
        "port-refused": "b''",
        "curl": "hello over tls from localhost:8443",
        "proxy-variables": "True",
    }, r.stdout + r.stderr
    assert not (tmp_path / "fronted").exists()
    log = r.stderr
    assert 'proxy request allowed mode="transparent" host="localhost" port=8443' in log, log
    assert 'mode="transparent" host="10.77.0.1" port=8443' in log
    assert "host elsewhere.test is not in the allowlist" in log
    # 10.77.0.1 is this machine's own address here: its entry without a port opens no port of it.
    assert ('host="10.77.0.1" port=2223 decision="deny" reason="address 10.77.0.1 is on this machine: under '
            'kernel_pin only allowed_local_ports or an allowed_hosts entry that names the host with this port '
            'reaches it"') in log


def test_without_the_switch_a_direct_connect_is_refused(quorvin_bin, policy, tmp_path):
    ca, _ = make_test_ca(tmp_path, host="localhost")
    p = policy(network={"kernel_pin": True, "transparent": False, "allowed_hosts": ["localhost:8443"]})
    agent = ("import socket\ntry:\n    socket.create_connection(('10.77.0.1', 8443), timeout=5)\n    print('connected')\n"
             "except OSError as e:\n    print('refused', e.errno)\n")
    r = run_far(quorvin_bin, p, tmp_path, "python3", "-c", agent)
    assert r.stdout.strip() == "refused 13", r.stdout + r.stderr


ROUTE_AGENT = r"""
import os, socket, ssl
context = ssl.create_default_context()  # the run's bundle, from SSL_CERT_FILE
with socket.create_connection(("10.77.0.1", 8443), timeout=10) as s:
    with context.wrap_socket(s, server_hostname="localhost") as t:
        t.sendall(("GET /v1/me HTTP/1.1\r\nHost: localhost:8443\r\nAuthorization: Bearer " + os.environ["SVC_TOKEN"] +
                   "\r\n\r\n").encode())
        data = b""
        while chunk := t.recv(4096):
            data += chunk
print(data.split(b"\r\n", 1)[0].decode())
"""


def test_a_transparent_tls_connection_to_a_route_gets_the_credential(quorvin_bin, policy, tmp_path):
    ca, _ = make_test_ca(tmp_path, host="localhost")
    route = {"upstream": "https://localhost:8443", "credential_key": "env://SVC_SECRET", "env_var": "SVC_TOKEN",
             "tls_ca": str(ca)}
    p = policy(network={"kernel_pin": True}, routes={"svc": route})
    r = run_far(quorvin_bin, p, tmp_path, "python3", "-c", ROUTE_AGENT,
                env={"SVC_SECRET": "far-route-secret-5521", "QUORVIN_LOG": "debug"})
    assert r.stdout.splitlines()[0] == "HTTP/1.1 200 OK", r.stdout + r.stderr
    assert (tmp_path / "authorization").read_text() == "Bearer far-route-secret-5521\n"
    assert "far-route-secret-5521" not in r.stdout + r.stderr
    assert "Intercepting transparent TLS to route upstream localhost:8443" in r.stderr


LOOKUP_AGENT = r"""
import os, socket, ssl, struct, subprocess, sys
ca = sys.argv[1]

def step(name, do):
    try:
        got = do()
    except Exception as e:
        got = type(e).__name__
    print(f"{name}: {got}", flush=True)

def addresses(name, port):
    return sorted({a[4][0] for a in socket.getaddrinfo(name, port, socket.AF_INET, socket.SOCK_STREAM)})

def tls(name):
    context = ssl.create_default_context(cafile=ca)
    with socket.create_connection((addresses(name, 8443)[0], 8443), timeout=10) as s:
        with context.wrap_socket(s, server_hostname=name) as t:
            t.sendall(f"GET / HTTP/1.1\r\nHost: {name}\r\n\r\n".encode())
            data = b""
            while chunk := t.recv(4096):
                data += chunk
            return data.split(b"\r\n\r\n", 1)[1].decode()

def banner(name):
    with socket.create_connection((addresses(name, 2222)[0], 2222), timeout=10) as s:
        return repr(s.recv(100))

# A resolver that reads its own connected socket, as Go's does, asking any server at all.
def raw_dns(name):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.connect(("10.9.9.9", 53))
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    s.send(b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + labels + b"\x00\x01\x00\x01")
    reply = s.recv(512)
    rcode, answers = reply[3] & 15, struct.unpack("!H", reply[6:8])[0]
    return f"rcode={rcode} answers={answers}" + (f" {socket.inet_ntoa(reply[-4:])}" if answers else "")

def tcp_dns(name):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    query = b"\x56\x78\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + labels + b"\x00\x01\x00\x01"
    with socket.create_connection(("127.0.0.53", 53), timeout=5) as s:
        s.sendall(struct.pack("!H", len(query)) + query)
        size = struct.unpack("!H", s.recv(2))[0]
        reply = b""
        while len(reply) < size:
            reply += s.recv(size - len(reply))
    return f"rcode={reply[3] & 15} {socket.inet_ntoa(reply[-4:])}"

def curl(*args):
    r = subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "10", *args], capture_output=True, text=True)
    return r.stdout or f"curl exit {r.returncode}"

step("lookup", lambda: addresses("far.test", 8443))
step("tcp-dns", lambda: tcp_dns("far.test"))
step("lookup-refused", lambda: addresses("secret-c2VjcmV0.evil.test", 443))
step("tls", lambda: tls("far.test"))
step("ssh-like", lambda: banner("far.test"))
step("raw-dns", lambda: raw_dns("far.test"))
step("raw-dns-refused", lambda: raw_dns("secret-c2VjcmV0.evil.test"))
step("curl", lambda: curl("--cacert", ca, "https://far.test:8443/"))
"""


def run_named(quorvin_bin, policy_path, directory, *agent, env=None, names=("far.test=10.77.0.1",), run_args=()):
    """run_far with a name server of the namespace's own at 127.0.0.53 (the system's resolver
    there, through a resolv.conf mounted over the real one) that knows `names` (far.test =
    10.77.0.1) and writes every name it is asked to DIR/asked; `run_args` go to `run` before
    the policy."""
    (directory / "asked").touch()
    (directory / "resolv.conf").write_text("nameserver 127.0.0.53\noptions timeout:1 attempts:1\n")
    script = ("ip link set lo up && ip addr add 10.77.0.1/32 dev lo && ip addr add 10.77.0.9/32 dev lo && "
              "mount --bind \"$3/resolv.conf\" /etc/resolv.conf || exit 90\n"
              "python3 \"$1\" \"$3\" </dev/null >\"$3/servers.log\" 2>&1 & servers=$!\n"
              "python3 \"$2\" 127.0.0.53 \"$3/asked\" $4 </dev/null >/dev/null 2>&1 & dns=$!\n"
              "for i in $(seq 50); do [ -e \"$3/ready\" ] && break; sleep 0.1; done\n"
              "shift 4; \"$@\"; status=$?; kill $servers $dns; exit $status\n")
    return subprocess.run([*NETNS, "-m", "sh", "-c", script, "sh", str(PROBES / "far_servers.py"),
                           str(PROBES / "far_dns.py"), str(directory), " ".join(names), quorvin_bin, "run",
                           *map(str, run_args), "--policy", str(policy_path), "--", *agent],
                          capture_output=True, text=True, timeout=90,
                          env={**os.environ, "NO_COLOR": "1", "QUORVIN_PYTHONPATH": str(REPO / "python")} | (env or {}))


def test_lookups_are_answered_from_the_host_rules(quorvin_bin, policy, tmp_path):
    ca, _ = make_test_ca(tmp_path, host="far.test")
    p = policy(network={"kernel_pin": True, "allowed_hosts": ["far.test:8443", "far.test:2222"]})
    r = run_named(quorvin_bin, p, tmp_path, "python3", "-c", LOOKUP_AGENT, str(ca))
    assert steps(r.stdout) == {
        "lookup": "['10.77.0.1']",
        "tcp-dns": "rcode=0 10.77.0.1",
        "lookup-refused": "gaierror",
        "tls": "hello over tls from far.test",
        "ssh-like": repr(b"SSH-2.0-far\r\n"),
        "raw-dns": "rcode=0 answers=1 10.77.0.1",
        "raw-dns-refused": "rcode=3 answers=0",
        "curl": "hello over tls from far.test:8443",
    }, r.stdout + r.stderr
    # The refused name reached no resolver; the allowed one was looked up outside the sandbox.
    names = (tmp_path / "asked").read_text().split()
    assert "far.test" in names and not any("evil" in n for n in names), names
    assert 'mode="dns" host="secret-c2VjcmV0.evil.test"' in r.stderr


@pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")
def test_nodes_own_fetch_without_any_setting(quorvin_bin, policy, tmp_path):
    ca, _ = make_test_ca(tmp_path, host="far.test")
    p = policy(network={"kernel_pin": True, "allowed_hosts": ["far.test:8443"]})
    script = ("const get = (u) => fetch(u).then((r) => r.text(), (e) => 'failed: ' + (e.cause?.code ?? e.message));\n"
              "(async () => { console.log(await get('https://far.test:8443/'));\n"
              "console.log(await get('https://elsewhere.test:8443/')); })();\n")
    # Its proxy variables are set, as in every run; a Node that reads them (22.21 and later)
    # goes through the proxy, an older one straight out and through the transparent listener.
    r = run_named(quorvin_bin, p, tmp_path, "node", "-e", script, env={"NODE_EXTRA_CA_CERTS": str(ca)})
    assert r.stdout.splitlines()[:2] == ["hello over tls from far.test:8443", "failed: ENOTFOUND"], r.stdout + r.stderr
