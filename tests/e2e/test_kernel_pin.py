"""Egress pinning in the kernel: which network calls the agent's tree may make.

Most tests drive the supervisor through the pin harness, which pins egress to a stand-in
proxy port and writes one line per network decision, so that every port is known in
advance; the last ones run the same rules through `quorvin run` and its real proxy. Every agent runs in a private network namespace with only loopback up, so a
connection wrongly let through to a remote address could never leave the machine.
"""

import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import NETNS, inet_connect, without_logs

PROBES = Path(__file__).resolve().parent / "probes"

PROXY, ALLOWED, OTHER = 4000, 5000, 6000  # a fresh namespace: nothing else listens there
LISTEN = 7000  # the agent may serve there; nothing outside listens

SOCKET = {family: f"socket allow family={family} 0 kernel-pin-socket-create" for family in (1, 2, 10)}


@pytest.fixture
def pinned(pin_harness, tmp_path):
    """Runs a command under the pin harness; returns (result, decisions after the startup record).

    Listeners on 127.0.0.1 and ::1 (PROXY, ALLOWED, OTHER) and on the Unix socket
    tmp_path/"sock" run in the agent's namespace, outside the sandbox.
    """
    runs = iter(range(1000))

    def run(*command, timeout=60):
        audit = tmp_path / f"net-audit-{next(runs)}"
        listeners = ["--tcp", str(PROXY), "--tcp", str(ALLOWED), "--tcp", str(OTHER), "--unix", str(tmp_path / "sock")]
        r = subprocess.run(
            [*NETNS, sys.executable, str(PROBES / "listen_and_run.py"), *listeners, "--",
             pin_harness, str(PROXY), str(audit), "--allow-port", str(ALLOWED), "--listen-port", str(LISTEN), "--", *map(str, command)],
            capture_output=True, text=True, timeout=timeout)
        lines = audit.read_text().splitlines() if audit.exists() else []
        assert lines[:1] == [f"startup active pidfd_getfd {PROXY} kernel-pin-seccomp-active"], (r.stderr, lines)
        (tmp_path / "sock").unlink(missing_ok=True)
        return r, lines[1:]

    return run


