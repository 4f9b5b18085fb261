"""Name lookups per second: an agent's DNS questions answered by quorvin's resolver (a pinned
agent, transparent mode: the question is judged, then looked up with the system's resolver)
against the same client asking the system's resolver itself, in a network namespace of its own
whose resolver is tests/e2e/probes/far_dns.py. Interleaved rounds, medians.

Usage: resolver.py [--rounds N] [--queries N]   (inside the namespace, with /etc/resolv.conf
naming 127.0.0.53; bench/resolver.sh arranges both)
"""

import argparse
import os
import re
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
QUORVIN = os.environ.get("QUORVIN_BIN", str(REPO / "build" / "src" / "cli" / "quorvin"))

# Asks SERVER for NAME's A record COUNT times in a row on one connected socket.
CLIENT = r"""
import socket, sys, time
server, name, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.connect((server, 53))
start = time.perf_counter()
for i in range(count):
    s.send(i.to_bytes(2, "big") + b"\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + labels + b"\x00\x01\x00\x01")
    s.recv(512)
print(f"qps={count / (time.perf_counter() - start):.1f}")
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--queries", type=int, default=2000)
    a = ap.parse_args()
    env = dict(os.environ, QUORVIN_PYTHONPATH=str(REPO / "python"), QUORVIN_LOG="warn")
    with tempfile.TemporaryDirectory() as tmp:
        dns = subprocess.Popen(["/usr/bin/python3", str(REPO / "tests/e2e/probes/far_dns.py"), "127.0.0.53",
                                str(Path(tmp) / "asked"), "far.test=10.77.0.1"])
        time.sleep(0.5)
        policy = Path(tmp) / "policy.toml"
        policy.write_text('[meta]\nversion = 1\ndefault_action = "allow"\n[network]\nkernel_pin = true\n'
                          'allowed_hosts = ["far.test"]\n')
        variants = {
            "system resolver, unconfined": ["/usr/bin/python3", "-c", CLIENT, "127.0.0.53", "far.test", str(a.queries)],
            "quorvin's resolver, pinned": [QUORVIN, "run", "--policy", str(policy), "--", "/usr/bin/python3", "-c",
                                           CLIENT, "127.0.0.53", "far.test", str(a.queries)],
        }
        rates = {name: [] for name in variants}
        try:
            for r in range(a.rounds):
                for name in (variants if r % 2 == 0 else reversed(list(variants))):
                    out = subprocess.run(variants[name], env=env, check=True, capture_output=True, text=True).stdout
                    rates[name].append(float(re.search(r"qps=([0-9.]+)", out)[1]))
        finally:
            dns.kill()
    base = statistics.median(rates["system resolver, unconfined"])
    print(f"{a.rounds} rounds of {a.queries} sequential A questions; nproc={os.cpu_count()} kernel={os.uname().release}")
    for name, xs in rates.items():
        print(f"  {name:28s} {statistics.median(xs):8.0f} questions/s ({statistics.median(xs) / base:.2f}x)")


if __name__ == "__main__":
    main()
