#!/usr/bin/env bash
# Start-up cost of `quorvin run` around /bin/true (a filesystem policy; the same with a tree
# pattern `/usr/**`; the same with a [network] section, which starts the proxy), side by side
# with a bare supervisor that embeds the interpreter, makes one call and runs the same program
# (the launch gate's yardstick), the interpreter's own start (`python3 -c 'import tomllib'`)
# and a bare /bin/true.
# Usage: bench/startup.sh [RUNS]   (QUORVIN_BIN overrides the binary)
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/startup.py "$@"
