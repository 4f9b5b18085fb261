#!/usr/bin/env bash
# Start-up cost of `quorvin run` (no network section) around /bin/true, side by side with
# the embedded interpreter's own start (`python3 -c 'import tomllib'`) and a bare /bin/true.
# Usage: bench/startup.sh [RUNS]   (QUORVIN_BIN overrides the binary)
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/startup.py "$@"
