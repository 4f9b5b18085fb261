"""Load and faults: many tunnels at once, upstreams and clients that break off, a burst of
launches, and an agent killed mid-run. Everything stays on loopback and is bounded in time."""

import contextlib
import hashlib
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import harness_binary, inet_connect, stopped_at_end, without_logs


def reset(conn):
    """Closes with a reset instead of an orderly end."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def wait_until(condition, timeout=10, what="condition"):
    deadline = time.monotonic() + timeout
    while not (value := condition()):
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)
    return value


class ScriptedServer:
    """A TCP server on loopback that runs `script(conn, server)` for each connection, in its own thread."""

    def __init__(self, script):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.port = self.sock.getsockname()[1]
        self.script = script
        self.requests = []
        self.ends = []  # how each connection's reading side ended, for scripts that record it
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.settimeout(30)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.script(conn, self)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


@pytest.fixture
def scripted():
    """Starts ScriptedServers that are closed after the test."""
    servers = []

    def start(script):
        servers.append(ScriptedServer(script))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


def echo(conn, server):
    while data := conn.recv(262144):
        conn.sendall(data)


class Proxy:
    """The proxy harness, its log read as it is written (a busy proxy logs more than a pipe holds)."""

    def __init__(self, binary, *args):
        env = dict(os.environ, NO_COLOR="1", QUORVIN_LOG="debug")
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        line = self.proc.stdout.readline()
        while line and not line.startswith("port="):
            self.lines.append(line)
            line = self.proc.stdout.readline()
        assert line, "the proxy harness ended before listening"
        self.port = int(line.strip().split("=")[1])
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.proc.stdout), daemon=True)
        self.reader.start()

    def status(self, field):
        """A field of /proc/PID/status, in its unit (kB for memory)."""
        text = Path(f"/proc/{self.proc.pid}/status").read_text()
        return int(re.search(rf"^{field}:\s+(\d+)", text, re.M).group(1))

    def descriptors(self, kind):
        """How many of the proxy's descriptors are of a kind ("socket", "pipe")."""
        count = 0
        for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
            with contextlib.suppress(FileNotFoundError):
                count += os.readlink(f"/proc/{self.proc.pid}/fd/{fd}").startswith(kind + ":")
        return count

    def held(self):
        return self.descriptors("socket"), self.descriptors("pipe")

    def settles(self, held_before, what):
        """Every socket comes back; relay pipes are kept for reuse, at most 16 pairs per loop
        (a loop per processor), so a leak of a pipe per tunnel still shows."""
        sockets, pipes = held_before
        wait_until(lambda: self.descriptors("socket") == sockets, what=what)
        assert self.descriptors("pipe") <= pipes + 2 * 16 * os.cpu_count()

    def log(self):
        return "".join(self.lines)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)
        self.reader.join(timeout=5)
        return self.log()


@pytest.fixture
def proxy(quorvin_bin):
    yield from stopped_at_end(lambda *args: Proxy(harness_binary(quorvin_bin), *args))


