#!/usr/bin/env bash
# Cost of the launch gate: a launcher forks and execs /bin/true N times natively, under the
# bare yardstick supervisor (reads the launch, gathers /proc facts, one trivial Python call)
# and under `quorvin run` with a policy that allows it, side by side in one run. The three
# take turns for ROUNDS rounds (this machine's speed drifts by a fifth over minutes, and a
# ratio is only fair between runs made close together); the figures are the medians.
# Usage: bench/exec_overhead.sh [N] [ROUNDS]   (default 2000 launches, 3 rounds; build first)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
n=${1:-2000}
rounds=${2:-3}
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
native_us=() yard_us=() ours_us=() yard_cpu=() ours_cpu=() ratios=()
echo "launches: $n of /bin/true, $rounds rounds"
for ((r = 1; r <= rounds; r++)); do
  native=$("$b/quorvin_bench_launcher" "$n" /bin/true)
  yard=$("$b/quorvin_bench_yardstick" -- "$b/quorvin_bench_launcher" "$n" /bin/true --parent-cpu)
  ours=$(QUORVIN_PYTHONPATH=python QUORVIN_LOG=warn "$quorvin" run --policy "$policy" -- "$b/quorvin_bench_launcher" "$n" /bin/true --parent-cpu)
  native_us+=("$(echo "$native" | field us_per_launch)")
  yard_us+=("$(echo "$yard" | field us_per_launch)")
  ours_us+=("$(echo "$ours" | field us_per_launch)")
  yard_cpu+=("$(echo "$yard" | field supervisor_cpu_us_per_launch)")
  ours_cpu+=("$(echo "$ours" | field supervisor_cpu_us_per_launch)")
  ratios+=("$(awk -v a="${ours_cpu[-1]}" -v b="${yard_cpu[-1]}" 'BEGIN { printf "%.2f", a / b }')")
  printf '  round %d: supervisor CPU per launch yardstick %s us, quorvin %s us, ratio %s\n' \
    "$r" "${yard_cpu[-1]}" "${ours_cpu[-1]}" "${ratios[-1]}"
done
printf '  %-22s %8s us/launch (medians)\n' native "$(m "${native_us[@]}")" yardstick "$(m "${yard_us[@]}")" \
  quorvin "$(m "${ours_us[@]}")"
printf '  supervisor CPU per launch: yardstick %s us, quorvin %s us (medians)\n' "$(m "${yard_cpu[@]}")" \
  "$(m "${ours_cpu[@]}")"
printf '  ratio quorvin/yardstick supervisor CPU: %.2f (median; rounds: %s; target <= 1.5)\n' \
  "$(m "${ratios[@]}")" "${ratios[*]}"
awk -v a="$(m "${ours_us[@]}")" -v b="$(m "${native_us[@]}")" \
  'BEGIN { printf "  ratio quorvin/native wall time per launch: %.2f\n", a / b }'
