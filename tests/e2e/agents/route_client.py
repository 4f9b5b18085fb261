"""An agent that calls a routed service as its environment describes it.

usage: route_client.py NAME METHOD PATH [BODY_BYTES] [--token VALUE] [--chunked] [--header K:V]...
Uses NAME_BASE_URL and, unless --token is given, the token in NAME_TOKEN. Prints the raw
answer's status line, then the body.
"""

import http.client
import os
import sys
from urllib.parse import urlsplit


def main():
    name, method, path = sys.argv[1:4]
    args = sys.argv[4:]
    size = int(args.pop(0)) if args and args[0].isdigit() else 0
    token = os.environ.get(f"{name}_TOKEN", "")
    headers = {}
    chunked = False
    while args:
        flag = args.pop(0)
        if flag == "--token":
            token = args.pop(0)
        elif flag == "--chunked":
            chunked = True
        elif flag == "--header":
            k, _, v = args.pop(0).partition(":")
            headers[k] = v
    base = urlsplit(os.environ[f"{name}_BASE_URL"])
    conn = http.client.HTTPConnection(base.hostname, base.port, timeout=60)
    if token:
        headers["Authorization"] = f"Bearer {token}"
    headers["Proxy-Authorization"] = "Basic Zm9vOmJhcg=="
    body = bytes(range(256)) * (size // 256) + b"x" * (size % 256) if size else None
    if chunked and body is not None:
        conn.request(method, base.path + path, body=iter([body[i:i + 65536] for i in range(0, len(body), 65536)]),
                     headers=headers, encode_chunked=True)
    else:
        conn.request(method, base.path + path, body=body, headers=headers)
    resp = conn.getresponse()
    print(f"HTTP/1.1 {resp.status} {resp.reason}", flush=True)
    for line in resp:
        print(line.decode(errors="replace").rstrip("\n"), flush=True)


if __name__ == "__main__":
    main()