def open_tunnel(port, target, timeout=30):
    """A CONNECT tunnel through the proxy on `port`; returns the socket once the 200 has arrived."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        chunk = s.recv(1)
        if not chunk:
            s.close()
            raise ConnectionError(f"tunnel refused: {head!r}")
        head += chunk
    assert head == b"HTTP/1.1 200 Connection Established\r\n\r\n"
    return s


def read_all(s):
    data = b""
    while chunk := s.recv(262144):
        data += chunk
    return data


def echoes(port, target, payload=b"still serving"):
    """Whether a new tunnel carries `payload` there and back; False when the proxy turns it away."""
    try:
        s = open_tunnel(port, target)
    except ConnectionError:
        return False
    with s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        return read_all(s) == payload


# ---------------------------------------------------------------------------------------------
# 256 tunnels at once

TUNNELS = 256
TUNNEL_BYTES = 4 * 1024 * 1024
CHUNK = 64 * 1024
BASE = os.urandom(1024 * 1024 + CHUNK)


def chunk_of(tunnel, index):
    """Chunk `index` of the bytes tunnel `tunnel` sends: tagged with both, so no two tunnels (nor
    two places in one tunnel) carry the same chunk and crossed or reordered bytes show."""
    offset = (tunnel * 4099 + index * 65521) % (len(BASE) - CHUNK)
    return struct.pack("!II", tunnel, index) + BASE[offset:offset + CHUNK - 8]


def test_256_tunnels_carry_every_byte_and_the_257th_is_refused(proxy, scripted):
    upstream = scripted(echo)
    target = f"127.0.0.1:{upstream.port}"
    p = proxy("--max-connections", str(TUNNELS))
    assert echoes(p.port, target)
    time.sleep(0.3)
    rss_before, held_before = p.status("VmRSS"), p.held()

    held = threading.Barrier(TUNNELS + 1, timeout=60)
    go = threading.Event()
    results = [None] * TUNNELS

    def tunnel(n):
        try:
            s = open_tunnel(p.port, target)
        except Exception as e:  # noqa: BLE001 - reported below
            results[n] = f"open: {e!r}"
            held.abort()
            return
        with s:
            held.wait()
            assert go.wait(60)
            sent = hashlib.sha256()

            def send():
                for i in range(TUNNEL_BYTES // CHUNK):
                    data = chunk_of(n, i)
                    sent.update(data)
                    s.sendall(data)
                s.shutdown(socket.SHUT_WR)

            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            got, count = hashlib.sha256(), 0
            while chunk := s.recv(262144):
                got.update(chunk)
                count += len(chunk)
            sender.join(60)
            results[n] = (count, got.hexdigest() == sent.hexdigest())

    threads = [threading.Thread(target=tunnel, args=(n,), daemon=True) for n in range(TUNNELS)]
    start = time.monotonic()
    for t in threads:
        t.start()
    try:
        held.wait()
    except threading.BrokenBarrierError:
        pytest.fail(f"not every tunnel opened: {[r for r in results if r][:5]}")
    # All 256 are held: one more is closed without a byte written.
    with socket.create_connection(("127.0.0.1", p.port), timeout=10) as extra:
        assert extra.recv(100) == b"HTTP/1.1 503 Service Unavailable: too many connections\r\n\r\n"
    go.set()
    for t in threads:
        t.join(timeout=max(1, 90 - (time.monotonic() - start)))
    assert results == [(TUNNEL_BYTES, True)] * TUNNELS

    # Every descriptor comes back (two sockets and a pipe pair each), and every slot: a slot is
    # given back just after its sockets close, hence the retries.
    p.settles(held_before, "the proxy to release its descriptors")
    wait_until(lambda: echoes(p.port, target), what="a tunnel after the burst")
    time.sleep(0.3)
    # Each tunnel's coroutine frames and buffers are freed; the allocator may keep some of its
    # arenas, so the bound is generous: less than 32 MiB more than before the burst.
    assert p.status("VmRSS") - rss_before < 32 * 1024
    log = p.stop()
    assert f"Connection limit reached ({TUNNELS}/{TUNNELS}), rejecting 127.0.0.1:" in log
    assert log.count('proxy request allowed mode="connect"') == TUNNELS + 2


# ---------------------------------------------------------------------------------------------
# Upstreams and clients that break off, on the reverse path

ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
BAD_GATEWAY = (b'HTTP/1.1 502 Bad Gateway\r\nContent-Type: application/json\r\nContent-Length: 23\r\n\r\n'
               b'{"error":"Bad Gateway"}')
PARTIAL = b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"p" * 5000


def read_http_request(conn):
    """(path, body) of one request, or None when the connection ends first."""
    data = b""
    while b"\r\n\r\n" not in data:
        if not (chunk := conn.recv(65536)):
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    while length and len(body) < int(length.group(1)):
        if not (chunk := conn.recv(65536)):
            return None
        body += chunk
    return head.split(b" ")[1].decode(), body


def answer_then_reset(conn):
    conn.sendall(PARTIAL)
    time.sleep(0.3)  # the proxy has passed it on before the reset comes
    reset(conn)


def answer_late(conn):
    time.sleep(2)
    conn.sendall(ANSWER)


# What the upstream does with each path.
UPSTREAM_FAULTS = {
    "/ok": lambda conn: conn.sendall(ANSWER),
    "/reset-mid-answer": answer_then_reset,
    "/close-before-answer": lambda conn: conn.close(),
    "/reset-before-answer": reset,
    "/slow-first-byte": answer_late,
    "/no-version": lambda conn: conn.sendall(b"200 OK\r\nContent-Length: 2\r\n\r\nok"),
    "/short-code": lambda conn: conn.sendall(b"HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok"),
    "/not-text": lambda conn: conn.sendall(b"\xff\xfe\x00garbage\r\n\r\n"),
}


def faulty_http(conn, server):
    request = read_http_request(conn)
    if request is None:
        server.ends.append("no request")
        return
    server.requests.append(request[0])
    UPSTREAM_FAULTS[request[0]](conn)


# Calls FAULT in a thread and, 0.3 s later, /ok alongside it; prints (what FAULT got, what /ok
# got, when each ended). FAULT is a path, or "abort/FRAMING/ENDING": a POST to /fault whose body
# ("length": 64 KiB of a declared 1 MB; "chunked": half a 64 KiB chunk) is broken off with a
# reset (nothing is read back) or with an orderly close of the sending side.
FAULT_AGENT = """
import os, socket, struct, sys, threading, time
from urllib.parse import urlsplit
base = urlsplit(os.environ["SVC_BASE_URL"])
start = time.monotonic()

