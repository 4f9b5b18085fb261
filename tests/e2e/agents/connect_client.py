"""An agent that tunnels through the proxy named by HTTPS_PROXY, as HTTP clients do.

usage: connect_client.py TARGET [PAYLOAD_BYTES]
TARGET may hold backslash escapes (\\0, \\x1b) for bytes an argument cannot carry.
Prints the proxy's status line, then, when the tunnel is up, "echo ok N" after sending N
bytes through it and reading them back unchanged (the peer must echo).
"""

import base64
import hashlib
import os
import socket
import sys
from urllib.parse import urlsplit


def main():
    target = sys.argv[1].encode().decode("unicode_escape")
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    proxy = urlsplit(os.environ["HTTPS_PROXY"])
    # The run's token, from the proxy URL, as clients send it.
    auth = base64.b64encode(f"{proxy.username}:{proxy.password}".encode()).decode() if proxy.password else None
    auth_line = f"Proxy-Authorization: Basic {auth}\r\n" if auth else ""
    with socket.create_connection((proxy.hostname, proxy.port), timeout=20) as s:
        s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n{auth_line}\r\n".encode("latin-1"))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
        status, _, rest = head.partition(b"\r\n")
        print(status.decode(errors="replace"), flush=True)
        if not status.startswith(b"HTTP/1.1 200"):
            return
        payload = os.urandom(size)
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        received = rest.partition(b"\r\n\r\n")[2] if rest.startswith(b"\r\n") else b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
        same = hashlib.sha256(received).digest() == hashlib.sha256(payload).digest()
        print(f"echo {'ok' if same else 'MISMATCH'} {len(received)}", flush=True)


if __name__ == "__main__":
    main()
