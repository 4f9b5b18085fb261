#!/usr/bin/env bash
# Transparent egress against CONNECT tunnels: set-up and single-stream rate, pinned and not,
# in a network namespace the script makes (a user namespace too when not run as root).
# Usage: bench/transparent.sh [--rounds N] [--count N] [--mib N]   (build first)
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build/bench
client=build/bench/quorvin_transparent_client
if [[ ! -x $client || bench/transparent_client.c -nt $client ]]; then
  cc -O2 -Wall -Wextra -pthread -o "$client" bench/transparent_client.c
fi
if [[ $(id -u) == 0 ]]; then ns=(unshare -n); else ns=(unshare --map-current-user --keep-caps -n); fi
exec "${ns[@]}" /usr/bin/python3 bench/transparent.py "$client" "$@"
