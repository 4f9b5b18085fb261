#!/usr/bin/env bash
# Cost of the launch gate: a launcher forks and execs /bin/true N times natively, under the
# bare yardstick supervisor (reads the launch, gathers /proc facts, one trivial Python call)
# and under `quorvin run` with a policy that allows it, side by side in one run.
# Usage: bench/exec_overhead.sh [N]   (default 2000; build first)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-2000}
b=build/bench
quorvin=${QUORVIN_BIN:-build/src/cli/quorvin}
policy=$(mktemp --suffix=.toml)
trap 'rm -f "$policy"' EXIT
cat >"$policy" <<'TOML'
[meta]
version = 1
default_action = "deny"

[[exec.rules]]
id = "no-curl"
action = "deny"
exe = ["curl", "wget"]

[[exec.rules]]
id = "launcher"
action = "allow"
exe = ["/bin/*", "/usr/bin/*", "*/quorvin_bench_launcher"]
TOML

field() { sed -n "s/^$1=//p"; }
native=$("$b/quorvin_bench_launcher" "$n" /bin/true)
yard=$("$b/quorvin_bench_yardstick" -- "$b/quorvin_bench_launcher" "$n" /bin/true --parent-cpu)
ours=$(PYTHONPATH=python QUORVIN_LOG=warn "$quorvin" run --policy "$policy" -- "$b/quorvin_bench_launcher" "$n" /bin/true --parent-cpu)

native_us=$(echo "$native" | field us_per_launch)
yard_us=$(echo "$yard" | field us_per_launch)
ours_us=$(echo "$ours" | field us_per_launch)
yard_cpu=$(echo "$yard" | field supervisor_cpu_us_per_launch)
ours_cpu=$(echo "$ours" | field supervisor_cpu_us_per_launch)
echo "launches: $n of /bin/true"
printf '  %-22s %8s us/launch\n' native "$native_us" yardstick "$yard_us" quorvin "$ours_us"
printf '  supervisor CPU per launch: yardstick %s us, quorvin %s us\n' "$yard_cpu" "$ours_cpu"
awk -v a="$ours_cpu" -v b="$yard_cpu" 'BEGIN { printf "  ratio quorvin/yardstick supervisor CPU: %.2f (target <= 1.5)\n", a / b }'
awk -v a="$ours_us" -v b="$native_us" 'BEGIN { printf "  ratio quorvin/native wall time per launch: %.2f\n", a / b }'
