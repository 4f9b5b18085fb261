"""Small plain HTTP GET requests through a forward proxy ("GET http://host:port/ HTTP/1.1" to
the proxy), side by side: direct to the upstream, nginx set up as a forward proxy, squid, and
quorvin's proxy (the load generator is the agent under `quorvin run`, with the run's token from
HTTP_PROXY). One connection per request at every hop ("Connection: close"), one load generator
(bench/http_load.c --via-http-proxy), rounds interleaved; medians are reported.

Usage: forward_proxy.py LOADGEN [--seconds S] [--warmup S] [--concurrency 1,16,128] [--rounds N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from reverse_proxy import NGINX_HEAD, Nginx, cpu_seconds, fields, free_port, wait_listening

REPO = Path(__file__).resolve().parents[1]
QUORVIN = os.environ.get("QUORVIN_BIN", str(REPO / "build" / "src" / "cli" / "quorvin"))

UPSTREAM_CONF = NGINX_HEAD + """  server {{
    listen 127.0.0.1:{http} backlog=4096;
    location / {{ return 200 "ok"; }}
  }}
}}
"""

# A forward proxy for plain HTTP: the target's authority from the Host header (an address, so
# no resolver), HTTP/1.0 and "Connection: close" upstream, as quorvin's requests are.
FORWARD_CONF = NGINX_HEAD + """  server {{
    listen 127.0.0.1:{http} backlog=4096;
    location / {{
      proxy_pass http://$http_host$uri$is_args$args;
      proxy_http_version 1.0;
      proxy_set_header Connection close;
    }}
  }}
}}
"""

POLICY = """[meta]
version = 1
default_action = "allow"

[network]
allowed_hosts = ["127.0.0.1:{up}"]
"""


class Squid:
    name = "squid"

    def __init__(self, tmp, port):
        conf = tmp / "squid.conf"
        conf.write_text(
            f"http_port 127.0.0.1:{port}\nhttp_access allow all\n"
            "cache deny all\ncache_mem 8 MB\nmaximum_object_size_in_memory 0 KB\n"
            f"access_log none\ncache_log {tmp}/squid-cache.log\npid_filename {tmp}/squid.pid\n"
            f"coredump_dir {tmp}\nmax_filedescriptors 4096\nworkers 1\nshutdown_lifetime 0 seconds\n")
        self.proc = subprocess.Popen([shutil.which("squid"), "-N", "-f", str(conf)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("loadgen")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--warmup", type=float, default=1.0)
    ap.add_argument("--concurrency", default="1,16,128")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    concurrencies = [int(c) for c in args.concurrency.split(",")]
    with tempfile.TemporaryDirectory() as t:
        tmp = Path(t)
        ports = {k: free_port() for k in ("up", "nginx", "squid")}
        upstream = Nginx("upstream", tmp / "upstream", UPSTREAM_CONF.format(dir=tmp / "upstream", http=ports["up"]))
        nginx = Nginx("nginx", tmp / "nginx", FORWARD_CONF.format(dir=tmp / "nginx", http=ports["nginx"]))
        squid = Squid(tmp, ports["squid"]) if shutil.which("squid") else None
        for key, proc in (("up", upstream), ("nginx", nginx)) + ((("squid", squid),) if squid else ()):
            wait_listening(ports[key], proc.proc, proc.name, timeout=30)
        policy = tmp / "policy.toml"
        policy.write_text(POLICY.format(up=ports["up"]))
        url = f"http://127.0.0.1:{ports['up']}/"
        variants = ["direct", "nginx"] + (["squid"] if squid else []) + ["quorvin"]
        results = {}
        try:
            for r in range(args.rounds):
                for c in concurrencies:
                    for v in variants:
                        out = tmp / f"{v}-{c}-{r}.txt"
                        load = [args.loadgen, "--url", url, "-c", str(c), "-d", str(args.seconds),
                                "-w", str(args.warmup), "-o", str(out)]
                        env = dict(os.environ)
                        if v == "quorvin":
                            env |= {"QUORVIN_LOG": "warn", "QUORVIN_PYTHONPATH": str(REPO / "python")}
                            cmd = [QUORVIN, "run", "--policy", str(policy), "--", *load, "--via-http-proxy"]
                        elif v == "direct":
                            cmd = load
                        else:
                            env["HTTP_PROXY"] = f"http://127.0.0.1:{ports[v]}"
                            cmd = [*load, "--via-http-proxy"]
                        p = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                        if p.returncode != 0 or not out.exists():
                            sys.exit(f"{v} at {c} failed: {p.stderr[-2000:]}")
                        f = fields(out.read_text())
                        results.setdefault((v, c), []).append(f)
                        print(f"  round {r + 1} {v:<8} c={c:<4} {f['rps']:>8.0f} req/s  p99 {f['p99_us'] / 1000:.2f} ms"
                              f"  errors {f['errors']:.0f}", flush=True)
        finally:
            for p in (upstream, nginx, squid):
                if p:
                    p.stop()
    print("\nmedians")
    for c in concurrencies:
        m = {v: {k: statistics.median(x[k] for x in results[(v, c)]) for k in ("rps", "p99_us")} for v in variants}
        best = max((v for v in variants if v in ("nginx", "squid")), key=lambda v: m[v]["rps"])
        q = m["quorvin"]
        line = "  ".join(f"{v} {m[v]['rps']:.0f} req/s p99 {m[v]['p99_us'] / 1000:.2f} ms" for v in variants)
        print(f"  c={c:<4} {line}")
        rps_ok, p99_ok = q["rps"] >= m[best]["rps"], q["p99_us"] <= 1.5 * m[best]["p99_us"]
        print(f"         quorvin / {best} (the better): req/s {q['rps'] / m[best]['rps']:.2f} "
              f"({'met' if rps_ok else 'MISSED'}), p99 {q['p99_us'] / m[best]['p99_us']:.2f} "
              f"({'met' if p99_ok else 'MISSED'}, target <= 1.5)")


if __name__ == "__main__":
    main()