def call(path, framing=None, ending=None):
    s = socket.create_connection((base.hostname, base.port), timeout=30)
    head = f"{'POST' if framing else 'GET'} {base.path}{path} HTTP/1.1\\r\\nHost: svc\\r\\n"
    head += f"Authorization: Bearer {os.environ['SVC_TOKEN']}\\r\\n"
    if framing == "length":
        head += "Content-Length: 1000000\\r\\n\\r\\n" + "b" * 65536
    elif framing == "chunked":
        head += "Transfer-Encoding: chunked\\r\\n\\r\\n10000\\r\\n" + "b" * 32768
    else:
        head += "\\r\\n"
    s.sendall(head.encode())
    if ending == "reset":
        time.sleep(0.2)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        return None
    if ending == "close":
        s.shutdown(socket.SHUT_WR)
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except OSError as e:
        return (data, os.strerror(e.errno) if e.errno else type(e).__name__)
    return data

results = {}
def run(name, *args):
    results[name] = (call(*args), round(time.monotonic() - start, 2))

fault = sys.argv[1]
args = ("/fault", *fault.split("/")[1:]) if fault.startswith("abort/") else (fault,)
t = threading.Thread(target=run, args=("fault", *args))
t.start()
time.sleep(0.3)
run("ok", "/ok")
t.join()
print(repr((results["fault"][0], results["ok"][0], results["fault"][1], results["ok"][1])))
"""


@pytest.fixture
def faulty_upstream(scripted):
    return scripted(faulty_http)


@pytest.fixture
def fault_run(quorvin, policy, faulty_upstream):
    def run(fault):
        route = {"upstream": f"http://127.0.0.1:{faulty_upstream.port}", "credential_key": "env://SVC_SECRET",
                 "env_var": "SVC_TOKEN"}
        p = policy(network={"allowed_hosts": ["127.0.0.1"]}, routes={"svc": route})
        r = quorvin("run", "--policy", p, "--", sys.executable, "-c", FAULT_AGENT, fault,
                    env={"SVC_SECRET": "upstream-secret", "QUORVIN_LOG": "debug"}, timeout=60)
        assert r.returncode == 0, r.stderr + r.stdout[-3000:]
        fault_got, ok_got, fault_end, ok_end = eval(r.stdout.splitlines()[-1])  # noqa: S307 - our own repr
        # Whatever happened to the fault, the proxy went on serving.
        assert ok_got == ANSWER
        return r.stderr, fault_got, fault_end, ok_end

    return run


def audited_status(log, path):
    return [int(s) for s in re.findall(rf'brox_proxy::audit: reverse proxy response mode="reverse" service="svc" '
                                       rf'method="\w+" path="{re.escape(path)}" status=(\d+)', log)]


# (path, what the agent gets, the status recorded for it, what the log says about it)
REVERSE_FAULTS = [
    # What arrived is passed on, then the agent's connection ends.
    ("/reset-mid-answer", PARTIAL, 200, "Upstream read error: Connection reset by peer"),
    # Nothing arrived: the agent gets a 502 of the proxy's own.
    ("/close-before-answer", BAD_GATEWAY, 502, "Upstream sent no answer: it closed the connection"),
    ("/reset-before-answer", BAD_GATEWAY, 502, "Upstream sent no answer: Connection reset by peer"),
    # A slow upstream is waited for, and holds up nobody else.
    ("/slow-first-byte", ANSWER, 200, None),
    # A status line that does not parse is relayed as it came, and recorded as 502.
    ("/no-version", b"200 OK\r\nContent-Length: 2\r\n\r\nok", 502, None),
    ("/short-code", b"HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok", 502, None),
    ("/not-text", b"\xff\xfe\x00garbage\r\n\r\n", 502, None),
]


@pytest.mark.parametrize("path, relayed, status, logged", REVERSE_FAULTS, ids=[f[0][1:] for f in REVERSE_FAULTS])
def test_upstream_faults_on_the_reverse_path(fault_run, faulty_upstream, path, relayed, status, logged):
    log, got, fault_end, ok_end = fault_run(path)
    assert got == relayed
    assert sorted(faulty_upstream.requests) == sorted([path, "/ok"])
    assert audited_status(log, path) == [status]
    assert audited_status(log, "/ok") == [200]
    if logged:
        assert logged in log
    if path == "/slow-first-byte":
        assert ok_end < 2 <= fault_end


@pytest.mark.parametrize(
    "framing, ending, got, logged",
    [
        ("length", "reset", None, "I/O error: Connection reset by peer"),
        ("length", "close", b"", "I/O error: early eof"),
        ("chunked", "reset", None, "HTTP parse error: failed to read chunk data: Connection reset by peer"),
        ("chunked", "close", b"", "HTTP parse error: failed to read chunk data: early eof"),
    ],
    ids=["length-reset", "length-close", "chunked-reset", "chunked-close"],
)
def test_client_breaks_off_mid_body(fault_run, faulty_upstream, framing, ending, got, logged):
    log, fault_got, _, _ = fault_run(f"abort/{framing}/{ending}")
    # The body never completed: nothing was forwarded, nothing answered, nothing recorded.
    assert fault_got == got
    assert faulty_upstream.requests == ["/ok"]
    assert faulty_upstream.ends == []
    assert audited_status(log, "/fault") == []
    assert f"Connection handler error: {logged}" in log


# ---------------------------------------------------------------------------------------------
# Clients and upstreams that break off inside a tunnel

PIECE = os.urandom(100 * 1024)


def read_to_end(s):
    """What the peer sent, and how the stream ended: "eof" or the error's name."""
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except OSError as e:
        return data, type(e).__name__
    return data, "eof"


