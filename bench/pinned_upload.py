"""Upload throughput over loopback in 16 KiB send() calls, natively and under `quorvin run`
with egress pinning (kernel_pin) allowing the sink's port, interleaved run by run; prints
medians and the ratio.

Usage: pinned_upload.py BLAST UPLOADER [--rounds N] [--mib N] [--chunk N]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
QUORVIN = os.environ.get("QUORVIN_BIN", str(REPO / "build" / "src" / "cli" / "quorvin"))


def fields(text):
    """key=number lines of the uploader; quorvin's own log lines share the output."""
    out = {}
    for line in text.splitlines():
        m = re.fullmatch(r"([a-z_]+)=([0-9.]+)", line.strip())
        if m:
            out[m[1]] = float(m[2])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("blast")
    ap.add_argument("uploader")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--chunk", type=int, default=16384)
    a = ap.parse_args()

    sink = subprocess.Popen([a.blast, "sink"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = sink.stdout.readline()
    if not line.startswith("port="):
        sys.exit(f"sink: unexpected first line {line!r}")
    port = int(line.strip().split("=")[1])
    env = dict(os.environ, QUORVIN_PYTHONPATH=str(REPO / "python"), QUORVIN_LOG="warn")
    upload = [a.uploader, str(port), str(a.mib << 20), str(a.chunk)]
    try:
        with tempfile.TemporaryDirectory() as tmp:
            policy = Path(tmp) / "policy.toml"
            policy.write_text(
                '[meta]\nversion = 1\ndefault_action = "allow"\n'
                f"[network]\nkernel_pin = true\nallowed_local_ports = [{port}]\n")
            commands = {
                "native": upload,
                "quorvin run, kernel_pin": [QUORVIN, "run", "--policy", str(policy), "--", *upload],
            }
            rates = {name: [] for name in commands}
            for argv in commands.values():  # warm up
                subprocess.run(argv[:-3] + [str(port), str(64 << 20), str(a.chunk)], env=env, check=True,
                               capture_output=True)
            for r in range(a.rounds):
                names = list(commands)
                if r % 2:
                    names.reverse()
                for name in names:
                    p = subprocess.run(commands[name], env=env, check=True, capture_output=True, text=True)
                    rates[name].append(fields(p.stdout)["mb_per_s"])
    finally:
        sink.stdin.close()
        sink.wait()

    med = {name: statistics.median(xs) for name, xs in rates.items()}
    print(f"upload of {a.mib} MiB to 127.0.0.1:{port} in {a.chunk}-byte send() calls "
          f"({(a.mib << 20) // a.chunk} calls per run)")
    print(f"runs: {a.rounds} each (interleaved, order alternated); machine: nproc={os.cpu_count()} "
          f"kernel={os.uname().release}")
    for name, xs in rates.items():
        print(f"  {name:26s} median {med[name]:8.0f} MB/s  [{min(xs):.0f}..{max(xs):.0f}]")
    ratio = med["quorvin run, kernel_pin"] / med["native"]
    print(f"ratio pinned/native: {ratio:.2f} (target >= 0.8: {'met' if ratio >= 0.8 else 'MISSED'})")


if __name__ == "__main__":
    main()
