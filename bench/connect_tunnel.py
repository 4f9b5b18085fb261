"""CONNECT tunnels through quorvin's proxy, side by side with a direct connection and with
tinyproxy (and squid when it is installed), interleaved round by round; prints medians and ratios.

Measures bulk throughput through one tunnel and through 64 concurrent tunnels, the set-up
latency of sequential tunnels (connect, CONNECT, read the 200; "direct" is the bare connect),
the proxy process's CPU time per GB relayed, and the resident memory each idle tunnel costs
the proxy process. Set-up is also timed through "floor", the least any proxy can do (a
blocking loop in BLAST that accepts, reads the head, connects and answers 200, with no
relay and no checks): what this machine allows at all.

Usage: connect_tunnel.py BLAST [--rounds N] [--single-mib N] [--multi-mib N] [--streams N]
                               [--setup-count N] [--idle N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from reverse_proxy import cpu_seconds, fields, free_port, wait_listening

REPO = Path(__file__).resolve().parents[1]
HARNESS = os.environ.get("QUORVIN_PROXY_HARNESS",
                         str(REPO / "build" / "tests" / "e2e" / "harness" / "quorvin_proxy_harness"))
MIB = 1 << 20
SQUID_REFERENCE_MB_S = 1160.0  # 64 tunnels through squid, measured on another machine


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class Proxy:
    def __init__(self, name, argv, port=None, env=None, cwd=None):
        self.name = name
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, cwd=cwd, text=True)
        if port is None:
            line = self.proc.stdout.readline()
            if not line.startswith("port="):
                sys.exit(f"{name}: unexpected first line {line!r}")
            port = int(line.strip().split("=")[1])
        self.port = port
        # The proxy writes a line per tunnel to its standard output; an undrained pipe would
        # block it once full.
        self.lines = 0
        self.sample = ""
        threading.Thread(target=self._drain, daemon=True).start()
        wait_listening(port, self.proc, name)

    def _drain(self):
        for line in self.proc.stdout:
            self.lines += 1
            self.sample = self.sample or line.strip()

    def stop(self):
        if self.proc.poll() is not None:
            return
        self.proc.stdin.close()  # the harness ends when its input does
        try:
            self.proc.wait(timeout=1 if self.name == "quorvin" else 0)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def start_tinyproxy(tmp):
    port = free_port()
    conf = Path(tmp) / "tinyproxy.conf"
    # No ConnectPort lines: CONNECT to any port. No Syslog: the log goes to a file, critical only.
    conf.write_text(
        f"Port {port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 1024\nAllow 127.0.0.1\n"
        f"LogLevel Critical\nLogFile \"{tmp}/tinyproxy.log\"\nPidFile \"{tmp}/tinyproxy.pid\"\n"
        "DisableViaHeader Yes\n")
    return Proxy("tinyproxy", [shutil.which("tinyproxy"), "-d", "-c", str(conf)], port=port)


def start_squid(tmp):
    port = free_port()
    conf = Path(tmp) / "squid.conf"
    conf.write_text(
        f"http_port 127.0.0.1:{port}\nhttp_access allow all\n"
        "cache deny all\ncache_mem 8 MB\nmaximum_object_size_in_memory 0 KB\n"
        f"access_log none\ncache_log {tmp}/squid-cache.log\npid_filename {tmp}/squid.pid\n"
        f"coredump_dir {tmp}\nmax_filedescriptors 4096\nworkers 1\nshutdown_lifetime 0 seconds\n")
    return Proxy("squid", [shutil.which("squid"), "-N", "-f", str(conf)], port=port)


def run_blast(blast, *args):
    out = subprocess.run([blast, *map(str, args)], check=True, capture_output=True, text=True).stdout
    return fields(out)


def idle_memory(blast, start, count):
    """Resident KiB a freshly started proxy grows by per idle established tunnel (a fresh
    process, so no memory freed by earlier tunnels is reused; a few tunnels opened and closed
    first so that thread arenas and the like already exist)."""
    proxy = start()
    try:
        run_blast(blast, "setup", 20, proxy.port)
        time.sleep(0.3)
        before = rss_kib(proxy.proc.pid)
        p = subprocess.Popen([blast, "idle", str(count), str(proxy.port)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        if p.stdout.readline().strip() != "ready":
            sys.exit(f"idle tunnels through {proxy.name} failed")
        time.sleep(0.3)
        after = rss_kib(proxy.proc.pid)
        p.stdin.write("\n")
        p.stdin.close()
        p.wait()
    finally:
        proxy.stop()
    return (after - before) / count, before, after


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("blast")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--single-mib", type=int, default=1024)
    ap.add_argument("--multi-mib", type=int, default=16, help="MiB per tunnel in the concurrent run")
    ap.add_argument("--streams", type=int, default=64)
    ap.add_argument("--setup-count", type=int, default=1000)
    ap.add_argument("--idle", type=int, default=200)
    a = ap.parse_args()

    env = dict(os.environ, QUORVIN_LOG="warn")
    with tempfile.TemporaryDirectory() as tmp:
        def start_quorvin():
            return Proxy("quorvin", [HARNESS, "--max-connections", "0"], env=env)

        proxies = {"quorvin": start_quorvin(), "tinyproxy": start_tinyproxy(tmp)}
        if shutil.which("squid"):
            proxies["squid"] = start_squid(tmp)
        floor = Proxy("floor", [a.blast, "floor-proxy"])
        try:
            results = measure(a, proxies, floor.port)
            q = proxies["quorvin"]
            results["stdout_note"] = f"quorvin's proxy wrote {q.lines} lines to standard output, e.g. {q.sample[:160]!r}"
        finally:
            for p in (*proxies.values(), floor):
                p.stop()
        idle = {}
        for name, start in (("quorvin", start_quorvin), ("tinyproxy", lambda: start_tinyproxy(tmp))):
            runs = [idle_memory(a.blast, start, a.idle) for _ in range(3)]
            idle[name] = sorted(runs)[1]
    report(a, results, idle, list(proxies))


def measure(a, proxies, floor_port):
    variants = ["direct", *proxies]
    setup_variants = [*variants, "floor"]
    port = {"direct": 0, "floor": floor_port, **{n: p.port for n, p in proxies.items()}}
    single = {v: [] for v in variants}
    multi = {v: [] for v in variants}
    setup_median = {v: [] for v in setup_variants}
    setup_p99 = {v: [] for v in setup_variants}
    cpu_per_gb = {v: [] for v in proxies}
    single_bytes = a.single_mib * MIB
    multi_bytes = a.multi_mib * MIB

    def timed(v, *args):
        before = cpu_seconds(proxies[v].proc.pid) if v in proxies else 0
        r = run_blast(a.blast, *args)
        if v in proxies:
            cpu_per_gb[v].append((cpu_seconds(proxies[v].proc.pid) - before) / (r["bytes"] / 1e9))
        return r

    for v in variants:  # warm up every path once
        run_blast(a.blast, "bulk", 4, 4 * MIB, port[v])
    for v in setup_variants:
        run_blast(a.blast, "setup", 50, port[v])
    for r in range(a.rounds):
        order = variants[r % len(variants):] + variants[:r % len(variants)]
        for v in order:
            single[v].append(timed(v, "bulk", 1, single_bytes, port[v])["mb_per_s"])
        for v in order:
            multi[v].append(timed(v, "bulk", a.streams, multi_bytes, port[v])["mb_per_s"])
        for v in setup_variants[r % len(setup_variants):] + setup_variants[:r % len(setup_variants)]:
            s = run_blast(a.blast, "setup", a.setup_count, port[v])
            setup_median[v].append(s["median_us"])
            setup_p99[v].append(s["p99_us"])
    return {"single": single, "multi": multi, "setup_median": setup_median, "setup_p99": setup_p99,
            "cpu_per_gb": cpu_per_gb}


def report(a, results, idle, proxies):
    note = results.pop("stdout_note")
    med = {k: {v: statistics.median(xs) for v, xs in d.items()} for k, d in results.items()}
    variants = ["direct", *proxies]
    print(f"rounds: {a.rounds} (interleaved, order rotated each round); medians over rounds")
    print(f"machine: nproc={os.cpu_count()} kernel={os.uname().release}")
    print()

    def rng(xs):
        return f"[{min(xs):.0f}..{max(xs):.0f}]"

    print(f"bulk throughput, one tunnel, {a.single_mib} MiB (MB/s, median [min..max])")
    for v in variants:
        print(f"  {v:10s} {med['single'][v]:8.0f}  {rng(results['single'][v])}")
    print(f"bulk throughput, {a.streams} concurrent tunnels x {a.multi_mib} MiB (MB/s, median [min..max])")
    for v in variants:
        print(f"  {v:10s} {med['multi'][v]:8.0f}  {rng(results['multi'][v])}")
    print(f"tunnel set-up, {a.setup_count} sequential (us; direct = bare TCP connect, floor = least any proxy does)")
    for v in [*variants, "floor"]:
        print(f"  {v:10s} median {med['setup_median'][v]:7.1f}   p99 {med['setup_p99'][v]:8.1f}")
    print("proxy process CPU time per GB relayed (ms/GB, median over all bulk runs)")
    for v in proxies:
        print(f"  {v:10s} {statistics.median(results['cpu_per_gb'][v]) * 1000:8.0f}")
    print(f"resident memory per idle tunnel (VmRSS growth of a fresh proxy process with {a.idle} open tunnels, median of 3 processes)")
    for v, (per, before, after) in idle.items():
        print(f"  {v:10s} {per:6.1f} KiB  (VmRSS {before} -> {after} KiB)")
    print()

    def verdict(ok):
        return "met" if ok else "MISSED"

    q = med["single"]["quorvin"]
    r1 = q / med["single"]["direct"]
    print(f"ratio quorvin/direct, one tunnel:       {r1:.2f} (target >= 0.8: {verdict(r1 >= 0.8)})")
    print(f"ratio quorvin/tinyproxy, one tunnel:    {q / med['single']['tinyproxy']:.2f}")
    qm = med["multi"]["quorvin"]
    print(f"ratio quorvin/direct, {a.streams} tunnels:      {qm / med['multi']['direct']:.2f}")
    print(f"ratio quorvin/tinyproxy, {a.streams} tunnels:   {qm / med['multi']['tinyproxy']:.2f}")
    squid = med["multi"].get("squid")
    if squid:
        print(f"ratio quorvin/squid, {a.streams} tunnels:       {qm / squid:.2f} "
              f"(target >= 1.0: {verdict(qm >= squid)})")
    print(f"quorvin {a.streams} tunnels vs squid reference {SQUID_REFERENCE_MB_S:.0f} MB/s (other machine): "
          f"{qm / SQUID_REFERENCE_MB_S:.2f} (target >= 1.0: {verdict(qm >= SQUID_REFERENCE_MB_S)})")
    rs = med["setup_median"]["quorvin"] / med["setup_median"]["tinyproxy"]
    print(f"ratio quorvin/tinyproxy set-up median:  {rs:.2f} (target <= 0.5: {verdict(rs <= 0.5)})")
    print(f"ratio quorvin/tinyproxy set-up p99:     "
          f"{med['setup_p99']['quorvin'] / med['setup_p99']['tinyproxy']:.2f}")
    print(f"ratio floor/tinyproxy set-up median:    "
          f"{med['setup_median']['floor'] / med['setup_median']['tinyproxy']:.2f} (the best any proxy can reach here)")
    print(note)
    per = idle["quorvin"][0]
    print(f"quorvin memory per idle tunnel:         {per:.1f} KiB (target < 64 KiB: {verdict(per < 64)})")


if __name__ == "__main__":
    main()
