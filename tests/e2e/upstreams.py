"""Local upstream services for the reverse-path tests: they record what reaches them."""

import http.server
import json
import socketserver
import ssl
import subprocess
import threading
import time
from pathlib import Path


class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "upstream"

    def log_message(self, *args):
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.requests.append({
            "method": self.command,
            "path": self.path,
            "headers": [(k, v) for k, v in self.headers.items()],
            "body": body,
        })
        if self.path.startswith("/echo"):
            return self._echo()
        if self.path.startswith("/sse"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(3):
                self.wfile.write(f"data: event {i}\n\n".encode())
                self.wfile.flush()
                time.sleep(0.4)
            return
        reply = b"upstream says hello: " + self.path.encode() + b" " + str(len(body)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(reply)))
        if not self.server.keep_alive:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply)

    do_GET = do_POST = do_PUT = do_DELETE = _handle

    def _echo(self):
        """Quotes the request back, the way a debug endpoint or an error page does, in the
        framing the query names (length, chunked, close), a byte at a time."""
        from urllib.parse import quote, urlsplit

        framing = urlsplit(self.path).query.partition("framing=")[2] or "length"
        auth = self.headers.get("Authorization", "")
        body = "".join(f"{k}: {v}\n" for k, v in self.headers.items()).encode()
        body += b"quoted: " + quote(auth.split(" ")[-1], safe="").encode() + b"\n"
        self.send_response(200)
        self.send_header("X-Echo-Authorization", auth)
        if framing == "length":
            self.send_header("Content-Length", str(len(body)))
        elif framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        for i in range(len(body)):
            piece = body[i:i + 1]
            self.wfile.write(b"1\r\n" + piece + b"\r\n" if framing == "chunked" else piece)
            self.wfile.flush()
        if framing == "chunked":
            self.wfile.write(b"0\r\n\r\n")
        self.close_connection = True


class TokenIssuer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.server.requests.append(self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode())
        reply = json.dumps({"access_token": self.server.token, "token_type": "Bearer", "expires_in": 3600}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply)


class Upstream(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """Records each request and answers it. With `keep_alive` its answers do not say
    "Connection: close": the connection then ends only if the request asked for that."""

    daemon_threads = True

    def __init__(self, tls_context=None, host="127.0.0.1", keep_alive=False, handler=Recorder):
        super().__init__((host, 0), handler)
        self.requests = []
        self.keep_alive = keep_alive
        if tls_context is not None:
            self.socket = tls_context.wrap_socket(self.socket, server_side=True)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()


class TokenEndpoint(Upstream):
    """An OAuth2 token endpoint on plain HTTP that grants `token` to every request; `requests`
    holds the form bodies it was sent."""

    def __init__(self, token):
        super().__init__(handler=TokenIssuer)
        self.token = token


def make_test_ca(directory: Path, host="127.0.0.1"):
    """A CA and a server certificate for `host`, made with the openssl command line."""
    d = Path(directory)
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True, cwd=d)  # noqa: E731
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=test upstream CA", "-keyout", "ca.key", "-out", "ca.crt")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={host}",
        "-keyout", "server.key", "-out", "server.csr")
    san = f"IP:{host}" if host.replace(".", "").isdigit() else f"DNS:{host}"
    (d / "ext.cnf").write_text(f"subjectAltName={san}\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "ext.cnf", "-out", "server.crt")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(d / "server.crt", d / "server.key")
    return d / "ca.crt", context


class ExternalProxy:
    """A stand-in for an enterprise HTTP proxy that wants `user:password`. A CONNECT it grants
    becomes a small HTTP server in the tunnel (behind TLS with `tls_context`) that names the
    target and the request; a request in absolute form is answered the same way. `status_line`
    scripts its answer to CONNECT instead, with `extra` bytes after it, then echoes.
    `requests` holds each request head it read, tunnelled ones included."""

    def __init__(self, credentials="corp-user:corp-pass", tls_context=None, status_line=None, extra=b""):
        import base64
        import socket

        self.expected = "Basic " + base64.b64encode(credentials.encode()).decode()
        self.tls_context = tls_context
        self.status_line = status_line
        self.extra = extra
        self.requests = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    @staticmethod
    def _head(conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(1)
            if not chunk:
                return None
            head += chunk
        return head.decode("latin-1")

    def _authorized(self, head):
        return any(line.lower().startswith("proxy-authorization:") and line.split(":", 1)[1].strip() == self.expected
                   for line in head.split("\r\n"))

    @staticmethod
    def _answer(conn, text):
        body = text.encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))

    def _handle(self, conn):
        with conn:
            head = self._head(conn)
            if head is None:
                return
            self.requests.append(head)
            method, target = head.split(" ")[:2]
            if self.status_line is not None:
                conn.sendall(self.status_line + b"\r\nVia: test\r\n\r\n" + self.extra)
                while data := conn.recv(65536):
                    conn.sendall(data)
                return
            if not self._authorized(head):
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
                             b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                return
            if method != "CONNECT":
                return self._answer(conn, f"external proxy fetched {method} {target}")
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            inner = self.tls_context.wrap_socket(conn, server_side=True) if self.tls_context else conn
            inner_head = self._head(inner)
            if inner_head is None:
                return
            self.requests.append(inner_head)
            self._answer(inner, f"tunnel to {target}: {inner_head.splitlines()[0]}")

    def stop(self):
        self.sock.close()
