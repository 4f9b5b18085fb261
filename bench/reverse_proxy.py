"""Small GET requests through the reverse path, side by side with the direct upstream and with
nginx as a header-injecting reverse proxy; then intercepted HTTPS requests through CONNECT with
a warm leaf cache, side by side with direct HTTPS and with nginx terminating and re-originating
TLS. Every variant uses one connection per request at every hop ("Connection: close"), and the
same load generator (bench/http_load.c), which is the agent under `quorvin run`.

Upstream: an nginx of its own answering `return 200 "ok"` on 127.0.0.1 (plain and TLS, with a
test CA made here). The nginx proxy is a second, separate nginx. quorvin runs with
QUORVIN_LOG=warn (its per-request INFO audit line switched off) and SSL_CERT_FILE pointing at
the test CA, so that its proxy trusts the upstream.

Usage: reverse_proxy.py LOADGEN [--seconds S] [--warmup S] [--concurrency 1,16,128]
                                [--tls-concurrency 1,16,128] [--rounds N] [--threads N]
                                [--no-tls] [--keep]
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
QUORVIN = os.environ.get("QUORVIN_BIN", str(REPO / "build" / "src" / "cli" / "quorvin"))
CLK_TCK = os.sysconf("SC_CLK_TCK")
SECRET = "bench-secret-0123456789abcdef"
# Measured on another machine (requests per second at concurrency 1 / 16 / 128).
REFERENCE = {"direct": {1: 10_500, 16: 18_400, 128: 20_600}, "nginx": {1: 5_000, 16: 10_700, 128: 11_100}}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            sys.exit(f"{what} exited early with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{what} did not start listening on {port}")


def fields(text):
    out = {}
    for line in text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out[k] = float(v)
    return out


def cpu_seconds(pid):
    """utime + stime of a whole process (all its threads)."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    rest = stat[stat.rindex(")") + 2:].split()
    return (int(rest[11]) + int(rest[12])) / CLK_TCK


def children(pid):
    out = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        out += [int(p) for p in (task / "children").read_text().split()]
    return out


def make_test_ca(d: Path):
    """A P-256 CA and a server certificate for 127.0.0.1, with the openssl command line."""
    def run(*a):
        subprocess.run(["openssl", *a], check=True, capture_output=True, cwd=d)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=bench upstream CA", "-keyout", "ca.key", "-out", "ca.crt")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", "server.key", "-out", "server.csr")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "ext.cnf", "-out", "server.crt")


NGINX_HEAD = """daemon off;
master_process on;
worker_processes auto;
error_log /dev/stderr warn;
pid {dir}/nginx.pid;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  default_type text/plain;
  ssl_session_tickets off;
  ssl_session_cache off;
"""

UPSTREAM_CONF = NGINX_HEAD + """  server {{
    listen 127.0.0.1:{http} backlog=4096;
    location / {{ return 200 "ok"; }}
  }}
  server {{
    listen 127.0.0.1:{https} ssl backlog=4096;
    ssl_certificate {certs}/server.crt;
    ssl_certificate_key {certs}/server.key;
    location / {{ return 200 "ok"; }}
  }}
}}
"""

# No upstream keep-alive: HTTP/1.0 and "Connection: close" towards the upstream, one
# upstream connection per request, as quorvin does.
PROXY_CONF = NGINX_HEAD + """  server {{
    listen 127.0.0.1:{http} backlog=4096;
    location /svc/ {{
      proxy_pass http://127.0.0.1:{up_http}/;
      proxy_http_version 1.0;
      proxy_set_header Connection close;
      proxy_set_header Authorization "Bearer {secret}";
    }}
  }}
  server {{
    listen 127.0.0.1:{https} ssl backlog=4096;
    ssl_certificate {certs}/server.crt;
    ssl_certificate_key {certs}/server.key;
    location / {{
      proxy_pass https://127.0.0.1:{up_https};
      proxy_http_version 1.0;
      proxy_set_header Connection close;
      proxy_set_header Authorization "Bearer {secret}";
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate {certs}/ca.crt;
      proxy_ssl_session_reuse off;
    }}
  }}
}}
"""

