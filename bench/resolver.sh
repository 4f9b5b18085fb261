#!/usr/bin/env bash
# Name lookups per second through quorvin's resolver against the system's, in a network and
# mount namespace the script makes (a user namespace too when not run as root).
# Usage: bench/resolver.sh [--rounds N] [--queries N]   (build first)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) == 0 ]]; then ns=(unshare -n -m); else ns=(unshare --map-current-user --keep-caps -n -m); fi
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
printf 'nameserver 127.0.0.53\noptions timeout:1 attempts:1\n' >"$conf"
"${ns[@]}" sh -c 'ip link set lo up && mount --bind "$1" /etc/resolv.conf && shift && exec /usr/bin/python3 bench/resolver.py "$@"' \
  sh "$conf" "$@"