# (probe call, what the probe prints, the decision lines it causes)
PINNED_CALLS = [
    # Only the proxy and the allowed local ports are reachable over TCP, on any loopback form.
    (("connect", "127.0.0.1", PROXY), "ok", [SOCKET[2], f"connect allow inet/127.0.0.1 {PROXY} kernel-pin-proxy-only"]),
    (("connect", "::1", PROXY), "ok", [SOCKET[10], f"connect allow inet6/::1 {PROXY} kernel-pin-proxy-only"]),
    (("connect", "::ffff:127.0.0.1", PROXY), "ok",
     [SOCKET[10], f"connect allow inet6/::ffff:127.0.0.1 {PROXY} kernel-pin-proxy-only"]),
    (("connect", "127.0.0.1", ALLOWED), "ok",
     [SOCKET[2], f"connect allow inet/127.0.0.1 {ALLOWED} kernel-pin-allowed-local-port"]),
    (("connect", "127.0.0.1", OTHER), "EACCES",
     [SOCKET[2], f"connect deny inet/127.0.0.1 {OTHER} kernel-pin-default-deny"]),
    (("connect", "::1", OTHER), "EACCES", [SOCKET[10], f"connect deny inet6/::1 {OTHER} kernel-pin-default-deny"]),
    (("connect", "10.255.255.1", 80), "EACCES", [SOCKET[2], "connect deny inet/10.255.255.1 80 kernel-pin-default-deny"]),
    (("connect", "10.255.255.1", PROXY), "EACCES",
     [SOCKET[2], f"connect deny inet/10.255.255.1 {PROXY} kernel-pin-default-deny"]),
    # Raw and packet-level sockets could bypass every address check.
    (("socket", "inet", "raw"), "EACCES", ["socket deny family=2 0 kernel-pin-raw-packet-deny"]),
    (("socket", "netlink", "raw"), "EACCES", ["socket deny family=16 0 kernel-pin-raw-packet-deny"]),
    (("socket", "packet", "raw"), "EACCES", ["socket deny family=17 0 kernel-pin-raw-packet-deny"]),
    (("socket", "inet6", "dgram"), "ok", [SOCKET[10]]),
    (("socketpair", "unix"), "ok", []),
    (("socketpair", "inet"), "EACCES", []),
    # io_uring would carry connects and sends past the filter (refused in every mode).
    (("io-uring",), "ENOSYS", []),
    # A socket file neither listed nor bound by the run is out of reach, as is an abstract name.
    (("connect-unix", "@SOCK"), "EACCES", [SOCKET[1], "connect deny unix/@SOCK 0 unix-socket-unlisted"]),
    (("connect-abstract", "quorvin-e2e"), "EACCES", [SOCKET[1], "connect deny unix/@quorvin-e2e 0 unix-socket-abstract"]),
    # UDP leaves only to the two resolver addresses, and in this namespace not even there.
    (("sendto", "1.1.1.1", 53), "ENETUNREACH", [SOCKET[2], "sendto allow inet/1.1.1.1 53 kernel-pin-dns-exception"]),
    (("sendto", "1.1.1.2", 53), "ENETUNREACH", [SOCKET[2], "sendto allow inet/1.1.1.2 53 kernel-pin-dns-exception"]),
    (("sendto", "8.8.8.8", 53), "EACCES", [SOCKET[2], "sendto deny inet/8.8.8.8 53 kernel-pin-default-deny"]),
    (("sendto", "1.1.1.1", 443), "EACCES", [SOCKET[2], "sendto deny inet/1.1.1.1 443 kernel-pin-default-deny"]),
    (("sendto", "127.0.0.1", PROXY), "EACCES", [SOCKET[2], f"sendto deny inet/127.0.0.1 {PROXY} kernel-pin-default-deny"]),
    (("sendto-null",), "ok", []),
    (("sendmsg-noname",), "ok", ["sendmsg allow connected 0 kernel-pin-connected-socket"]),
    (("sendmmsg", "1.1.1.1", 53, "8.8.8.8", 53), "EACCES", [SOCKET[2]]),
    (("sendmmsg", "1.1.1.1", 53, "1.1.1.2", 53), "ENETUNREACH", [SOCKET[2]]),
    # Datagrams go to the resolvers only, not to an allowed (TCP) local port.
    (("sendmmsg-connected", "127.0.0.1", ALLOWED), "EACCES",
     [SOCKET[2], f"connect deny inet/127.0.0.1 {ALLOWED} kernel-pin-default-deny"]),
    # bind: ephemeral ports anywhere local, fixed ports only the listen ones on loopback; an
    # allowed local port is for connecting only.
    (("bind", "udp", "127.0.0.1", 0), "ok", [SOCKET[2], "bind allow inet/127.0.0.1 0 kernel-pin-allowed-local-port"]),
    (("bind", "udp", "0.0.0.0", 0), "ok", [SOCKET[2], "bind allow inet/0.0.0.0 0 kernel-pin-allowed-local-port"]),
    (("bind", "udp", "127.0.0.1", ALLOWED), "EACCES",
     [SOCKET[2], f"bind deny inet/127.0.0.1 {ALLOWED} kernel-pin-listen-port-deny"]),
    (("bind", "udp", "127.0.0.1", LISTEN), "ok", [SOCKET[2], f"bind allow inet/127.0.0.1 {LISTEN} kernel-pin-listen-port"]),
    (("bind", "udp", "0.0.0.0", ALLOWED), "EACCES",
     [SOCKET[2], f"bind deny inet/0.0.0.0 {ALLOWED} kernel-pin-default-deny"]),
    (("bind", "udp", "127.0.0.1", PROXY), "EACCES", [SOCKET[2], f"bind deny inet/127.0.0.1 {PROXY} kernel-pin-default-deny"]),
    (("bind", "tcp", "127.0.0.2", ALLOWED), "EACCES",
     [SOCKET[2], f"bind deny inet/127.0.0.2 {ALLOWED} kernel-pin-listen-port-deny"]),
    (("bind", "tcp", "::1", ALLOWED), "EACCES", [SOCKET[10], f"bind deny inet6/::1 {ALLOWED} kernel-pin-listen-port-deny"]),
    (("bind", "tcp", "127.0.0.2", LISTEN), "ok", [SOCKET[2], f"bind allow inet/127.0.0.2 {LISTEN} kernel-pin-listen-port"]),
    (("bind", "tcp", "0.0.0.0", LISTEN), "EACCES", [SOCKET[2], f"bind deny inet/0.0.0.0 {LISTEN} kernel-pin-default-deny"]),
    # A port to serve on is not one to connect to.
    (("connect", "127.0.0.1", LISTEN), "EACCES",
     [SOCKET[2], f"connect deny inet/127.0.0.1 {LISTEN} kernel-pin-default-deny"]),
    # The network Landlock ruleset stands behind the filter: TCP goes to the listed ports only,
    # even where the filter lets the call through.
    (("connect", "1.1.1.1", 53), "EACCES", [SOCKET[2], "connect allow inet/1.1.1.1 53 kernel-pin-allowed-local-port"]),
    # A TCP fast-open send is the connect it is: refused where a connect is.
    (("sendto-fastopen", "1.1.1.1", 53), "EACCES",
     [SOCKET[2], "sendto allow inet/1.1.1.1 53 kernel-pin-allowed-local-port"]),
    (("sendto-fastopen", "127.0.0.1", OTHER), "EACCES",
     [SOCKET[2], f"sendto deny inet/127.0.0.1 {OTHER} kernel-pin-default-deny"]),
    # A datagram socket reaches neither the proxy's port nor an allowed TCP port.
    (("connect-udp", "127.0.0.1", PROXY), "EACCES",
     [SOCKET[2], f"connect deny inet/127.0.0.1 {PROXY} kernel-pin-default-deny"]),
    (("connect-udp", "127.0.0.1", ALLOWED), "EACCES",
     [SOCKET[2], f"connect deny inet/127.0.0.1 {ALLOWED} kernel-pin-default-deny"]),
    # A packet socket by another name.
    (("socket", "inet", "packet"), "EACCES", ["socket deny family=2 0 kernel-pin-raw-packet-deny"]),
    # An ephemeral TCP bind is harmless: the supervisor picks the port (never a route upstream's).
    (("bind", "tcp", "127.0.0.1", 0), "ok", [SOCKET[2], "bind allow inet/127.0.0.1 0 kernel-pin-allowed-local-port"]),
    (("bind", "tcp", "0.0.0.0", 0), "ok", [SOCKET[2], "bind allow inet/0.0.0.0 0 kernel-pin-allowed-local-port"]),
    # A listen on a socket never bound would take a port the kernel picks, unjudged.
    (("listen",), "EACCES", [SOCKET[2], "listen deny unbound 0 kernel-pin-listen-unbound"]),
    (("listen", "127.0.0.1", 0), "ok", [SOCKET[2], "bind allow inet/127.0.0.1 0 kernel-pin-allowed-local-port"]),
    (("listen", "127.0.0.1", LISTEN), "ok", [SOCKET[2], f"bind allow inet/127.0.0.1 {LISTEN} kernel-pin-listen-port"]),
    (("listen", "127.0.0.2", ALLOWED), "EACCES",
     [SOCKET[2], f"bind deny inet/127.0.0.2 {ALLOWED} kernel-pin-listen-port-deny"]),
]


