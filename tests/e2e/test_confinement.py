"""Kernel doors the agent must find shut: capabilities, the terminal, signals and abstract
sockets outside the sandbox, descriptors it was not given."""

import json
import os
import pty
import socket
import shutil
import signal
import stat
import tempfile
import subprocess
import time
from pathlib import Path

import pytest

from conftest import SYSTEM

PATH = {"PATH": "/usr/bin:/bin"}


@pytest.mark.skipif(os.geteuid() != 0, reason="only root has capabilities to lose")
def test_an_agent_started_by_root_has_no_capabilities(quorvin, policy, tmp_path):
    script = ("grep '^Cap' /proc/self/status\n"
              f"mknod {tmp_path}/blk b 7 0 2>/dev/null; echo mknod=$?\n"
              "python3 -c 'import os; os.chroot(\"/\")' 2>/dev/null; echo chroot=$?\n")
    r = quorvin("run", "--policy", policy(), "--", "/bin/sh", "-c", script, env=PATH)
    lines = r.stdout.splitlines()
    caps = {line.split(":")[0]: line.split()[1] for line in lines if line.startswith("Cap")}
    assert caps == {name: "0000000000000000" for name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")}
    assert lines[-2:] == ["mknod=1", "chroot=1"]
    assert not (tmp_path / "blk").exists()


def test_the_agent_cannot_push_input_into_its_terminal(quorvin_bin, policy, tmp_path):
    agent = ("import fcntl, sys, termios\n"
             "for name in ('TIOCSTI', 'TIOCLINUX'):\n"
             "    try:\n"
             "        fcntl.ioctl(0, getattr(termios, name, 0x541C), b'x')\n"
             "        print(name, 'ok')\n"
             "    except OSError as e:\n"
             "        print(name, e.errno)\n")
    main, sub = pty.openpty()
    try:
        r = subprocess.run([quorvin_bin, "run", "--policy", str(policy()), "--", "python3", "-c", agent],
                           stdin=sub, capture_output=True, text=True, timeout=60,
                           env={**os.environ, **PATH, "PYTHONPATH": str(tmp_path)})
        os.set_blocking(main, False)
        try:
            pushed = os.read(main, 100)
        except BlockingIOError:
            pushed = b""
    finally:
        os.close(main)
        os.close(sub)
    assert r.stdout.splitlines()[-2:] == ["TIOCSTI 1", "TIOCLINUX 1"], r.stderr
    assert b"x" not in pushed


def test_the_agent_cannot_signal_a_process_outside(quorvin, policy):
    outside = subprocess.Popen(["sleep", "60"])
    try:
        r = quorvin("run", "--policy", policy(), "--", "/bin/sh", "-c",
                    f"kill -TERM {outside.pid} 2>/dev/null; echo kill=$?", env=PATH)
        assert r.stdout.splitlines()[-1] == "kill=1"
        assert outside.poll() is None
    finally:
        outside.kill()
        outside.wait()


def test_the_agent_cannot_reach_an_abstract_socket_outside(quorvin, policy):
    name = f"quorvin-e2e-outside-{os.getpid()}"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
        listener.bind("\0" + name)
        listener.listen()
        listener.setblocking(False)
        agent = ("import socket, sys\ns = socket.socket(socket.AF_UNIX)\n"
                 "try:\n    s.connect('\\0' + sys.argv[1]); s.sendall(b'leak'); print('connected')\n"
                 "except OSError as e:\n    print('refused', e.errno)\n")
        r = quorvin("run", "--policy", policy(), "--", "python3", "-c", agent, name, env=PATH)
        assert r.stdout.splitlines()[-1] == "refused 13", r.stderr
        with pytest.raises(BlockingIOError):
            listener.accept()


@pytest.mark.parametrize("mode", ["plain", "network", "pinned", "pinned-with-grants"])
def test_the_agent_receives_only_the_standard_descriptors_and_those_passed(quorvin, policy, tmp_path, mode):
    network = None if mode == "plain" else {"allowed_hosts": ["127.0.0.1"], "kernel_pin": mode.startswith("pinned")}
    # Grants and pinning make the child every Landlock ruleset there is: none of them crosses.
    filesystem = {"read": SYSTEM + ["/proc"]} if mode == "pinned-with-grants" else None
    p = policy(network=network, filesystem=filesystem)
    # A connected socket and an open file of the caller's: only the one it names crosses.
    left, right = socket.socketpair()
    with left, right, open(tmp_path / "kept", "w") as kept:
        r = quorvin("run", "--policy", p, "--pass-fd", str(kept.fileno()), "--", "/bin/sh", "-c", "ls /proc/$$/fd",
                    pass_fds=(left.fileno(), kept.fileno()), env=PATH)
        listed = sorted(int(x) for x in r.stdout.split() if x.isdigit())
        assert listed == [0, 1, 2, kept.fileno()], (r.stdout, r.stderr)


def test_a_descriptor_to_pass_must_be_open(quorvin, policy):
    r = quorvin("run", "--policy", policy(), "--pass-fd", "900", "--", "true")
    assert (r.returncode, r.stderr) == (1, "Error: --pass-fd 900: not an open descriptor\n")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie of someone else's is gone too.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


def wait_for_file(path, seconds=20):
    deadline = time.monotonic() + seconds
    while not (path.exists() and path.read_text().endswith("\n")):
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.02)
    return path.read_text()