def sink(conn, server):
    server.ends.append(read_to_end(conn))


def send_then_reset(conn, server=None):
    conn.sendall(PIECE)
    time.sleep(0.3)  # the proxy has passed it on before the reset comes
    reset(conn)


@pytest.mark.parametrize(
    "upstream_script, client_resets, client_gets, upstream_gets, logged",
    [
        # The tunnel is torn down at both ends; the upstream got every byte sent before the reset.
        (sink, True, None, [(PIECE, "eof")], "Err(Connection reset by peer (os error 104))"),
        (send_then_reset, False, (PIECE, "eof"), [], "Err(Connection reset by peer (os error 104))"),
        (lambda conn, server: None, False, (b"", "eof"), [], "Ok((0, 0))"),
    ],
    ids=["client-resets", "upstream-resets", "upstream-closes-at-once"],
)
def test_tunnel_broken_off_at_one_end(proxy, scripted, upstream_script, client_resets, client_gets, upstream_gets,
                                      logged):
    upstream, echo_server = scripted(upstream_script), scripted(echo)
    p = proxy()
    assert echoes(p.port, f"127.0.0.1:{echo_server.port}")
    time.sleep(0.2)
    held_before = p.held()

    s = open_tunnel(p.port, f"127.0.0.1:{upstream.port}", timeout=10)
    if client_resets:
        send_then_reset(s)
        got = None
    else:
        with s:
            got = read_to_end(s)
    assert got == client_gets
    wait_until(lambda: len(upstream.ends) == len(upstream_gets), what="the upstream's end")
    assert upstream.ends == upstream_gets
    p.settles(held_before, "the proxy to release the tunnel's descriptors")
    assert echoes(p.port, f"127.0.0.1:{echo_server.port}")
    assert f"CONNECT tunnel closed for 127.0.0.1:{upstream.port}: {logged}" in p.stop()