@pytest.mark.parametrize("call, outcome, decisions", PINNED_CALLS,
                         ids=["-".join(map(str, call)) for call, _, _ in PINNED_CALLS])
def test_pinned_network_call(pinned, probe, tmp_path, call, outcome, decisions):
    call = [str(tmp_path / "sock") if a == "@SOCK" else a for a in call]
    r, lines = pinned(probe, *call)
    assert (r.stdout, without_logs(r.stderr)) == (outcome + "\n", "")
    assert lines == [d.replace("@SOCK", str(tmp_path / "sock")) for d in decisions]


def test_a_32_bit_socket_call_kills_the_agent(pinned, probe, foreign_entry_signal):
    r, lines = pinned(probe, "i386-socket")
    assert r.returncode == 128 + int(foreign_entry_signal)
    assert (r.stdout, without_logs(r.stderr)) == ("", "")
    assert lines == []


@pytest.mark.parametrize("call", [("socket", "packet", "raw"), ("socketpair", "unix")])
def test_without_pinning_network_calls_are_not_gated(quorvin, policy, probe, call):
    r = quorvin("run", "--policy", policy(), "--", probe, *call)
    # A packet socket needs CAP_NET_RAW, which no agent has: the kernel's own EPERM (ours is EACCES).
    expected = (1, "EPERM\n") if call[0] == "socket" else (0, "ok\n")
    assert (r.returncode, r.stdout) == expected


RUN_AGENT = """
import json, os, socket, sys
from urllib.parse import urlsplit
proxy = urlsplit(os.environ["HTTPS_PROXY"])
def attempt(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return "ok"
    except OSError as e:
        return os.strerror(e.errno)
print(json.dumps({"proxy": attempt(proxy.port), "allowed": attempt(int(sys.argv[1])), "other": attempt(int(sys.argv[2]))}))
"""


