#!/usr/bin/env bash
# Small GET requests through quorvin's reverse path (header injection), side by side in one
# run with the direct upstream and with nginx as a header-injecting reverse proxy, at
# concurrency 1, 16 and 128: requests per second and p99 latency; then intercepted HTTPS
# requests (CONNECT, TLS per request, warm leaf cache) beside direct HTTPS and nginx
# terminating and re-originating TLS. One connection per request at every hop, the same load
# generator for all (bench/http_load.c, the agent under `quorvin run`); an nginx upstream.
# Usage: bench/reverse_proxy.sh [--seconds S] [--warmup S] [--concurrency LIST]
#          [--tls-concurrency LIST] [--rounds N] [--threads N] [--no-tls] [--keep]
#   (build first; installs nginx with apt-get when missing; QUORVIN_BIN overrides the binary)
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v nginx >/dev/null && [[ ! -x /usr/sbin/nginx ]]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y nginx >/dev/null
fi
export PATH=$PATH:/usr/sbin
mkdir -p build/bench
load=build/bench/quorvin_http_load
if [[ ! -x $load || bench/http_load.c -nt $load ]]; then
  cc -O2 -Wall -Wextra -pthread -o "$load" bench/http_load.c -lssl -lcrypto
fi
exec /usr/bin/python3 bench/reverse_proxy.py "$load" "$@"
