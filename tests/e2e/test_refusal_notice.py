"""What a refused process is told: an agent harness sees only what its processes print, so a
refused launch or connection is said on the standard error of the process that tried it,
whatever that is, without ever holding up the sandbox or touching the process's descriptor."""

import os
import stat

import pytest

from conftest import SYSTEM

CURL_REFUSED = "quorvin: refused to run /usr/bin/curl: downloads are not allowed here (rule deny-curl)\n"

# Runs a shell that tries curl with its standard error on the kind of file asked for, and
# prints what came out of it, and the descriptor's flags before and after.
AGENT = r"""
import fcntl, os, socket, subprocess, sys, tempfile
kind = sys.argv[1]
shell = "grep ^flags /proc/$$/fdinfo/2; curl -s http://example.test/; grep ^flags /proc/$$/fdinfo/2"
flags = ["", ""]
def run(stderr):
    global flags
    flags = subprocess.run(["sh", "-c", shell], stderr=stderr, stdout=subprocess.PIPE, text=True).stdout.split("\n")
if kind == "pipe":
    r, w = os.pipe()
    run(w)
    os.close(w)
    err = os.read(r, 65536)
elif kind == "file":
    with tempfile.TemporaryFile() as f:
        f.write(b"before\n")
        f.flush()
        run(f)
        f.seek(0)
        err = f.read()
elif kind == "socket":
    a, b = socket.socketpair()
    run(a)
    a.close()
    err = b""
    while chunk := b.recv(65536):
        err += chunk
elif kind == "full-pipe":
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    # The shell's own message would block on the full pipe: only the refusal is looked for.
    subprocess.run(["sh", "-c", "curl -s http://example.test/ 2>/dev/null; exec 2>&-"], stderr=w)
    err = b""
print("same flags" if flags[0] == flags[1] else f"flags changed: {flags}")
sys.stdout.write(err.decode(errors="replace"))
"""


@pytest.mark.parametrize("kind", ["pipe", "file", "socket"])
@pytest.mark.parametrize("quiet", [False, True])
def test_a_refused_launch_is_told_to_the_process_that_tried_it(quorvin, policy, kind, quiet):
    p = policy(exec_rules=[{"id": "deny-curl", "action": "deny", "exe": ["curl"],
                            "reason": "downloads are not allowed here"}])
    args = ("--quiet-refusals",) if quiet else ()
    r = quorvin("run", "--policy", p, *args, "--", "python3", "-c", AGENT, kind)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines(keepends=True)
    assert lines[0] == "same flags\n"
    told = [line for line in lines if line.startswith("quorvin:")]
    # Once, though the shell tries each directory of its search path; before its own message.
    assert told == ([] if quiet else [CURL_REFUSED])
    assert lines[-1].endswith("curl: Permission denied\n")
    if kind == "file":
        assert lines[1] == "before\n"
    # Never on quorvin's own standard error in its stead.
    assert "quorvin: refused" not in r.stderr


def test_a_full_pipe_never_holds_the_sandbox_up(quorvin, policy):
    p = policy(exec_rules=[{"id": "deny-curl", "action": "deny", "exe": ["curl"], "reason": "no"}])
    r = quorvin("run", "--policy", p, "--", "python3", "-c", AGENT.replace("flags[0] == flags[1]", "True"),
                "full-pipe", timeout=30)
    assert (r.returncode, r.stdout) == (0, "same flags\n"), r.stderr


CONNECT = r"""
import socket, subprocess, sys
r = subprocess.run([sys.executable, "-c", f"import socket; socket.create_connection(('127.0.0.1', {sys.argv[1]}))"],
                   stderr=subprocess.PIPE, text=True)
print(r.stderr.splitlines()[0])
"""


def test_a_refused_connection_is_told_to_the_process_that_tried_it(quorvin, policy):
    import socket

    other = socket.create_server(("127.0.0.1", 0))
    port = other.getsockname()[1]
    try:
        r = quorvin("run", "--policy", policy(network={"kernel_pin": True}), "--", "python3", "-c", CONNECT, str(port))
    finally:
        other.close()
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"quorvin: refused to connect to 127.0.0.1 port {port}: the sandbox lets connections reach "
                        "only its proxy and the allowed local ports (rule kernel-pin-default-deny)\n")


# Makes descriptor 2 the file argv[2] opened as argv[1] says, then starts a refused program:
# the line may reach only a descriptor the process itself could write with.
BORROWED_STDERR = r"""
import os, sys
how, target = sys.argv[1], sys.argv[2]
flags = {"path-only": os.O_PATH, "read-only": os.O_RDONLY | os.O_NONBLOCK, "write": os.O_WRONLY | os.O_APPEND | os.O_NONBLOCK}[how]
os.dup2(os.open(target, flags), 2)
try:
    os.execv("/usr/bin/curl", ["curl", "--version"])
except OSError as e:
    print("exec", e.errno)
"""


@pytest.mark.parametrize("how, kind, where, told", [
    # O_PATH is never checked by Landlock: a FIFO outside every grant, or inside one.
    ("path-only", "fifo", "outside", False),
    ("path-only", "fifo", "write", False),
    ("path-only", "file", "outside", False),
    # Opened for reading only, where the agent may only read.
    ("read-only", "fifo", "read", False),
    ("read-only", "file", "read", False),
    # What the process may write to itself is told.
    ("write", "fifo", "write", True),
    ("write", "file", "write", True),
])
def test_the_notice_goes_only_where_the_process_could_write(quorvin, policy, tmp_path, how, kind, where, told):
    dirs = {name: tmp_path / name for name in ("outside", "read", "write")}
    for d in dirs.values():
        d.mkdir()
    target = dirs[where] / "err"
    if kind == "fifo":
        os.mkfifo(target)
        # An outside reader, there before the run and after it, records what the FIFO carries.
        reader = os.open(target, os.O_RDONLY | os.O_NONBLOCK)
    else:
        target.write_text("before\n")
    p = policy(exec_rules=[{"id": "deny-curl", "action": "deny", "exe": ["curl"], "reason": "no"}],
               filesystem={"read": [*SYSTEM, str(dirs["read"])], "allow": [str(dirs["write"])]})
    r = quorvin("run", "--policy", p, "--", "python3", "-c", BORROWED_STDERR, how, target)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "exec 13\n", r.stderr
    if kind == "fifo":
        try:
            got = os.read(reader, 65536).decode()
        except BlockingIOError:
            got = ""
        os.close(reader)
        assert stat.S_ISFIFO(os.lstat(target).st_mode)
    else:
        got = target.read_text().removeprefix("before\n")
    assert got == ("quorvin: refused to run /usr/bin/curl: no (rule deny-curl)\n" if told else ""), got