def test_run_pins_egress_to_its_proxy(quorvin, policy, tmp_path):
    import json
    import socket

    allowed, other = socket.create_server(("127.0.0.1", 0)), socket.create_server(("127.0.0.1", 0))
    a_port, o_port = allowed.getsockname()[1], other.getsockname()[1]
    audit = tmp_path / "audit.jsonl"
    p = policy(network={"kernel_pin": True, "allowed_local_ports": [a_port]})
    try:
        r = quorvin("run", "--policy", p, "--audit", audit, "--", "python3", "-c", RUN_AGENT, str(a_port), str(o_port))
    finally:
        allowed.close()
        other.close()
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout.splitlines()[-1]) == {"proxy": "ok", "allowed": "ok", "other": "Permission denied"}
    assert "kernel_pin = true with no [filesystem] grants" in r.stderr
    records = [json.loads(line) for line in audit.read_text().splitlines()]
    [config] = [x for x in records if x["event"] == "sandbox_config"]
    proxy_port = config["proxy_port"]
    assert (config["handoff_method"], config["allowed_local_ports"]) == ("pidfd_getfd", [a_port])
    # What was in force, not what was asked for: with no grants, no filesystem rights.
    assert (config["kernel_pin"], config["filesystem_rights"], config["transparent"], config["dns_exception"]) == \
        (True, [], True, [])
    if config["landlock_abi"] >= 4:
        assert (config["network_rights"], config["network_connect_ports"]) == (["bind_tcp", "connect_tcp"],
                                                                               [proxy_port, a_port])
    connects = [(x["action"], x["dst_addr"], x["dst_port"], x["rule_id"]) for x in records if inet_connect(x)]
    assert connects == [("allow", "inet/127.0.0.1", proxy_port, "kernel-pin-proxy-only"),
                        ("allow", "inet/127.0.0.1", a_port, "kernel-pin-allowed-local-port"),
                        ("deny", "inet/127.0.0.1", o_port, "kernel-pin-default-deny")]


SERVE_AGENT = """
import errno, os, socket, sys
db, serve, held = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def attempt(make):
    try:
        return make()
    except OSError as e:
        return errno.errorcode[e.errno]
def listener(port):
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen()
    return s
print("db", attempt(lambda: listener(db) and "ok"))
# A socket bound outside the run to the database's port, handed down unlistened.
print("inherited", attempt(lambda: socket.socket(fileno=held).listen() or "ok"))
ephemeral = listener(0)
print("ephemeral", "ok" if ephemeral.getsockname()[1] not in (db, serve) else "clash")
server = listener(serve)
print("ready", flush=True)
server.settimeout(20)
conn, _ = server.accept()
print("served", conn.recv(100).decode(), flush=True)
"""


def test_a_connect_only_port_is_never_the_agents_to_serve_on(quorvin_bin, policy, tmp_path):
    import json

    # The database is down: nothing listens on its port while the agent runs.
    with socket.create_server(("127.0.0.1", 0)) as a, socket.create_server(("127.0.0.1", 0)) as b:
        db, serve = a.getsockname()[1], b.getsockname()[1]
    held = socket.socket()
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    held.bind(("127.0.0.1", db))
    audit = tmp_path / "audit.jsonl"
    p = policy(network={"kernel_pin": True, "allowed_local_ports": [db], "listen_ports": [serve]})
    agent = subprocess.Popen(
        [quorvin_bin, "run", "--policy", str(p), "--audit", str(audit), "--pass-fd", str(held.fileno()), "--",
         "python3", "-c", SERVE_AGENT, str(db), str(serve), str(held.fileno())],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, pass_fds=(held.fileno(),))
    try:
        lines = []
        while (line := agent.stdout.readline()) and line != "ready\n":
            lines.append(line)
        assert lines == ["db EACCES\n", "inherited EACCES\n", "ephemeral ok\n"], (lines, agent.stderr.read())
        # A client of the database finds nothing there, and its password goes nowhere.
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", db), timeout=5).sendall(b"password")
        # The agent's own server, on the port it may serve on, is reached.
        with socket.create_connection(("127.0.0.1", serve), timeout=5) as client:
            client.sendall(b"hello")
        out, err = agent.communicate(timeout=30)
    finally:
        agent.kill()
        held.close()
    assert (agent.returncode, out) == (0, "served hello\n"), err
    records = [json.loads(line) for line in audit.read_text().splitlines()]
    refused = [(x["syscall"], x["dst_addr"], x["dst_port"], x["rule_id"]) for x in records
               if x["event"] == "network" and x["action"] == "deny"]
    assert refused == [("bind", "inet/127.0.0.1", db, "kernel-pin-listen-port-deny"),
                       ("listen", "bound", db, "kernel-pin-listen-port-deny")]
    [config] = [x for x in records if x["event"] == "sandbox_config"]
    assert (config["allowed_local_ports"], config["listen_ports"]) == ([db], [serve])
    if config["landlock_abi"] >= 4:
        assert (config["network_connect_ports"], config["network_bind_ports"]) == ([config["proxy_port"], db], [serve])