POLICY = """[meta]
version = 1
default_action = "allow"

[network]
allowed_hosts = ["127.0.0.1"]

[network.routes.svc]
upstream = "http://127.0.0.1:{up_http}"
credential_key = "env://SVC_SECRET"
env_var = "SVC_TOKEN"

[network.routes.sec]
upstream = "https://127.0.0.1:{up_https}"
credential_key = "env://SVC_SECRET"
env_var = "SEC_TOKEN"
"""


class Nginx:
    def __init__(self, name, directory, conf):
        self.name = name
        directory.mkdir()
        (directory / "nginx.conf").write_text(conf)
        self.log = open(directory / "stderr.log", "w")
        self.proc = subprocess.Popen(["nginx", "-p", str(directory), "-c", str(directory / "nginx.conf"),
                                      "-e", "stderr"], stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def cpu(self):
        """CPU seconds of the worker processes (the master only supervises)."""
        return sum(cpu_seconds(p) for p in children(self.proc.pid))

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Bench:
    def __init__(self, args, tmp):
        self.args = args
        self.tmp = tmp
        self.ports = {k: free_port() for k in ("up_http", "up_https", "px_http", "px_https")}
        make_test_ca(tmp)
        self.ca = tmp / "ca.crt"
        self.upstream = Nginx("upstream", tmp / "upstream",
                              UPSTREAM_CONF.format(dir=tmp / "upstream", certs=tmp, http=self.ports["up_http"],
                                                   https=self.ports["up_https"]))
        self.nginx = Nginx("nginx", tmp / "proxy",
                           PROXY_CONF.format(dir=tmp / "proxy", certs=tmp, http=self.ports["px_http"],
                                             https=self.ports["px_https"], up_http=self.ports["up_http"],
                                             up_https=self.ports["up_https"], secret=SECRET))
        for key, proc in (("up_http", self.upstream), ("up_https", self.upstream), ("px_http", self.nginx),
                          ("px_https", self.nginx)):
            wait_listening(self.ports[key], proc.proc, proc.name)
        self.policy = tmp / "policy.toml"
        self.policy.write_text(POLICY.format(**self.ports))
        self.quorvin_log_lines = 0
        self.quorvin_warn_lines = 0
        self.quorvin_audit_full_lines = 0
        # CPU of a `quorvin run` around /bin/true (policy load, proxy start): taken off every
        # quorvin measurement so that only the requests are counted.
        self.quorvin_start_cpu = statistics.median(self.quorvin_tree_cpu(["/bin/true"])[1] for _ in range(3))

    def stop(self):
        self.nginx.stop()
        self.upstream.stop()

    def load_args(self, c, out):
        return ["-c", str(c), "-d", str(self.args.seconds), "-w", str(self.args.warmup),
                "-t", str(min(self.args.threads, c)), "-o", str(out)]

    def generator(self, argv, env, out, watch=None):
        """Runs the generator with `env` added; returns its fields and the watched CPU seconds."""
        before = watch() if watch else 0.0
        r = subprocess.run([self.args.loadgen, *argv], env=os.environ | env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        after = watch() if watch else 0.0
        if r.returncode != 0:
            sys.exit(f"load generator failed ({r.returncode}): {r.stderr}")
        if r.stderr.strip():
            print(f"    [{r.stderr.strip()}]", file=sys.stderr)
        f = fields(out.read_text())
        f["proxy_cpu_s"] = after - before
        return f

    def quorvin_tree_cpu(self, agent):
        """Runs `quorvin run -- AGENT`; its exit status and the CPU seconds of quorvin and its
        reaped descendants (the agent included). Its log goes to quorvin.log."""
        env = os.environ | {"QUORVIN_PYTHONPATH": str(REPO / "python"), "QUORVIN_LOG": "warn", "SVC_SECRET": SECRET,
                            "SSL_CERT_FILE": str(self.ca)}
        with open(self.tmp / "quorvin.log", "w") as log:
            proc = subprocess.Popen([QUORVIN, "run", "--policy", str(self.policy), "--", *agent], env=env,
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            _, status, usage = os.wait4(proc.pid, 0)
        return os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime

    def quorvin(self, agent_argv, out):
        """`quorvin run` with the generator as its agent; proxy CPU from the whole process tree
        less what the generator reports for itself and less the start-up baseline."""
        code, cpu = self.quorvin_tree_cpu([self.args.loadgen, *agent_argv])
        text = (self.tmp / "quorvin.log").read_text(errors="replace")
        lines = text.splitlines()
        self.quorvin_log_lines += len(lines)
        self.quorvin_warn_lines += sum(" WARN" in line for line in lines)
        self.quorvin_audit_full_lines += sum("audit buffer full" in line for line in lines)
        if code != 0 or not out.exists():
            sys.exit(f"quorvin run failed ({code}):\n{text[-3000:]}")
        f = fields(out.read_text())
        f["proxy_cpu_s"] = cpu - f["cpu_s"] - self.quorvin_start_cpu
        out.unlink()
        return f

    def plain(self, variant, c):
        out = self.tmp / "result.txt"
        argv = ["--service", "SVC", *self.load_args(c, out)]
        if variant == "direct":
            env = {"SVC_BASE_URL": f"http://127.0.0.1:{self.ports['up_http']}", "SVC_TOKEN": "unused"}
            return self.generator(argv, env, out, self.upstream.cpu)
        if variant == "nginx":
            env = {"SVC_BASE_URL": f"http://127.0.0.1:{self.ports['px_http']}/svc", "SVC_TOKEN": "unused"}
            return self.generator(argv, env, out, self.nginx.cpu)
        return self.quorvin(argv, out)

    def tls(self, variant, c):
        out = self.tmp / "result.txt"
        no_proxy = {"HTTPS_PROXY": "", "https_proxy": ""}
        if variant == "direct":
            argv = ["--url", f"https://127.0.0.1:{self.ports['up_https']}/v1/ping", *self.load_args(c, out)]
            return self.generator(argv, no_proxy | {"SSL_CERT_FILE": str(self.ca)}, out, self.upstream.cpu)
        if variant == "nginx":
            argv = ["--url", f"https://127.0.0.1:{self.ports['px_https']}/v1/ping", *self.load_args(c, out)]
            return self.generator(argv, no_proxy | {"SSL_CERT_FILE": str(self.ca)}, out, self.nginx.cpu)
        # Through HTTPS_PROXY with CONNECT; the agent trusts the bundle quorvin gives it.
        argv = ["--url", f"https://127.0.0.1:{self.ports['up_https']}/v1/ping", "--token-env", "SEC_TOKEN",
                *self.load_args(c, out)]
        return self.quorvin(argv, out)


def per_request_us(f):
    return f["proxy_cpu_s"] / f["all_requests"] * 1e6 if f["all_requests"] else float("nan")


def median_result(runs):
    keys = ("rps", "p50_us", "p99_us", "errors")
    m = {k: statistics.median(r[k] for r in runs) for k in keys}
    m["cpu_us"] = statistics.median(per_request_us(r) for r in runs)
    return m


def table(title, results, concurrencies, variants, proxy_names, targets):
    print(f"\n{title}")
    print(f"  {'conc':>4}  {'variant':<14} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'proxy CPU us/req':>17}"
          f" {'errors':>7}")
    verdicts = []
    for c in concurrencies:
        for v in variants:
            m = results[(v, c)]
            cpu = "-" if v == "direct" else f"{m['cpu_us']:.1f}"
            print(f"  {c:>4}  {proxy_names[v]:<14} {m['rps']:>9.0f} {m['p50_us'] / 1000:>8.2f}"
                  f" {m['p99_us'] / 1000:>8.2f} {cpu:>17} {m['errors']:>7.0f}")
        q, n, d = results[("quorvin", c)], results[("nginx", c)], results[("direct", c)]
        rps_ratio, p99_ratio = q["rps"] / n["rps"], q["p99_us"] / n["p99_us"]
        print(f"        ratio quorvin/nginx: req/s {rps_ratio:.2f}, p99 {p99_ratio:.2f};"
              f" quorvin/direct: req/s {q['rps'] / d['rps']:.2f}, p99 {q['p99_us'] / d['p99_us']:.2f}")
        if targets:
            verdicts.append((c, rps_ratio >= 1.0, p99_ratio <= 1.5))
    if targets:
        print("  targets (req/s >= nginx, p99 <= 1.5 x nginx):")
        for c, rps_ok, p99_ok in verdicts:
            print(f"    concurrency {c:>3}: req/s {'met' if rps_ok else 'MISSED'}, p99 {'met' if p99_ok else 'MISSED'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("loadgen")
    ap.add_argument("--seconds", type=float, default=10.0, help="measured seconds per variant and concurrency")
    ap.add_argument("--warmup", type=float, default=1.0, help="warm-up seconds before each measurement")
    ap.add_argument("--concurrency", default="1,16,128")
    ap.add_argument("--tls-concurrency", default="1,16,128")
    ap.add_argument("--rounds", type=int, default=1, help="interleaved rounds; medians are reported")
    ap.add_argument("--threads", type=int, default=1, help="load generator threads")
    ap.add_argument("--no-tls", action="store_true", help="skip the intercepted HTTPS part")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    if not shutil.which("nginx"):
        sys.exit("nginx is not installed")
    concurrencies = [int(x) for x in args.concurrency.split(",") if x]
    tls_concurrencies = [] if args.no_tls else [int(x) for x in args.tls_concurrency.split(",") if x]

    tmp = Path(tempfile.mkdtemp(prefix="quorvin-reverse-bench-"))
    bench = Bench(args, tmp)
    variants = ("direct", "nginx", "quorvin")
    plain = {key: [] for key in ((v, c) for v in variants for c in concurrencies)}
    tls = {key: [] for key in ((v, c) for v in variants for c in tls_concurrencies)}
    try:
        model = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                      if line.startswith("model name")), "?")
        nginx_version = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
        commit = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        print(f"machine: {os.cpu_count()} CPUs ({model}), kernel {os.uname().release}; {nginx_version};"
              f" quorvin {commit}")
        with open("/proc/loadavg") as f:
            print(f"load average before: {' '.join(f.read().split()[:3])}")
        for r in range(args.rounds):
            for kind, run, results, levels in (("plain", bench.plain, plain, concurrencies),
                                               ("tls  ", bench.tls, tls, tls_concurrencies)):
                for c in levels:
                    for v in variants:
                        res = run(v, c)
                        results[(v, c)].append(res)
                        print(f"  round {r + 1} {kind} {v:<7} c={c:<3} {res['rps']:>8.0f} req/s"
                              f"  p99 {res['p99_us'] / 1000:.2f} ms", file=sys.stderr, flush=True)
        with open("/proc/loadavg") as f:
            print(f"load average after: {' '.join(f.read().split()[:3])}")
    finally:
        bench.stop()
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print(f"kept {tmp}")

    print(f"{args.seconds:g} s measured per variant and concurrency after {args.warmup:g} s warm-up, "
          f"{args.rounds} round(s) (medians), one connection per request, load generator threads: {args.threads}")
    table("Plain HTTP GET through the reverse path (quorvin QUORVIN_LOG=warn)",
          {k: median_result(v) for k, v in plain.items()}, concurrencies, variants,
          {"direct": "direct", "nginx": "nginx", "quorvin": "quorvin"}, True)
    ref = REFERENCE
    print("  reference from another machine: direct " + " / ".join(f"{ref['direct'][c]}" for c in (1, 16, 128))
          + ", nginx " + " / ".join(f"{ref['nginx'][c]}" for c in (1, 16, 128)) + " req/s at 1 / 16 / 128")
    if tls_concurrencies:
        table("HTTPS GET, a full TLS handshake per request (leaf cache warm)",
              {k: median_result(v) for k, v in tls.items()}, tls_concurrencies, variants,
              {"direct": "direct TLS", "nginx": "nginx TLS->TLS", "quorvin": "quorvin CONNECT"}, False)
    print(f"\nquorvin wrote {bench.quorvin_log_lines} log lines in all at QUORVIN_LOG=warn:"
          f" {bench.quorvin_warn_lines} WARN, {bench.quorvin_audit_full_lines} of them \"Network audit buffer full\"")
    print("start-up CPU of `quorvin run -- /bin/true`, taken off quorvin's proxy CPU:"
          f" {bench.quorvin_start_cpu * 1000:.0f} ms")


if __name__ == "__main__":
    main()
