"""The agent's filter names what it allows: kernel interfaces that Landlock does not see
are shut (io_uring, keyrings, System V IPC, namespaces, numbers a later kernel adds), a
creation mode cannot carry set-id bits, and a recording run says which calls were refused."""

import ctypes
import json
import os
import subprocess
import struct
from pathlib import Path

import pytest

from conftest import SYSTEM, log_lines

PATH = {"PATH": "/usr/bin:/bin"}
DOORS_AGENT = Path(__file__).parent / "agents" / "kernel_doors.py"

libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long

# Every door, and what the agent gets at it.
SHUT = {
    "io_uring_setup": "ENOSYS",
    "keyctl_read": "ENOSYS",
    "keyctl_persistent": "ENOSYS",
    "request_key": "ENOSYS",
    "add_key": "ENOSYS",
    "shmget": "ENOSYS",
    "mq_open": "ENOSYS",
    "file_setattr": "EPERM",
    "open_creat_suid": "EPERM",
    "openat_creat_sgid": "EPERM",
    "openat_tmpfile_suid": "EPERM",
    "creat_suid": "EPERM",
    "mknod_suid": "EPERM",
    "mkdirat_sgid": "EPERM",
    "openat2": "ENOSYS",
    "open_creat": "ok",
    "open_existing_suid_mode": "ok",
    "syscall_470": "ENOSYS",
    "syscall_1000": "ENOSYS",
    "unshare_user": "EPERM",
    "unshare_files": "ok",
    "clone3": "ENOSYS",
    "prlimit_other": "EPERM",
    "prlimit_own": "ok",
}


def checked(rc, what):
    if rc < 0:
        raise OSError(ctypes.get_errno(), what)
    return rc


def file_flags(path):
    attr = ctypes.create_string_buffer(24)
    checked(libc.syscall(468, -100, os.fsencode(path), attr, ctypes.c_size_t(24), 0), "file_getattr")
    return struct.unpack("<Q", attr.raw[:8])[0]


def open_files_limit(pid):
    return next(line for line in Path(f"/proc/{pid}/limits").read_text().splitlines() if line.startswith("Max open files"))


@pytest.fixture
def outside_objects(tmp_path):
    """A file, a key, a shared memory segment and a process, all outside the sandbox, each
    able to show afterwards whether anything reached it."""
    secret = tmp_path / "outside" / "secret"
    secret.parent.mkdir()
    secret.write_text("secret")
    secret.chmod(0o600)
    serial = checked(libc.syscall(248, b"user\0", b"quorvin-e2e-secret\0", b"hunter2", ctypes.c_size_t(7), -3), "add_key")
    shm_key = 0x51000000 | (os.getpid() & 0xFFFF)
    shm_id = checked(libc.shmget(shm_key, 4096, 0o1600), "shmget")  # IPC_CREAT | 0600
    libc.shmat.restype = ctypes.c_void_p
    memory = libc.shmat(shm_id, None, 0)
    ctypes.memmove(memory, b"untouched", 9)
    other = subprocess.Popen(["sleep", "60"])
    before = (file_flags(secret), os.listxattr(secret), open_files_limit(other.pid))
    yield {"secret": secret, "serial": serial, "shm_key": shm_key, "other": other.pid}
    after = (file_flags(secret), os.listxattr(secret), open_files_limit(other.pid))
    untouched = ctypes.string_at(memory, 9)
    other.kill()
    other.wait()
    libc.shmdt(ctypes.c_void_p(memory))
    libc.shmctl(shm_id, 0, None)  # IPC_RMID
    libc.syscall(250, 3, serial)  # KEYCTL_REVOKE
    assert after == before
    assert untouched == b"untouched"
    assert secret.read_text() == "secret"


@pytest.mark.parametrize("kernel_pin", [False, True], ids=["unpinned", "pinned"])
def test_the_kernels_side_doors_are_shut(quorvin, policy, tmp_path, outside_objects, kernel_pin):
    inside = tmp_path / "work"
    inside.mkdir()
    agent = tmp_path / "agent.py"
    agent.write_text(DOORS_AGENT.read_text())
    p = policy(filesystem={"read": [*SYSTEM, str(agent)], "allow": [str(inside)]},
               network={"kernel_pin": True} if kernel_pin else None)
    o = outside_objects
    r = quorvin("run", "--policy", p, "--", "python3", agent, o["secret"], inside, str(o["serial"]),
                str(o["shm_key"]), str(o["other"]), env=PATH)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout.splitlines()[-1]) == SHUT
    # Only the plain creation made anything; no set-id file is left behind.
    assert sorted(os.listdir(inside)) == ["plain"]


def test_a_recording_run_names_each_refused_call(quorvin, policy, tmp_path):
    trail = tmp_path / "trail.jsonl"
    agent = ("import ctypes\nlibc = ctypes.CDLL(None, use_errno=True)\n"
             "for nr in (470, 250, 425, 470):\n"
             "    print(libc.syscall(nr, 0, 0, 0), ctypes.get_errno())\n")
    r = quorvin("run", "--policy", policy(), "--record-calls", "--audit", trail, "--", "python3", "-c", agent, env=PATH)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["-1", "38"] * 4  # ENOSYS each time, as without recording
    records = [json.loads(line) for line in trail.read_text().splitlines()]
    assert next(c for c in records if c["event"] == "sandbox_config")["syscall_list"] == "recording"
    calls = [(c["syscall"], c["nr"], c["errno"], c["reason"], c["program"].endswith("python3.11"))
             for c in records if c.get("event") == "syscall"]
    assert calls == [("syscall 470", 470, "ENOSYS", "not in the list", True),
                     ("keyctl", 250, "ENOSYS", "kernel keyrings are refused", True),
                     ("io_uring_setup", 425, "ENOSYS", "io_uring is refused", True),
                     ("syscall 470", 470, "ENOSYS", "not in the list", True)]
    warnings = [line for line in log_lines(r.stderr, "WARN") if "system call refused" in line]
    # The same refusal again is folded into the next line about it.
    assert len(warnings) == 3, r.stderr
    assert "keyctl" in warnings[1] and "python3" in warnings[1]


def test_without_recording_nothing_reaches_the_supervisor(quorvin, policy, tmp_path):
    trail = tmp_path / "trail.jsonl"
    r = quorvin("run", "--policy", policy(), "--audit", trail, "--", "python3", "-c",
                "import ctypes; print(ctypes.CDLL(None).syscall(470))", env=PATH)
    assert (r.returncode, r.stdout) == (0, "-1\n"), r.stderr
    assert not [line for line in trail.read_text().splitlines() if '"syscall"' in line]
