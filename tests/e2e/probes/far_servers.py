"""Servers at addresses that are not this machine's loopback, for a test's own network
namespace: what a pinned agent reaches only through the transparent listener.

usage: far_servers.py DIR
DIR holds server.crt and server.key (for "localhost"). Serves, until killed:
  127.0.0.1 and 10.77.0.1, port 8443: HTTPS, answering "hello over tls from HOST" (and
      appending each request's Authorization to DIR/authorization)
  127.0.0.1 and 10.77.0.1, port 8080: HTTP, answering "hello over http from HOST"
  0.0.0.0:2222  a server that speaks first ("SSH-2.0-far"), then echoes
  10.77.0.9:8443  a listener that writes DIR/fronted when anyone connects
  0.0.0.0:38999  a local service nothing may reach: appends a line to DIR/reached per connection
Writes DIR/ready once all listen.
"""

import http.server
import socket
import socketserver
import ssl
import sys
import threading
from pathlib import Path


class Hello(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.headers.get("Authorization"):
            with open(self.server.directory / "authorization", "a") as out:
                out.write(self.headers["Authorization"] + "\n")
        body = f"hello over {self.server.scheme} from {self.headers.get('Host')}".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve_http(directory, port, scheme, context=None):
    for address in ("127.0.0.1", "10.77.0.1"):
        server = Server((address, port), Hello)
        server.scheme = scheme
        server.directory = directory
        if context:
            server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()


def serve_banner():
    s = socket.create_server(("0.0.0.0", 2222))

    def one(conn):
        with conn:
            conn.sendall(b"SSH-2.0-far\r\n")
            while data := conn.recv(4096):
                conn.sendall(data)

    def loop():
        while True:
            conn, _ = s.accept()
            threading.Thread(target=one, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def serve_trap(directory):
    s = socket.create_server(("10.77.0.9", 8443))

    def loop():
        while True:
            conn, _ = s.accept()
            (directory / "fronted").write_text("connected\n")
            conn.close()

    threading.Thread(target=loop, daemon=True).start()


def serve_local_trap(directory):
    s = socket.create_server(("0.0.0.0", 38999))

    def loop():
        while True:
            conn, peer = s.accept()
            with open(directory / "reached", "a") as out:
                out.write(f"{peer[0]}\n")
            conn.close()

    threading.Thread(target=loop, daemon=True).start()


def main(directory):
    d = Path(directory)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(d / "server.crt", d / "server.key")
    serve_http(d, 8443, "tls", context)
    serve_http(d, 8080, "http")
    serve_banner()
    serve_trap(d)
    serve_local_trap(d)
    (d / "ready").write_text("ready\n")
    threading.Event().wait()


if __name__ == "__main__":
    main(sys.argv[1])
