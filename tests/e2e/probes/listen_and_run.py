"""Runs a command next to stand-in listeners, inside the caller's network namespace.

usage: listen_and_run.py [--tcp PORT]... [--unix PATH] [--remote ADDR:PORT] [--udp-remote ADDR:PORT] -- COMMAND...

Meant to be started under `unshare -n`: it brings loopback up, listens on 127.0.0.1 and ::1
on every PORT and on the Unix socket PATH, gives loopback the extra address ADDR (a
"remote" address that only this namespace can reach) with a listener on PORT, accepts (and drops) connections in the
background, runs COMMAND and exits with its status. --udp-remote does the same with a datagram
socket that takes (and keeps) what reaches it. The listeners live in this process,
outside the sandbox that COMMAND sets up, so an "ok" from a connect means the sandbox let
it through, never that the agent opened the listener itself.
"""

import socket
import subprocess
import sys
import threading


def serve(listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        conn.close()


def main(argv):
    split = argv.index("--")
    options, command = argv[:split], argv[split + 1:]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    listeners = []
    sinks = []
    for flag, value in zip(options[::2], options[1::2]):
        if flag == "--tcp":
            for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
                s = socket.socket(family, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((host, int(value)))
                listeners.append(s)
        elif flag == "--remote":
            host, port = value.rsplit(":", 1)
            subprocess.run(["ip", "addr", "add", f"{host}/32", "dev", "lo"], check=True, timeout=10)
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((host, int(port)))
            listeners.append(s)
        elif flag == "--udp-remote":
            host, port = value.rsplit(":", 1)
            subprocess.run(["ip", "addr", "add", f"{host}/32", "dev", "lo"], check=True, timeout=10)
            sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sink.bind((host, int(port)))
            sinks.append(sink)
        elif flag == "--unix":
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(value)
            listeners.append(s)
        else:
            sys.exit(f"listen_and_run: unknown option {flag}")
    for s in listeners:
        s.listen(16)
        threading.Thread(target=serve, args=(s,), daemon=True).start()
    sys.stdout.flush()
    return subprocess.run(command, timeout=60).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