def test_bytes_left_in_a_cut_off_tunnel_never_reach_the_next(proxy, scripted):
    """The relay keeps its pipes for later tunnels: one cut off while its pipe still holds the
    upstream's bytes must not hand them to whoever comes next."""

    def flood(conn, server):
        with contextlib.suppress(OSError):
            while True:
                conn.sendall(b"F" * 65536)

    flooder, echo_server = scripted(flood), scripted(echo)
    p = proxy()
    for _ in range(10):
        s = open_tunnel(p.port, f"127.0.0.1:{flooder.port}", timeout=10)
        assert s.recv(1) == b"F"
        time.sleep(0.05)  # the client's buffers fill, the relay's pipe holds the rest
        reset(s)
        assert echoes(p.port, f"127.0.0.1:{echo_server.port}", payload=b"mine only" * 1000)


# ---------------------------------------------------------------------------------------------
# The launch gate under a burst, and the audit trail when the run is cut short

PATH_ONLY = {"PATH": "/usr/bin:/bin"}


def audit_records(path):
    lines = path.read_text().splitlines(keepends=True)
    assert all(line.endswith("\n") for line in lines)  # no record cut in half
    return [json.loads(line) for line in lines]


def test_a_burst_of_1000_launches_from_four_processes_is_judged_and_audited(quorvin, policy, probe, tmp_path):
    refused = tmp_path / "refused"  # outside the allowed directories: refused by default
    refused.write_bytes(Path("/usr/bin/true").read_bytes())
    refused.chmod(0o755)
    audit = tmp_path / "audit.jsonl"
    p = policy(default_action="deny", exec_rules=[
        {"id": "allow-probe", "action": "allow", "exe": [probe]},
        {"id": "allow-system", "action": "allow", "exe": ["/usr/bin/*", "/bin/*"]},
    ])
    # Four processes at once, each with 10 threads launching 25 times, alternating between an
    # allowed program (under two names) and a refused one; absolute paths, so no PATH search.
    script = 'for t in /usr/bin/true /usr/bin/true /bin/true /bin/true; do "$0" threads 10 25 "$t" "$1" & done; wait'
    r = quorvin("run", "--policy", p, "--audit", audit, "--", "/bin/sh", "-c", script, probe, refused,
                env=PATH_ONLY, timeout=120)
    assert (r.returncode, without_logs(r.stderr)) == (0, "")
    assert r.stdout.splitlines() == ["refused:EACCES=125 true:ok=125"] * 4

    records = [e for e in audit_records(audit) if e["event"] == "exec"]
    spawners = {e["pid"]: e["argv"][4] for e in records if e["exe"] == probe}
    assert len(spawners) == 4 and sorted(spawners.values()) == ["/bin/true", "/bin/true", "/usr/bin/true", "/usr/bin/true"]
    launches = [e for e in records if e["exe"] != probe]
    assert len(launches) == 1000 and len({e["pid"] for e in launches}) == 1000
    verdicts = {}
    for e in launches:
        key = (spawners[e["ppid"]], e["exe"], e["action"], e["rule_id"])
        verdicts[key] = verdicts.get(key, 0) + 1
    assert verdicts == {
        ("/usr/bin/true", "/usr/bin/true", "allow", "allow-system"): 250,
        ("/usr/bin/true", str(refused), "deny", "default-deny"): 250,
        ("/bin/true", "/bin/true", "allow", "allow-system"): 250,
        ("/bin/true", str(refused), "deny", "default-deny"): 250,
    }