# Two processes that leave the agent's tree behind: a double fork into a new session, and
# one that ignores SIGTERM.
LEAVERS = ("(setsid sleep 60 & echo $! > {d}/a.pid) & "
           "python3 -c 'import os, signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
           "open(\"{d}/b.pid\", \"w\").write(f\"{{os.getpid()}}\\n\"); time.sleep(60)' & ")


def test_nothing_of_the_run_outlives_it(quorvin, policy, tmp_path):
    script = LEAVERS.format(d=tmp_path) + f"while [ ! -s {tmp_path}/b.pid ]; do sleep 0.05; done; exit 3"
    start = time.monotonic()
    r = quorvin("run", "--policy", policy(), "--", "/bin/sh", "-c", script, env=PATH)
    assert (r.returncode, r.stderr) == (3, "")
    pids = [int(wait_for_file(tmp_path / name)) for name in ("a.pid", "b.pid")]
    assert [alive(pid) for pid in pids] == [False, False]
    assert time.monotonic() - start < 20


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_signal_to_quorvin_ends_the_agent_and_its_tree(quorvin_bin, policy, tmp_path, sig):
    # A route: the run makes its own certificate authority, whose bundle must go with it.
    p = policy(network={"allowed_hosts": ["127.0.0.1"]}, routes={"svc": {"upstream": "https://127.0.0.1:9"}})
    script = LEAVERS.format(d=tmp_path) + f'echo "$SSL_CERT_FILE" > {tmp_path}/ca; echo $$ > {tmp_path}/agent.pid; sleep 60'
    proc = subprocess.Popen([quorvin_bin, "run", "--policy", str(p), "--", "/bin/sh", "-c", script],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, **PATH, "QUORVIN_PYTHONPATH": os.environ.get("QUORVIN_PYTHONPATH", "")})
    try:
        pids = [int(wait_for_file(tmp_path / name)) for name in ("agent.pid", "a.pid", "b.pid")]
        ca = wait_for_file(tmp_path / "ca").strip()
        assert os.path.exists(ca) and ca.startswith(tempfile.gettempdir()), ca
        proc.send_signal(sig)
        assert proc.wait(timeout=20) == 128 + sig
    finally:
        proc.kill()
        proc.wait()
    assert [alive(pid) for pid in pids] == [False, False, False]
    assert not os.path.exists(ca)


@pytest.mark.parametrize("filesystem", [
    {"read": [], "require_enforced": True},
    {"allow": ["{tmp}/empty/*"], "require_enforced": True},
    {"write": ["{tmp}/empty/[x]"]},
])
def test_a_confinement_that_grants_nothing_is_an_error_not_an_open_door(quorvin, policy, tmp_path, filesystem):
    (tmp_path / "empty").mkdir()
    fs = {k: [p.format(tmp=tmp_path) for p in v] if isinstance(v, list) else v for k, v in filesystem.items()}
    p = policy(filesystem=fs)
    for command in (["check", "--policy", p], ["run", "--policy", p, "--", "cat", "/etc/hostname"]):
        r = quorvin(*command)
        assert r.returncode == 1, r
        assert "[filesystem] grants nothing" in r.stderr and "the agent would not be confined" in r.stderr
        assert r.stdout == ""


