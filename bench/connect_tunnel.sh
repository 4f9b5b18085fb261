#!/usr/bin/env bash
# CONNECT tunnels through quorvin's proxy (run standalone in its test harness) side by side
# with a direct connection and tinyproxy (squid too when installed): bulk throughput through
# one and through 64 concurrent tunnels, set-up latency of 1000 sequential tunnels, and the
# resident memory of idle tunnels. All on loopback; interleaved rounds, medians, ratios.
# Usage: bench/connect_tunnel.sh [--rounds N] [--single-mib N] [--multi-mib N] [--setup-count N]
#   (build first; installs tinyproxy with apt-get when missing; QUORVIN_PROXY_HARNESS overrides
#   the harness binary)
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v tinyproxy >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y tinyproxy >/dev/null
fi
mkdir -p build/bench
blast=build/bench/quorvin_tcp_blast
if [[ ! -x $blast || bench/tcp_blast.c -nt $blast ]]; then
  cc -O2 -Wall -Wextra -pthread -o "$blast" bench/tcp_blast.c
fi
exec /usr/bin/python3 bench/connect_tunnel.py "$blast" "$@"
