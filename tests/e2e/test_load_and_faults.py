"""Load and faults: many tunnels at once, upstreams and clients that break off, a burst of
launches, and an agent killed mid-run. Everything stays on loopback and is bounded in time."""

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

from test_proxy import raw_request

HARNESS = Path("tests") / "e2e" / "harness" / "quorvin_proxy_harness"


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


def echo(conn, server):
    while data := conn.recv(262144):
        conn.sendall(data)


class Proxy:
    """The proxy harness, its log read as it is written (a busy proxy logs more than a pipe holds)."""

    def __init__(self, binary, *args):
        env = dict(os.environ, NO_COLOR="1", QUORVIN_LOG="debug")
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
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

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def log(self):
        return "".join(self.lines)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)
        self.reader.join(timeout=5)
        return self.log()


@pytest.fixture
def proxy(quorvin_bin):
    binary = str(Path(quorvin_bin).parents[2] / "tests" / "e2e" / "harness" / "quorvin_proxy_harness")
    started = []

    def start(*args):
        p = Proxy(binary, *args)
        started.append(p)
        return p

    yield start
    for p in started:
        if p.proc.poll() is None:
            p.stop()


def open_tunnel(port, target, timeout=30):
    """A CONNECT tunnel through the proxy on `port`; returns the socket once the 200 has arrived."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        chunk = s.recv(1)
        assert chunk, f"tunnel refused: {head!r}"
        head += chunk
    assert head == b"HTTP/1.1 200 Connection Established\r\n\r\n"
    return s


def read_all(s):
    data = b""
    while chunk := s.recv(262144):
        data += chunk
    return data


def echoes(port, target, payload=b"still serving"):
    with open_tunnel(port, target) as s:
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


def test_256_tunnels_carry_every_byte_and_the_257th_is_refused(proxy):
    upstream = ScriptedServer(echo)
    target = f"127.0.0.1:{upstream.port}"
    p = proxy("--max-connections", str(TUNNELS))
    assert echoes(p.port, target)
    time.sleep(0.3)
    rss_before, fds_before = p.status("VmRSS"), p.descriptors()

    held = threading.Barrier(TUNNELS + 1, timeout=60)
    go = threading.Event()
    results = [None] * TUNNELS

    def tunnel(n):
        try:
            s = open_tunnel(p.port, target)
        except (OSError, AssertionError) as e:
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
        assert extra.recv(100) == b""
    go.set()
    for t in threads:
        t.join(timeout=max(1, 90 - (time.monotonic() - start)))
    assert results == [(TUNNEL_BYTES, True)] * TUNNELS

    # Every slot comes back, and with it every descriptor (two sockets and a pipe pair each).
    wait_until(lambda: p.descriptors() == fds_before, what="the proxy to release its descriptors")
    assert echoes(p.port, target)
    time.sleep(0.3)
    # Each tunnel's coroutine frames and buffers are freed; the allocator may keep some of its
    # arenas, so the bound is generous: less than 32 MiB more than before the burst.
    print("RSS", rss_before, p.status("VmRSS"), p.status("VmHWM"), fds_before, time.monotonic() - start)
    assert p.status("VmRSS") - rss_before < 32 * 1024
    log = p.stop()
    assert f"Connection limit reached ({TUNNELS}/{TUNNELS}), rejecting 127.0.0.1:" in log
    assert log.count('proxy request allowed mode="connect"') == TUNNELS + 2
