"""An upstream that answers with the route's real credential, in every spelling an answer may
carry it, behind interim answers and split by chunk framing, a byte a read: the agent (curl,
which takes the framing off and skips interim answers as any client does) never reads it."""

import base64
import json
import re
import socket
import threading
from urllib.parse import quote, unquote

import pytest

SECRET = "real/secret+0123456789-abcdef"


def spell(secret: str, form: str) -> str:
    raw = secret.encode()
    b64 = lambda b, url=False: (base64.urlsafe_b64encode(b) if url else base64.b64encode(b)).decode()  # noqa: E731
    return {
        "raw": secret,
        "percent-upper": quote(secret, safe=""),
        "percent-lower": re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), quote(secret, safe="")),
        "json-slash": json.dumps(secret)[1:-1].replace("/", "\\/"),
        "json-unicode": "".join(f"\\u{ord(c):04x}" for c in secret),
        "json-percent-mixed": "".join(
            (f"\\u{ord(c):04X}", f"%{ord(c):02x}", c, "\\/" if c == "/" else c)[i % 4] for i, c in enumerate(secret)),
        "base64": b64(raw),
        "base64-one-in": b64(b"x" + raw).rstrip("="),
        "base64-two-in": b64(b"xy" + raw),
        "base64-url-unpadded": b64(b"?" + raw, url=True).rstrip("="),
        "hex": raw.hex(),
    }[form]


def unspell(text: str, form: str) -> bytes:
    """What a reader who knows the form would make of what the agent got."""
    try:
        if form.startswith("percent"):
            return unquote(text).encode()
        if form.startswith("json"):
            return unquote(json.loads(f'"{text}"')).encode()
        if form.startswith("base64"):
            t = text.replace("-", "+").replace("_", "/")
            return base64.b64decode(t + "=" * (-len(t) % 4), validate=False)
        if form == "hex":
            return bytes.fromhex(text)
    except ValueError:
        return b""
    return text.encode()


class SpellingUpstream:
    """Records each request and answers with the bearer credential it got, spelled as the path
    says (/FORM/FRAMING/INTERIM), one byte a write."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.requests = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                piece = conn.recv(4096)
                if not piece:
                    return
                head += piece
            self.requests.append(head)
            line, *headers = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
            _, form, framing, interim = line.split()[1].split("/")[-4:]
            auth = next(v for k, _, v in (h.partition(": ") for h in headers) if k.lower() == "authorization")
            spelled = spell(auth.split(" ", 1)[1], form).encode()
            body = b'{"v":"' + spelled + b'"}\n'
            out = b""
            if interim != "none":
                out += {"103": b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n",
                        "100": b"HTTP/1.1 100 Continue\r\n\r\n"}[interim]
            if framing == "chunked":
                out += b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                out += b"".join(b"1\r\n" + body[i:i + 1] + b"\r\n" for i in range(len(body))) + b"0\r\n\r\n"
            else:
                out += (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                        + str(len(body)).encode() + b"\r\n\r\n" + body)
            try:
                for i in range(len(out)):
                    conn.sendall(out[i:i + 1])
            except OSError:
                pass

    def stop(self):
        self.sock.close()


@pytest.fixture
def spelling_upstream():
    server = SpellingUpstream()
    yield server
    server.stop()


FORMS = ["raw", "percent-upper", "percent-lower", "json-slash", "json-unicode", "json-percent-mixed", "base64",
         "base64-one-in", "base64-two-in", "base64-url-unpadded", "hex"]
FRAMINGS = [("length", "none"), ("chunked", "none"), ("chunked", "103"), ("length", "100"), ("chunked", "100")]


def test_the_agent_never_reads_the_credential_in_any_form(quorvin, policy, spelling_upstream):
    route = {"upstream": f"http://127.0.0.1:{spelling_upstream.port}", "credential_key": "env://SVC_SECRET",
             "env_var": "SVC_TOKEN"}
    p = policy(network={"allowed_hosts": ["127.0.0.1"]}, routes={"svc": route})
    # One run, every form in every framing: curl reads each answer as a client does.
    script = "".join(
        f'printf "\\n=={form}/{framing}/{interim}== "; '
        f'curl -sS --max-time 20 -H "Authorization: Bearer $SVC_TOKEN" "$SVC_BASE_URL/x/{form}/{framing}/{interim}"; '
        for form in FORMS for framing, interim in FRAMINGS)
    r = quorvin("run", "--policy", p, "--", "sh", "-c", script, env={"SVC_SECRET": SECRET, "QUORVIN_LOG": "info"},
                timeout=240)
    assert r.returncode == 0, r.stderr[-2000:]
    assert SECRET not in r.stdout and SECRET not in r.stderr
    answers = dict(re.findall(r"^==(\S+)== (.*)$", r.stdout, re.M))
    assert len(answers) == len(FORMS) * len(FRAMINGS), r.stdout
    for key, got in answers.items():
        form = key.split("/")[0]
        spelled = spell(SECRET, form)
        assert got.startswith('{"v":"') and got.endswith('"}'), (key, got)
        inner = got[6:-2]
        assert len(inner) == len(spelled), (key, got)  # the stand-in keeps the length
        assert spelled not in got, (key, got)
        assert SECRET.encode() not in unspell(inner, form), (key, got)
    # The upstream got the real credential every time; each answer counted one replacement.
    assert len(spelling_upstream.requests) == len(answers)
    assert all(f"Authorization: Bearer {SECRET}".encode() in q for q in spelling_upstream.requests)
    assert len(re.findall(r"reverse proxy response .*credential_replaced=1\b", r.stderr)) == len(answers), r.stderr[-3000:]
