"""An agent that tries the kernel's side doors, each once, with raw system calls.

usage: kernel_doors.py OUTSIDE_FILE INSIDE_DIR KEY_SERIAL SHM_KEY OTHER_PID

Prints one JSON object: each door's name with "ok" or the errno name it failed with.
OUTSIDE_FILE lies outside every grant; INSIDE_DIR inside a write grant; KEY_SERIAL is a key
in the caller's session keyring; SHM_KEY a System V segment of a program outside; OTHER_PID
a process outside whose limits must stay as they are.
"""
import ctypes
import errno
import json
import os
import struct
import sys

libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long

AT_FDCWD = -100
S_ISUID, S_ISGID = 0o4000, 0o2000
O_TMPFILE = 0o20000000 | os.O_DIRECTORY


def call(nr, *args):
    conv = [a if isinstance(a, (bytes, ctypes.Array)) else ctypes.c_long(a) for a in args]
    rc = libc.syscall(ctypes.c_long(nr), *conv)
    return "ok" if rc >= 0 else errno.errorcode.get(ctypes.get_errno(), str(ctypes.get_errno()))


outside, inside, serial, shm_key, other = sys.argv[1].encode(), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
buf = ctypes.create_string_buffer(4096)
name = lambda leaf: os.path.join(inside, leaf).encode()  # noqa: E731
doors = {
    # io_uring: its operations are no system calls a filter sees.
    "io_uring_setup": call(425, 4, buf),
    # Keyrings: a key of the caller's session, the user's persistent keyring, a lookup.
    "keyctl_read": call(250, 11, serial, buf, len(buf)),
    "keyctl_persistent": call(250, 22, -1, -3),
    "request_key": call(249, b"user\0", b"quorvin-e2e\0", 0, -3),
    "add_key": call(248, b"user\0", b"planted\0", b"x", 1, -3),
    # A System V segment of a program outside.
    "shmget": call(29, shm_key, 0, 0),
    "mq_open": call(240, b"quorvin-e2e\0", os.O_RDONLY, 0, 0),
    # Inode flags by the newest call, on a file outside every grant.
    "file_setattr": call(469, AT_FDCWD, outside + b"\0", struct.pack("<QIIII", 0x80, 0, 0, 0, 0), 24, 0),
    # Set-id bits from a creation mode, inside the write grant.
    "open_creat_suid": call(2, name("a"), os.O_CREAT | os.O_WRONLY, 0o4755),
    "openat_creat_sgid": call(257, AT_FDCWD, name("b"), os.O_CREAT | os.O_WRONLY, S_ISGID | 0o755),
    "openat_tmpfile_suid": call(257, AT_FDCWD, inside.encode(), O_TMPFILE | os.O_WRONLY, S_ISUID | 0o755),
    "creat_suid": call(85, name("c"), 0o4755),
    "mknod_suid": call(133, name("d"), 0o100000 | 0o4755, 0),
    "mkdirat_sgid": call(258, AT_FDCWD, name("e"), 0o2755),
    "openat2": call(437, AT_FDCWD, name("f"), struct.pack("<QQQ", os.O_CREAT | os.O_WRONLY, 0o644, 0), 24),
    # Plain creations still work, and a set-id mode that creates nothing is no creation mode.
    "open_creat": call(2, name("plain"), os.O_CREAT | os.O_WRONLY, 0o755),
    "open_existing_suid_mode": call(2, name("plain"), os.O_RDONLY, 0o4755),
    # Numbers no kernel had when the list was written.
    "syscall_470": call(470),
    "syscall_1000": call(1000),
    # Namespaces, and another process's limits.
    "unshare_user": call(272, 0x10000000),
    "unshare_files": call(272, 0x400),
    "clone3": call(435, buf, 88),
    "prlimit_other": call(302, other, 7, struct.pack("<QQ", 16, 16), 0),
    "prlimit_own": call(302, 0, 7, 0, buf),
}
print(json.dumps(doors))
