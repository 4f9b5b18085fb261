#!/usr/bin/env bash
# Upload throughput over loopback TCP in 16 KiB send() calls, natively and under
# `quorvin run` with kernel_pin = true and the sink's port in allowed_local_ports (the sink
# listens on 127.0.0.1 outside the sandbox), side by side in one run.
# Usage: bench/pinned_upload.sh [--rounds N] [--mib N] [--chunk BYTES]
#   (build first; QUORVIN_BIN overrides the binary)
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build/bench
blast=build/bench/quorvin_tcp_blast
uploader=build/bench/quorvin_upload16k
if [[ ! -x $blast || bench/tcp_blast.c -nt $blast ]]; then
  cc -O2 -Wall -Wextra -pthread -o "$blast" bench/tcp_blast.c
fi
if [[ ! -x $uploader || bench/upload16k.c -nt $uploader ]]; then
  cc -O2 -Wall -Wextra -o "$uploader" bench/upload16k.c
fi
exec /usr/bin/python3 bench/pinned_upload.py "$blast" "$uploader" "$@"
