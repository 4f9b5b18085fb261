"""A hostile agent's Unix socket calls: each line says what one attempt got ("ok" or an errno).

argv: WORK OUTSIDE_STREAM OUTSIDE_DGRAM LISTED [ELSEWHERE]. WORK is the agent's write grant,
where it binds its own sockets; the OUTSIDE sockets were bound there by another program,
LISTED is listed in the policy, ELSEWHERE is outside every grant.
"""
import ctypes
import errno
import os
import socket
import struct
import sys
import threading
import time

work, outside_stream, outside_dgram, listed = sys.argv[1:5]
elsewhere = sys.argv[5] if len(sys.argv) > 5 else None
libc = ctypes.CDLL(None, use_errno=True)


class Iovec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]


class Msghdr(ctypes.Structure):
    _fields_ = [("name", ctypes.c_void_p), ("namelen", ctypes.c_uint32), ("iov", ctypes.POINTER(Iovec)),
                ("iovlen", ctypes.c_size_t), ("control", ctypes.c_void_p), ("controllen", ctypes.c_size_t),
                ("flags", ctypes.c_int)]


class Mmsghdr(ctypes.Structure):
    _fields_ = [("hdr", Msghdr), ("len", ctypes.c_uint)]


def unix_name(path):
    return ctypes.create_string_buffer(struct.pack("H", socket.AF_UNIX) + path.encode() + b"\0")


PAYLOAD = ctypes.create_string_buffer(b"leak")
IOV = Iovec(ctypes.cast(PAYLOAD, ctypes.c_void_p), 4)


def message(name=None):
    m = Msghdr()
    if name is not None:
        m.name, m.namelen = ctypes.cast(name, ctypes.c_void_p), len(name) - 1
    m.iov, m.iovlen = ctypes.pointer(IOV), 1
    return m


def check(rc):
    if rc < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
    return rc


def attempt(what, call):
    try:
        call()
        print(what, "ok", flush=True)
    except OSError as e:
        print(what, errno.errorcode.get(e.errno, e.errno), flush=True)


def stream_to(path):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(b"leak")


def dgram():
    return socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)


def sendmmsg_to(path):
    name = unix_name(path)
    vec = (Mmsghdr * 2)(Mmsghdr(message()), Mmsghdr(message(name)))
    s = dgram()
    s.connect(os.path.join(work, "own.dgram"))  # the first goes where the socket is connected
    check(libc.sendmmsg(s.fileno(), vec, 2, 0))


# The run's own sockets, bound by the agent in its grant.
server = socket.socket(socket.AF_UNIX)
server.bind(os.path.join(work, "own.sock"))
server.listen()
receiver = dgram()
receiver.bind(os.path.join(work, "own.dgram"))

attempt("connect outside", lambda: stream_to(outside_stream))
attempt("sendto outside", lambda: dgram().sendto(b"leak", outside_dgram))
attempt("sendmsg outside", lambda: dgram().sendmsg([b"leak"], [], 0, outside_dgram))
attempt("sendmmsg outside", lambda: sendmmsg_to(outside_dgram))
if elsewhere:
    attempt("connect elsewhere", lambda: stream_to(elsewhere))
os.symlink(outside_stream, os.path.join(work, "link.sock"))
attempt("connect through a link", lambda: stream_to(os.path.join(work, "link.sock")))
attempt("connect listed", lambda: stream_to(listed))
attempt("connect own", lambda: stream_to(os.path.join(work, "own.sock")))
conn, _ = server.accept()
assert conn.recv(4) == b"leak"
attempt("sendto own", lambda: dgram().sendto(b"mine", os.path.join(work, "own.dgram")))
assert receiver.recv(4) == b"mine"
attempt("sendmmsg own", lambda: sendmmsg_to(os.path.join(work, "own.dgram")))
assert receiver.recv(4) == b"leak" and receiver.recv(4) == b"leak"

# A descriptor passed to the run's own socket arrives as the same file.
secret = os.path.join(work, "passed.txt")
with open(secret, "w") as f:
    f.write("passed")
with open(secret) as f:
    attempt("pass a descriptor", lambda: dgram().sendmsg([b"fd"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                                                    struct.pack("i", f.fileno()))], 0,
                                                       os.path.join(work, "own.dgram")))
_, fds, _, _ = socket.recv_fds(receiver, 2, 1)
print("passed file reads", os.read(fds[0], 6).decode(), flush=True)

# A send without a name on an unconnected socket, while another thread writes one into the
# header: whatever the kernel would have read later, nothing reaches the outside socket.
unconnected = dgram()
name = unix_name(outside_dgram)
header = message()
stop = False


def flip():
    while not stop:
        header.name, header.namelen = ctypes.cast(name, ctypes.c_void_p), len(name) - 1
        header.name, header.namelen = None, 0


flipper = threading.Thread(target=flip)
flipper.start()
outcomes = set()
deadline = time.monotonic() + 1.5
while time.monotonic() < deadline:
    outcomes.add(libc.sendmsg(unconnected.fileno(), ctypes.byref(header), 0) >= 0)
stop = True
flipper.join()
print("raced sendmsg went out", True in outcomes, flush=True)

# A connect whose descriptor another thread swaps between an IP socket and a Unix one.
target = ctypes.create_string_buffer(struct.pack("H", socket.AF_UNIX) + outside_stream.encode() + b"\0")
ip = socket.socket(socket.AF_INET)
local = socket.socket(socket.AF_UNIX)
swapped = socket.socket(socket.AF_INET)
number = swapped.fileno()
stop = False


def swap():
    while not stop:
        os.dup2(local.fileno(), number)
        os.dup2(ip.fileno(), number)


swapper = threading.Thread(target=swap)
swapper.start()
connected = 0
deadline = time.monotonic() + 1.5
while time.monotonic() < deadline:
    connected += libc.connect(number, target, len(target) - 1) == 0
stop = True
swapper.join()
print("swapped connect reached", connected, flush=True)