# ROUNDS times: a connection to the proxy, a refused connection to another local port, a launch;
# then the agent kills itself, or says it is done and waits to be killed with its run.
KILLED_AGENT = """
import os, signal, socket, subprocess, sys, time
from urllib.parse import urlsplit
proxy = urlsplit(os.environ["HTTPS_PROXY"]).port
other, rounds, ending, done = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
for i in range(rounds):
    socket.create_connection(("127.0.0.1", proxy), timeout=5).close()
    try:
        socket.create_connection(("127.0.0.1", other), timeout=5)
    except PermissionError:
        pass
    subprocess.run(["/usr/bin/true", f"launch-{i}"], check=True, timeout=20)
if ending == "agent":
    os.kill(os.getpid(), signal.SIGKILL)
with open(done + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(done + ".tmp", done)
time.sleep(30)
"""

ROUNDS = 20


@pytest.mark.parametrize("killed", ["agent", "run"])
def test_the_audit_trail_holds_every_event_up_to_a_kill(quorvin_bin, policy, tmp_path, killed):
    other = socket.create_server(("127.0.0.1", 0))
    other_port = other.getsockname()[1]
    audit, done = tmp_path / "audit.jsonl", tmp_path / "done"
    p = policy(network={"kernel_pin": True})
    env = dict(os.environ, NO_COLOR="1", QUORVIN_PYTHONPATH=str(Path(__file__).resolve().parents[2] / "python"))
    env.pop("QUORVIN_LOG", None)
    run = subprocess.Popen([quorvin_bin, "run", "--policy", str(p), "--audit", str(audit), "--", sys.executable,
                            "-c", KILLED_AGENT, str(other_port), str(ROUNDS), killed, str(done)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        if killed == "run":
            agent = int(wait_until(lambda: done.exists() and done.read_text(), timeout=60, what="the agent"))
            agent_fd = os.pidfd_open(agent)  # the agent, even once it is no longer the run's child
            run.kill()
            with contextlib.suppress(ProcessLookupError):
                signal.pidfd_send_signal(agent_fd, signal.SIGKILL)
            os.close(agent_fd)
        _, stderr = run.communicate(timeout=60)
    finally:
        other.close()
        if run.poll() is None:
            run.kill()
    if killed == "agent":
        assert run.returncode == 128 + signal.SIGKILL and "agent ended by signal 9 (Killed)" in stderr, stderr
    else:
        assert run.returncode == -signal.SIGKILL

    records = audit_records(audit)
    assert [e["event"] for e in records[:2]] == ["policy_loaded", "sandbox_config"]
    proxy_port = records[1]["proxy_port"]
    events = [(e["argv"][1], e["action"]) if e["event"] == "exec" else (e["dst_port"], e["action"])
              for e in records if e["event"] == "exec" or inet_connect(e)]
    expected = []
    for i in range(ROUNDS):
        expected += [(proxy_port, "allow"), (other_port, "deny"), (f"launch-{i}", "allow")]
    assert events == expected
