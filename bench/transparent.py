"""Transparent egress against CONNECT tunnels, in a network namespace of its own where the
server listens on 10.77.0.1 (not loopback, so that a pinned agent's connect to it is
redirected): the set-up of one exchange (connect, request, answer) and the single-stream
upload rate, for
  - a pinned agent connecting straight to the server (transparent),
  - a pinned agent using CONNECT through HTTPS_PROXY,
  - an unpinned agent using CONNECT (the baseline),
  - the first again while the agent launches programs without pause (each launch judged by
    the policy module),
each under `quorvin run`, in interleaved rounds; medians and ratios to the baseline.

Usage: transparent.py CLIENT [--rounds N] [--count N] [--mib N]   (inside the namespace)
"""

import argparse
import os
import re
import statistics
import subprocess
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
QUORVIN = os.environ.get("QUORVIN_BIN", str(REPO / "build" / "src" / "cli" / "quorvin"))


def fields(text):
    return {m[1]: float(m[2]) for m in re.finditer(r"^([a-z_]+)=([0-9.]+)$", text, re.M)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("client")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--mib", type=int, default=256)
    a = ap.parse_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", "10.77.0.1/32", "dev", "lo"], check=True)
    server = subprocess.Popen([a.client, "serve"], stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split("=")[1])
    env = dict(os.environ, QUORVIN_PYTHONPATH=str(REPO / "python"), QUORVIN_LOG="warn")
    try:
        with tempfile.TemporaryDirectory() as tmp:
            def policy(name, pinned):
                path = Path(tmp) / f"{name}.toml"
                path.write_text('[meta]\nversion = 1\ndefault_action = "allow"\n[network]\n'
                                f'kernel_pin = {"true" if pinned else "false"}\nallowed_hosts = ["10.77.0.1:{port}"]\n')
                return str(path)
            variants = {
                "pinned, transparent": (policy("pinned", True), "direct"),
                "pinned, CONNECT": (policy("pinned", True), "connect"),
                "unpinned, CONNECT": (policy("unpinned", False), "connect"),
                "transparent, launching": (policy("pinned", True), "launching"),
            }
            setup = {name: [] for name in variants}
            rate = {name: [] for name in variants}
            for r in range(a.rounds):
                names = list(variants) if r % 2 == 0 else list(reversed(variants))
                for name in names:
                    p, mode = variants[name]
                    def run(count, size):
                        client = [a.client, "direct" if mode == "launching" else mode, "10.77.0.1", str(port), str(count),
                                  str(size)]
                        if mode == "launching":
                            client = ["sh", "-c", '(while :; do /bin/true; done) & "$@"; kill $!', "sh", *client]
                        return fields(subprocess.run([QUORVIN, "run", "--policy", p, "--", *client], env=env,
                                                     check=True, capture_output=True, text=True).stdout)
                    setup[name].append(run(a.count, 0)["median_us"])
                    rate[name].append(run(1, a.mib << 20)["mb_per_s"])
    finally:
        server.kill()
    base = "unpinned, CONNECT"
    print(f"{a.rounds} rounds (interleaved); set-up: median of {a.count} sequential exchanges; "
          f"rate: one {a.mib} MiB upload; nproc={os.cpu_count()} kernel={os.uname().release}")
    for name in variants:
        s, t = statistics.median(setup[name]), statistics.median(rate[name])
        print(f"  {name:22s} set-up {s:7.1f} us ({s / statistics.median(setup[base]):.2f}x)  "
              f"rate {t:7.0f} MB/s ({t / statistics.median(rate[base]):.2f}x)")


if __name__ == "__main__":
    main()