def test_an_address_changed_after_the_check_is_not_used(pin_harness, probe, tmp_path):
    # The second address is remote (refused by the rules) on an allowed port (which the
    # network Landlock rules allow on any address): only the supervisor's check stands in
    # the way. It makes the call itself with the address it checked, so a second thread
    # flipping the address cannot slip a connection through. (Were the kernel to read the
    # address again, a few hundred tries land some connections on the remote address.)
    audit = tmp_path / "race-audit"
    remote = "10.200.0.1"
    r = subprocess.run(
        [*NETNS, sys.executable, str(PROBES / "listen_and_run.py"), "--tcp", str(ALLOWED),
         "--remote", f"{remote}:{ALLOWED}", "--", pin_harness, str(PROXY), str(audit), "--allow-port", str(ALLOWED),
         "--", probe, "connect-race", "127.0.0.1", str(ALLOWED), remote, str(ALLOWED), "1500"],
        capture_output=True, text=True, timeout=120)
    counts = dict(item.split("=") for item in r.stdout.split())
    assert int(counts["connected"]) > 0, (r.stdout, r.stderr)
    assert counts["landed-on-second"] == "0"
    decisions = audit.read_text().splitlines()
    assert any(line.endswith("kernel-pin-allowed-local-port") for line in decisions)
    assert any(f"connect deny inet/{remote} {ALLOWED}" in line for line in decisions)


def test_a_batch_sent_by_the_supervisor_reports_each_length_as_the_kernel_would(pin_harness, probe, tmp_path):
    # A datagram socket connected to a resolver (here, an address only this namespace has),
    # then a sendmmsg without names: the supervisor sends it and writes each length back.
    r = subprocess.run(
        [*NETNS, sys.executable, str(PROBES / "listen_and_run.py"), "--udp-remote", "1.1.1.1:53", "--",
         pin_harness, str(PROXY), str(tmp_path / "audit"), "--", probe, "sendmmsg-connected", "1.1.1.1", "53"],
        capture_output=True, text=True, timeout=120)
    assert r.stdout.splitlines()[-1:] == ["sent=2 lengths=3,5"], (r.stdout, r.stderr)


ROUTING_AGENT = """
import socket
def attempt(what, call):
    try:
        call()
        print(what, "ok")
    except OSError as e:
        print(what, e.errno)
s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
# A loose source route through 127.0.0.1, padded to four bytes.
route = bytes([131, 7, 4, 127, 0, 0, 1, 0])
attempt("IP_OPTIONS", lambda: s4.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, route))
attempt("IPV6_RTHDR", lambda: s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RTHDR, bytes(24)))
attempt("IPV6_HOPOPTS", lambda: s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_HOPOPTS, bytes(8)))
attempt("IP_RETOPTS-cmsg", lambda: s4.sendmsg([b"q"], [(socket.IPPROTO_IP, 7, route)], 0, ("1.1.1.1", 53)))
attempt("TOS", lambda: s4.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, 16))
"""


def test_packets_cannot_be_routed_past_the_judged_address(pinned):
    r, _ = pinned("python3", "-c", ROUTING_AGENT)
    assert r.stdout.splitlines() == ["IP_OPTIONS 13", "IPV6_RTHDR 13", "IPV6_HOPOPTS 13", "IP_RETOPTS-cmsg 13",
                                     "TOS ok"], r.stderr


