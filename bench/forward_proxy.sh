#!/usr/bin/env bash
# Plain HTTP through a forward proxy: quorvin side by side with nginx set up as a forward
# proxy and squid (when installed), and the upstream direct; see bench/forward_proxy.py.
# Usage: bench/forward_proxy.sh [--seconds S] [--rounds N] [--concurrency 1,16,128]
set -euo pipefail
cd "$(dirname "$0")/.."
load=build/bench/quorvin_http_load
if [[ ! -x $load || bench/http_load.c -nt $load ]]; then
  cc -O2 -Wall -Wextra -pthread -o "$load" bench/http_load.c -lssl -lcrypto
fi
exec /usr/bin/python3 bench/forward_proxy.py "$load" "$@"