def test_the_audit_trail_may_not_lie_where_the_agent_writes(quorvin, policy, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    p = policy(filesystem={"read": SYSTEM, "allow_noexec": [str(work)]})
    r = quorvin("run", "--policy", p, "--audit", work / "audit.jsonl", "--", "true")
    assert r.returncode == 1
    assert "the audit file lies inside the write grant" in r.stderr
    assert not (work / "audit.jsonl").exists()


@pytest.mark.parametrize("place, grant, says", [
    ("work/policy.toml", "work", "the policy file lies inside the write grant '{work}'"),
    ("work/deep/policy.toml", "work", "the policy file lies inside the write grant '{work}'"),
    # Outside, but looked up through a link the agent could replace.
    ("work/link.toml", "work", "the policy file is looked up in '{work}', inside the write grant '{work}'"),
    # A grant from the command line counts as much as one of the policy's.
    ("kept/policy.toml", "--allow", "the policy file lies inside the write grant '{kept}'"),
    ("kept/policy.toml", None, None),
])
def test_a_policy_the_agent_could_rewrite_is_refused(quorvin, tmp_path, place, grant, says):
    work, kept = tmp_path / "work", tmp_path / "kept"
    (work / "deep").mkdir(parents=True)
    kept.mkdir()
    (work / "link.toml").symlink_to(kept / "policy.toml")
    marker = work / "deep" / "ran"
    text = ('[meta]\nversion = 1\ndefault_action = "allow"\n[filesystem]\n'
            f'read = {json.dumps([*SYSTEM, str(kept)])}\n'
            f'allow = {json.dumps([str(work)] if grant == "work" else [str(work / "deep")])}\n')
    for path in (work / "policy.toml", work / "deep" / "policy.toml", kept / "policy.toml"):
        path.write_text(text)
    extra = ["--allow", str(kept)] if grant == "--allow" else []
    command = ["run", "--policy", tmp_path / place, *extra, "--", "touch", marker]
    r = quorvin(*command, env=PATH)
    if says is None:
        assert r.returncode == 0, r.stderr
        return
    assert r.returncode == 1, r.stderr
    assert says.format(work=work, kept=kept) in r.stderr and "--allow-writable-policy" in r.stderr, r.stderr
    assert not marker.exists()
    # Said on purpose, the run goes ahead.
    r = quorvin(*command[:3], "--allow-writable-policy", *command[3:], env=PATH)
    assert r.returncode == 0, r.stderr


def test_write_grants_make_no_device_nodes(quorvin, policy, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    p = policy(filesystem={"read": SYSTEM, "allow": [str(work)]})
    r = quorvin("run", "--policy", p, "--", "python3", "-c",
                "import os, stat, sys\nfor kind in (stat.S_IFCHR, stat.S_IFBLK, stat.S_IFIFO):\n"
                "    try:\n        os.mknod(sys.argv[1] + f'/n{kind}', kind | 0o600, os.makedev(1, 3)); print('made')\n"
                "    except OSError as e:\n        print(e.errno)\n", str(work), env=PATH)
    # Devices are refused (by Landlock for an ordinary user, by the missing capability for root
    # too); a FIFO is an ordinary thing to make.
    assert r.stdout.splitlines()[-3:] == ["13", "13", "made"] or (
        os.geteuid() != 0 and r.stdout.splitlines()[-3:] == ["1", "1", "made"]), r.stdout


METADATA_AGENT = Path(__file__).parent / "agents" / "metadata_changes.py"


CHANGES = {line.split('"')[1] for line in METADATA_AGENT.read_text().splitlines() if line.startswith('    ("')}


def metadata_results(output):
    return dict(line.rsplit(" ", 1) for line in output.splitlines() if line and line.split()[0] in CHANGES)


def file_state(path):
    st = os.stat(path, follow_symlinks=False)
    return st.st_mode, st.st_uid, st.st_gid, st.st_mtime_ns, os.listxattr(path, follow_symlinks=False)


def test_metadata_changes_only_inside_the_write_grants(quorvin, policy, tmp_path):
    """Mode, owner, times, extended attributes and inode flags, by path, by descriptor and
    through a link: outside the write grants every way is refused and nothing changes; inside
    each way gets what it gets without the sandbox."""
    outside, work, bare = tmp_path / "outside", tmp_path / "work", tmp_path / "bare"
    for d in (outside, work, bare):
        d.mkdir()
        (d / "f").write_text("x")
    (work / "link").symlink_to(outside / "f")
    agent = tmp_path / "agent.py"
    agent.write_text(METADATA_AGENT.read_text())
    p = policy(filesystem={"read": [*SYSTEM, str(outside), str(agent)], "allow": [str(work)]})
    expected = metadata_results(subprocess.run(
        ["python3", agent, bare / "f"], capture_output=True, text=True, check=True).stdout)
    assert expected.keys() == CHANGES and expected["chmod"] == "0"

    before = file_state(outside / "f")
    refused = {name: "1" for name in CHANGES}
    # lchown acts on the link itself, which lies inside.
    for target, want in ((outside / "f", refused), (work / "link", {**refused, "lchown": expected["lchown"]})):
        r = quorvin("run", "--policy", p, "--", "python3", agent, target, env=PATH)
        assert metadata_results(r.stdout) == want, r.stdout + r.stderr
        assert "metadata change refused" in r.stderr
    assert file_state(outside / "f") == before

    r = quorvin("run", "--policy", p, "--", "python3", agent, work / "f", env=PATH)
    assert metadata_results(r.stdout) == expected, r.stdout + r.stderr
    assert file_state(work / "f")[0] & 0o777 == 0o640
    # The link itself lies inside: changing its own owner and times is the agent's business.
    # Giving a file away takes a capability the agent does not have, and the supervisor that
    # makes the change has none either.
    r = quorvin("run", "--policy", p, "--", "python3", "-c",
                f"import os; os.lchown({str(work / 'link')!r}, os.getuid(), -1); "
                f"os.utime({str(work / 'link')!r}, (5, 5), follow_symlinks=False)\n"
                f"try: os.chown({str(work / 'f')!r}, 65534, 65534)\nexcept OSError as e: print(e.errno)", env=PATH)
    assert r.stdout.splitlines()[-1] == "1", r.stdout + r.stderr
    assert os.lstat(work / "link").st_mtime == 5
    assert (work / "f").stat().st_uid == os.getuid()


# Each change the agent tries: its name, the call, the file (relative to the test's
# directory, or "pty" for a terminal of the test's own), its argument, the errno it gets, and
# for a refusal the reason its trail record gives.
SET_ID = "the set-uid and set-gid bits are never set"
SECURITY = "security.* attributes (file capabilities, labels) are never written"
ROOT = "a write grant's own root keeps its metadata"
PRIVILEGE_CHANGES = [
    ("set-uid", "chmod", "work/prog", 0o4755, 1, SET_ID),
    ("set-gid by descriptor", "fchmod", "work/prog", 0o2755, 1, SET_ID),
    ("both bits by the newest call", "fchmodat2", "work/prog", 0o6755, 1, SET_ID),
    ("set-gid on a directory", "chmod", "work/dir", 0o2775, 1, SET_ID),
    ("file capability", "setxattr", "work/prog", "security.capability", 1, SECURITY),
    ("security label", "setxattr", "work/prog", "security.quorvin", 1, SECURITY),
    ("a granted directory itself", "chmod", "work", 0o700, 1, ROOT),
    ("a file granted on its own", "chmod", "alone", 0o600, 1, ROOT),
    ("a file granted on its own, times", "utime", "alone", None, 1, ROOT),
    ("a device node inside a grant", "chmod", "pty", 0o600, 1, "a device node keeps its metadata"),
    # A directory's set-gid bit may stay where it is; its new owner would keep it.
    ("set-gid kept on its directory", "chmod", "work/sgid-dir", 0o2700, 0, None),
    ("new group of a set-gid directory", "chown", "work/sgid-dir", None, 1,
     "a new owner would keep the set-uid or set-gid bit"),
    ("an ordinary mode", "chmod", "work/plain", 0o600, 0, None),
    ("an ordinary attribute", "setxattr", "work/plain", "user.q", 0, None),
]
# The system call each of the agent's calls makes, as the trail names it.
SYSTEM_CALL = {"chmod": "chmod", "fchmod": "fchmod", "fchmodat2": "fchmodat2", "chown": "chown",
               "setxattr": "setxattr", "utime": "utimensat"}

PRIVILEGE_AGENT = r"""
import ctypes, json, os, sys
libc = ctypes.CDLL(None, use_errno=True)
print(f"pid: {os.getpid()}")
for name, call, path, arg, _ in json.loads(os.environ["CASES"]):
    try:
        if call == "chmod":
            os.chmod(path, arg)
        elif call == "fchmod":
            os.fchmod(os.open(path, os.O_RDONLY), arg)
        elif call == "fchmodat2" and libc.syscall(452, -100, os.fsencode(path), arg, 0) < 0:
            raise OSError(ctypes.get_errno(), "")
        elif call == "chown":
            os.chown(path, -1, os.getgid())
        elif call == "setxattr":
            os.setxattr(path, arg, b"\x01\x00\x00\x02" + bytes(16))
        elif call == "utime":
            os.utime(path, (1, 1))
        print(f"{name}: 0")
    except OSError as e:
        print(f"{name}: {e.errno}")
"""


def test_metadata_changes_lend_no_privilege(quorvin, policy, tmp_path):
    """Strictly inside a write grant, still no set-id bit, no security attribute, nothing on
    the grant's own root or on a device node: the file looked at from outside after the run
    is as it was, the agent's call fails with EPERM, and the trail holds each refusal."""
    work = tmp_path / "work"
    for d in (work / "dir", work / "sgid-dir"):
        d.mkdir(parents=True)
    (work / "sgid-dir").chmod(0o2775)
    for name in ("prog", "plain"):
        (work / name).write_text("#!/bin/sh\nid\n")
        (work / name).chmod(0o755)
    alone = tmp_path / "alone"
    alone.write_text("x")
    trail = tmp_path / "trail.jsonl"
    master, slave = pty.openpty()
    terminal = os.ttyname(slave)
    paths = {rel: (terminal if rel == "pty" else str(tmp_path / rel)) for _, _, rel, *_ in PRIVILEGE_CHANGES}
    watched = {rel: file_state(path) for rel, path in paths.items()}
    cases = [(name, call, paths[rel], arg, err) for name, call, rel, arg, err, _ in PRIVILEGE_CHANGES]
    p = policy(filesystem={"read": SYSTEM, "allow": [str(work), str(alone), os.path.dirname(terminal)]})
    try:
        r = quorvin("run", "--policy", p, "--audit", trail, "--", "python3", "-c", PRIVILEGE_AGENT,
                    env={**PATH, "CASES": json.dumps(cases)})
        after = {rel: file_state(path) for rel, path in paths.items()}
    finally:
        os.close(master)
        os.close(slave)
    lines = r.stdout.splitlines()
    assert lines[1:] == [f"{name}: {err}" for name, _, _, _, err, _ in PRIVILEGE_CHANGES], r.stderr
    # A terminal's times move with its use: its mode, owner and attributes are looked at.
    after["pty"] = (*after["pty"][:3], watched["pty"][3], after["pty"][4])
    changed = {rel for rel in after if after[rel] != watched[rel]}
    assert changed == {"work/sgid-dir", "work/plain"}, (watched, after)
    assert stat.S_IMODE(after["work/sgid-dir"][0]) == 0o2700
    assert stat.S_IMODE(after["work/plain"][0]) == 0o600 and "user.q" in after["work/plain"][4]
    for reason in (SET_ID, ROOT, "a device node keeps its metadata", "a new owner would keep the set-uid or set-gid bit"):
        assert f": {reason}" in r.stderr, r.stderr
    # One record per refusal, in the order they were made (the repeated file's too, though its
    # log line is folded), naming the file as resolved and the process that asked.
    records = [json.loads(line) for line in trail.read_text().splitlines()]
    program = os.path.realpath(shutil.which("python3", path=PATH["PATH"]))
    pid = int(lines[0].removeprefix("pid: "))
    want = [(SYSTEM_CALL[call], os.path.realpath(paths[rel]), pid, program, "deny", "EPERM", reason)
            for _, call, rel, _, _, reason in PRIVILEGE_CHANGES if reason]
    got = [(m["syscall"], m["path"], m["pid"], m["program"], m["action"], m["errno"], m["reason"])
           for m in records if m["event"] == "metadata"]
    assert got == want, r.stderr
    assert len([line for line in r.stderr.splitlines() if "metadata change refused" in line]) < len(got), r.stderr
