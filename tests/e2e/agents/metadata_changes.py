"""Tries every way of changing a file's metadata on the file named by argv[1]; prints one
line per call: its name and the errno it got (0 for success)."""

import ctypes
import fcntl
import os
import struct
import sys

libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
AT_FDCWD = -100
AT_EMPTY_PATH = 0x1000
FS_IOC_GETFLAGS = 0x80086601
FS_IOC_SETFLAGS = 0x40086602

path = sys.argv[1]
raw = os.fsencode(path)
uid, gid = os.getuid(), os.getgid()
fd = os.open(path, os.O_RDONLY)
opath = os.open(path, os.O_PATH)
parent = os.open(os.path.dirname(path) or ".", os.O_PATH | os.O_DIRECTORY)
base = os.path.basename(path)


def syscall(nr, *args):
    if libc.syscall(nr, *args) < 0:
        raise OSError(ctypes.get_errno(), "")


def libc_call(name, *args):
    if getattr(libc, name)(*args) < 0:
        raise OSError(ctypes.get_errno(), "")


def set_flags():
    got = bytearray(8)
    fcntl.ioctl(fd, FS_IOC_GETFLAGS, got)
    fcntl.ioctl(fd, FS_IOC_SETFLAGS, bytes(got))


def file_setattr():
    # The flags it has, set again through the newest call.
    attr = ctypes.create_string_buffer(24)
    syscall(468, AT_FDCWD, raw, attr, ctypes.c_size_t(24), 0)
    syscall(469, AT_FDCWD, raw, attr, ctypes.c_size_t(24), 0)


timeval = struct.pack("qqqq", 1, 0, 2, 0)
value = b"v"
xattr_args = struct.pack("QII", ctypes.cast(ctypes.c_char_p(value), ctypes.c_void_p).value, len(value), 0)
calls = [
    ("chmod", lambda: os.chmod(path, 0o640)),
    ("fchmod", lambda: os.fchmod(fd, 0o640)),
    ("fchmodat", lambda: os.chmod(base, 0o640, dir_fd=parent)),
    ("fchmodat2", lambda: syscall(452, AT_FDCWD, raw, 0o640, 0)),
    ("chown", lambda: os.chown(path, uid, gid)),
    ("fchown", lambda: os.fchown(fd, uid, gid)),
    ("lchown", lambda: os.lchown(path, uid, gid)),
    ("fchownat-empty-path", lambda: libc_call("fchownat", opath, b"", uid, gid, AT_EMPTY_PATH)),
    ("utimensat", lambda: os.utime(path, (1, 2))),
    ("futimens", lambda: os.utime(fd, (1, 2))),
    ("utimes", lambda: syscall(235, raw, timeval)),
    ("utime", lambda: syscall(132, raw, struct.pack("qq", 1, 2))),
    ("futimesat", lambda: syscall(261, parent, os.fsencode(base), timeval)),
    ("setxattr", lambda: os.setxattr(path, "user.q", value)),
    ("fsetxattr", lambda: os.setxattr(fd, "user.q", value)),
    ("setxattrat", lambda: syscall(463, AT_FDCWD, raw, 0, b"user.q", xattr_args, ctypes.c_size_t(len(xattr_args)))),
    ("removexattr", lambda: os.removexattr(path, "user.q")),
    ("fremovexattr", lambda: os.removexattr(fd, "user.q")),
    ("removexattrat", lambda: syscall(466, AT_FDCWD, raw, 0, b"user.q")),
    ("setflags", set_flags),
    ("file_setattr", file_setattr),
]
for name, call in calls:
    try:
        call()
        print(name, 0)
    except OSError as e:
        print(name, e.errno)
