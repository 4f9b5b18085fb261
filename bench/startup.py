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


TOMLLIB = "python3 -c 'import tomllib'"
YARDSTICK = str(REPO / "build" / "bench" / "quorvin_bench_yardstick")

POLICY_HEAD = '[meta]\nversion = 1\ndefault_action = "allow"\n'
SYSTEM = '"/lib", "/lib64", "/bin", "/etc"'


def main():
    with tempfile.TemporaryDirectory() as tmp:
        policies = {}
        for name, text in {
            "plain": f'[filesystem]\nread = ["/usr", {SYSTEM}]\n',
            "tree": f'[filesystem]\nread = ["/usr/**", {SYSTEM}]\n',
            "network": f'[filesystem]\nread = ["/usr", {SYSTEM}]\n[network]\nallowed_hosts = ["example.com"]\n',
        }.items():
            policies[name] = Path(tmp) / f"{name}.toml"
            policies[name].write_text(POLICY_HEAD + text)
        env = dict(os.environ, QUORVIN_PYTHONPATH=str(REPO / "python"), QUORVIN_LOG="warn")
        run = [QUORVIN, "run", "--policy"]
        commands = {
            "quorvin run -- /bin/true": [*run, str(policies["plain"]), "--", "/bin/true"],
            "quorvin, read /usr/**": [*run, str(policies["tree"]), "--", "/bin/true"],
            "quorvin, [network]": [*run, str(policies["network"]), "--", "/bin/true"],
            "bare supervisor (yardstick)": [YARDSTICK, "--", "/bin/true"],
            TOMLLIB: ["/usr/bin/python3", "-c", "import tomllib"],
            # What reading a TOML policy costs the interpreter by itself (no site, no policy).
            "python3 -I -S -c 'import tomllib'": ["/usr/bin/python3", "-I", "-S", "-c", "import tomllib"],
            "python3 -I -S -c pass": ["/usr/bin/python3", "-I", "-S", "-c", "pass"],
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
    ours, bare = medians["quorvin run -- /bin/true"], medians["bare supervisor (yardstick)"]
    print(f"ratio quorvin / bare supervisor:             {ours / bare:.2f} (target <= 1.3)")
    print(f"ratio quorvin [network] / bare supervisor:   {medians['quorvin, [network]'] / bare:.2f} (target <= 1.5)")
    print(f"ratio read /usr/** / read /usr:              {medians['quorvin, read /usr/**'] / ours:.2f} (target <= 1.3)")
    print(f"ratio quorvin / python3 import tomllib:      {ours / medians[TOMLLIB]:.2f}")
    toml = medians["python3 -I -S -c 'import tomllib'"] - medians["python3 -I -S -c pass"]
    floor = bare + toml
    print(f"floor: bare supervisor + the TOML reader's import ({toml:.1f} ms) = {floor:.1f} ms; "
          f"quorvin / floor {ours / floor:.2f}, [network] / floor {medians['quorvin, [network]'] / floor:.2f}")
    print(f"ratio quorvin / bare /bin/true:              {ours / medians['/bin/true']:.1f}")


if __name__ == "__main__":
    main()