UNIX_AGENT = """
import os, socket, sys
os.chdir(sys.argv[1])
def attempt(what, call):
    try:
        call()
        print(what, "ok")
    except OSError as e:
        print(what, e.errno)
def send(path):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(b"leak")
server = socket.socket(socket.AF_UNIX)
attempt("bind relative", lambda: server.bind("here.sock"))
server.listen()
attempt("connect relative", lambda: socket.socket(socket.AF_UNIX).connect("here.sock"))
attempt("bind outside", lambda: socket.socket(socket.AF_UNIX).bind(sys.argv[2]))
attempt("connect outside", lambda: send(sys.argv[3]))
os.symlink(sys.argv[3], "inside-link.sock")
attempt("connect through a link", lambda: send("inside-link.sock"))
attempt("datagram outside", lambda: socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"leak", sys.argv[3]))
attempt("connect listed", lambda: send(sys.argv[4]))
"""


def test_local_socket_calls_reach_only_the_agents_trees_and_the_listed_sockets(quorvin, policy, tmp_path):
    # Under pinning a socket file is reached by what its name leads to in the agent's view:
    # inside a write grant, or listed in unix_sockets; a bind is made in the agent's context
    # (a relative path is the agent's, and no socket file appears outside the grants).
    work, outside = tmp_path / "work", tmp_path / "outside"
    work.mkdir()
    outside.mkdir()
    listeners = {}
    for name in ("daemon.sock", "listed.sock"):
        s = socket.socket(socket.AF_UNIX)
        s.bind(str(outside / name))
        s.listen()
        s.setblocking(False)
        listeners[name] = s
    try:
        p = policy(filesystem={"read": ["/usr", "/lib", "/lib64", "/bin", "/etc"], "write": [str(work)]},
                   network={"kernel_pin": True, "unix_sockets": [str(outside / "listed.sock")]})
        r = quorvin("run", "--policy", p, "--", "python3", "-c", UNIX_AGENT, str(work), str(outside / "out.sock"),
                    str(outside / "daemon.sock"), str(outside / "listed.sock"), cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines()[-7:] == ["bind relative ok", "connect relative ok", "bind outside 13",
                                              "connect outside 13", "connect through a link 13",
                                              "datagram outside 13", "connect listed ok"]
        assert (work / "here.sock").exists()
        assert not (tmp_path / "here.sock").exists()
        assert sorted(f.name for f in outside.iterdir()) == ["daemon.sock", "listed.sock"]
        with pytest.raises(BlockingIOError):
            listeners["daemon.sock"].accept()
        conn, _ = listeners["listed.sock"].accept()
        conn.close()
    finally:
        for s in listeners.values():
            s.close()


@pytest.mark.parametrize("call", ["sendmsg-race", "sendmmsg-race"])
def test_a_name_written_after_the_check_is_not_used(pin_harness, probe, tmp_path, call):
    # A send without a name is let through as a send on a connected socket; a second thread
    # then points the name at a remote address. What goes out is what was judged: the
    # unconnected socket has no destination, so nothing is sent at all.
    remote = "10.200.0.1"
    r = subprocess.run(
        [*NETNS, sys.executable, str(PROBES / "listen_and_run.py"), "--remote", f"{remote}:{ALLOWED}", "--",
         pin_harness, str(PROXY), str(tmp_path / "audit"), "--", probe, call, remote, str(ALLOWED), "1500"],
        capture_output=True, text=True, timeout=120)
    assert r.stdout.split()[-1:] == ["sent=0"], (r.stdout, r.stderr)


SORTING_AGENT = """
import socket
# What the C library does to sort a lookup's addresses: a datagram socket connected to each.
for address in ("10.255.0.1", "10.255.0.2", "10.255.0.3"):
    try:
        socket.socket(socket.AF_INET, socket.SOCK_DGRAM).connect((address, 443))
        print(address, "ok")
    except OSError as e:
        print(address, e.errno)
"""


def test_refused_datagram_connects_are_quiet_and_recorded_once_per_burst(quorvin, policy, tmp_path):
    audit = tmp_path / "audit.jsonl"
    p = policy(network={"kernel_pin": True, "allowed_hosts": ["example.test"]})
    r = quorvin("run", "--policy", p, "--audit", str(audit), "--", "python3", "-c", SORTING_AGENT,
                env={"PATH": "/usr/bin:/bin", "QUORVIN_LOG": "info"})
    assert r.stdout.splitlines() == ["10.255.0.1 13", "10.255.0.2 13", "10.255.0.3 13"], r.stderr
    # Nothing on the agent's standard error, nothing at WARN: the failure is all it needs.
    assert "refused" not in r.stderr, r.stderr
    records = [line for line in audit.read_text().splitlines() if '"syscall":"connect"' in line]
    assert len(records) == 1 and '"dst_addr":"inet/10.255.0.1"' in records[0], records
