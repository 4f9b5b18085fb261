#!/usr/bin/env bash
# What judging every call that can name a Unix socket costs, without the kernel pin: TCP
# connects, sends on a connected TCP socket, UDP and Unix datagrams with a destination, and
# Unix connects (bench/socket_calls.c), natively, under a BEFORE binary and under this build,
# with a policy of read and write grants and no [network] table, taking turns for ROUNDS
# rounds; the figures are medians of microseconds per call.
# Usage: bench/socket_calls.sh BEFORE_BINARY [N] [ROUNDS]   (default 2000 calls, 5 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
before=$(realpath "$1")
n=${2:-2000}
rounds=${3:-5}
after=$(realpath "${QUORVIN_BIN:-build/src/cli/quorvin}")
export QUORVIN_PYTHONPATH=$PWD/python QUORVIN_LOG=error
work=$(mktemp -d)
# The policy outside what it lets the agent write (/tmp).
policy_dir=$(mktemp -d /var/tmp/quorvin-bench.XXXXXX)
trap 'rm -rf "$work" "$policy_dir"' EXIT
cc -O2 -pthread -o "$work/socket_calls" bench/socket_calls.c
printf '[meta]\nversion = 1\ndefault_action = "allow"\n[filesystem]\nread = ["/usr", "/lib", "/lib64", "/bin", "/etc", "%s"]\nwrite = ["/tmp"]\n' \
  "$work" >"$policy_dir/policy.toml"

declare -A runs
for ((r = 1; r <= rounds; r++)); do
  for who in native before after; do
    case $who in
      native) prefix=() ;;
      before) prefix=("$before" run --policy "$policy_dir/policy.toml" --) ;;
      after) prefix=("$after" run --policy "$policy_dir/policy.toml" --) ;;
    esac
    while read -r kind _ us; do runs[$who.$kind]+="$us "; done < <("${prefix[@]}" "$work/socket_calls" "$n")
  done
done
echo "microseconds per call, medians of $rounds rounds of $n:"
printf '  %-13s %8s %8s %8s %14s %14s\n' call native before after after/before after/native
for kind in tcp-connect tcp-sendmsg udp-sendto unix-connect unix-sendto; do
  # shellcheck disable=SC2086
  a=$(m ${runs[native.$kind]}) b=$(m ${runs[before.$kind]}) c=$(m ${runs[after.$kind]})
  awk -v k="$kind" -v a="$a" -v b="$b" -v c="$c" \
    'BEGIN { printf "  %-13s %8.2f %8.2f %8.2f %14.2f %14.2f\n", k, a, b, c, c / b, c / a }'
done
