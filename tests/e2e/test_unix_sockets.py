"""Unix sockets by name, with and without the kernel pin: the agent reaches a socket file only
when the policy lists it or a process of its own run bound it, and what other programs listen
on (a terminal multiplexer in /tmp, an SSH agent, a bus) records nothing."""

import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import SYSTEM

AGENTS = Path(__file__).resolve().parent / "agents"
PATH = {"PATH": "/usr/bin:/bin"}


def outside_listeners(paths):
    """Sockets another program binds: (stream, datagram, listed stream, elsewhere stream)."""
    made = []
    for path, kind in paths:
        s = socket.socket(socket.AF_UNIX, kind)
        s.bind(str(path))
        if kind == socket.SOCK_STREAM:
            s.listen()
        s.setblocking(False)
        made.append(s)
    return made


def received(listener):
    """What reached an outside socket: a connection, or a datagram."""
    try:
        if listener.type == socket.SOCK_STREAM:
            listener.accept()[0].close()
            return "a connection"
        return listener.recv(64)
    except BlockingIOError:
        return None


@pytest.mark.parametrize("pinned", [False, True], ids=["unpinned", "pinned"])
def test_the_agent_reaches_only_listed_sockets_and_its_own(quorvin, policy, tmp_path, pinned):
    work, home = tmp_path / "work", tmp_path / "home"
    work.mkdir()
    home.mkdir()
    stream, dgram, listed, elsewhere = (work / "outside.sock", work / "outside.dgram", work / "listed.sock",
                                        home / "daemon.sock")
    listeners = outside_listeners([(stream, socket.SOCK_STREAM), (dgram, socket.SOCK_DGRAM),
                                   (listed, socket.SOCK_STREAM), (elsewhere, socket.SOCK_STREAM)])
    audit = tmp_path / "audit.jsonl"
    try:
        p = policy(filesystem={"read": SYSTEM + [str(AGENTS), str(work)], "write": [str(work)]},
                   network={"kernel_pin": pinned, "unix_sockets": [str(listed)]})
        r = quorvin("run", "--policy", p, "--audit", str(audit), "--", "python3", str(AGENTS / "unix_sockets.py"),
                    str(work), str(stream), str(dgram), str(listed), str(elsewhere), env=PATH, timeout=120)
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines() == [
            "connect outside EACCES", "sendto outside EACCES", "sendmsg outside EACCES", "sendmmsg outside EACCES",
            "connect elsewhere EACCES", "connect through a link EACCES", "connect listed ok", "connect own ok",
            "sendto own ok", "sendmmsg own ok", "pass a descriptor ok", "passed file reads passed",
            "raced sendmsg went out False", "swapped connect reached 0"], r.stderr
        outside, outside_dgram, listed_listener, elsewhere_listener = listeners
        assert [received(outside), received(outside_dgram), received(elsewhere_listener)] == [None, None, None]
        assert received(listed_listener) == "a connection"
        # Each refusal is in the trail, and said on the agent's standard error.
        trail = audit.read_text()
        for refused in (stream, dgram, elsewhere):
            assert f'"dst_addr":"unix/{refused}","dst_port":0,"rule_id":"unix-socket-unlisted"' in trail, trail
        assert f"quorvin: refused to connect to {stream}: " in r.stderr
    finally:
        for s in listeners:
            s.close()


WAITING_AGENT = r"""
import os, socket, struct, subprocess, sys, threading, time
work = sys.argv[1]
# A listener of the run's own whose backlog is full: a blocking connect to it waits.
full = socket.socket(socket.AF_UNIX)
full.bind(os.path.join(work, "full.sock"))
full.listen(0)
fillers = []
for _ in range(3):
    s = socket.socket(socket.AF_UNIX)
    s.setblocking(False)
    try:
        s.connect(os.path.join(work, "full.sock"))
    except BlockingIOError:
        pass
    fillers.append(s)
waiter = socket.socket(socket.AF_UNIX)
waiter.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", 3, 0))
outcome = []
def wait():
    started = time.monotonic()
    try:
        waiter.connect(os.path.join(work, "full.sock"))
        outcome.append("connected")
    except OSError as e:
        outcome.append(f"{e.errno} after {time.monotonic() - started:.0f}s")
t = threading.Thread(target=wait)
t.start()
time.sleep(0.3)
# Meanwhile the rest of the run goes on: a launch and a connect elsewhere are answered.
started = time.monotonic()
subprocess.run(["true"], check=True)
other = socket.socket(socket.AF_UNIX)
server = socket.socket(socket.AF_UNIX)
server.bind(os.path.join(work, "free.sock"))
server.listen()
other.connect(os.path.join(work, "free.sock"))
print("others answered while it waits", time.monotonic() - started < 2, flush=True)
t.join()
print("the waiting connect", outcome[0], flush=True)
"""


def test_a_connect_that_waits_holds_up_nothing_else(quorvin, policy, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    p = policy(filesystem={"read": SYSTEM, "write": [str(work)]})
    r = quorvin("run", "--policy", p, "--", "python3", "-c", WAITING_AGENT, str(work), env=PATH, timeout=60)
    assert r.stdout.splitlines() == ["others answered while it waits True", "the waiting connect 11 after 3s"], r.stderr
