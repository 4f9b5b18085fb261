"""Times whole commands, interleaved run by run so drift hits all alike; prints medians and ratios."""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 40
QUORVIN = os.environ.get("QUORVIN_BIN", str(REPO / "build" / "src" / "cli" / "quorvin"))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        policy = Path(tmp) / "policy.toml"
        policy.write_text(
            '[meta]\nversion = 1\ndefault_action = "allow"\n'
            '[filesystem]\nread = ["/usr", "/lib", "/lib64", "/bin", "/etc"]\n'
        )
        env = dict(os.environ, PYTHONPATH=str(REPO / "python"), QUORVIN_LOG="warn")
        commands = {
            "quorvin run -- /bin/true": [QUORVIN, "run", "--policy", str(policy), "--", "/bin/true"],
            "python3 -c 'import tomllib'": ["/usr/bin/python3", "-c", "import tomllib"],
            "/bin/true": ["/bin/true"],
        }
        times = {name: [] for name in commands}
        for _ in range(3):  # warm the page cache
            for argv in commands.values():
                subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
        for _ in range(RUNS):
            for name, argv in commands.items():
                start = time.perf_counter()
                subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
                times[name].append(time.perf_counter() - start)

    medians = {name: statistics.median(t) * 1000 for name, t in times.items()}
    print(f"runs per command: {RUNS} (interleaved), median wall time")
    for name, ms in medians.items():
        print(f"  {name:32s} {ms:8.2f} ms")
    base = medians["python3 -c 'import tomllib'"]
    print(f"ratio quorvin / python3 import tomllib: {medians['quorvin run -- /bin/true'] / base:.2f} (target <= 1.3)")
    print(f"ratio quorvin / bare /bin/true:         {medians['quorvin run -- /bin/true'] / medians['/bin/true']:.1f}")


if __name__ == "__main__":
    main()
