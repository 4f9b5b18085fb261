#!/usr/bin/env bash
# What the system call list costs a syscall-heavy workload: unpacking N small files with tar
# (open, write, close, utimensat, fchmod... for each; timed inside the sandbox, so that
# start-up is left out), natively, under a BEFORE binary and
# under this build, without a [filesystem] table (so nothing but launches is trapped), taking
# turns for ROUNDS rounds; the figures are the medians.
# Usage: bench/syscall_list.sh BEFORE_BINARY [N] [ROUNDS]   (default 5000 files, 5 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
before=$(realpath "$1")
n=${2:-5000}
rounds=${3:-5}
after=$(realpath "${QUORVIN_BIN:-build/src/cli/quorvin}")
export QUORVIN_PYTHONPATH=$PWD/python QUORVIN_LOG=warn
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make_tree "$work/tree" "$n"
printf '[meta]\nversion = 1\ndefault_action = "allow"\n' >"$work/policy.toml"

unpack() {  # PREFIX...: prints the seconds tar itself took (timed inside, start-up left out)
  rm -rf "$work/out" && mkdir "$work/out"
  "$@" /bin/bash -c 'start=$EPOCHREALTIME; tar -C "$1/out" -xf "$1/tree.tar"; end=$EPOCHREALTIME
    echo "$start $end"' bash "$work" | awk '{ printf "%.4f\n", $2 - $1 }'
}
native=() old=() new=()
for ((r = 1; r <= rounds; r++)); do
  native+=("$(unpack env)")
  old+=("$(unpack "$before" run --policy "$work/policy.toml" --)")
  new+=("$(unpack "$after" run --policy "$work/policy.toml" --)")
done
echo "tar -x of $n files, medians of $rounds rounds:"
printf '  native %ss, before %ss, after %ss\n' "$(m "${native[@]}")" "$(m "${old[@]}")" "$(m "${new[@]}")"
awk -v a="$(m "${new[@]}")" -v b="$(m "${old[@]}")" -v c="$(m "${native[@]}")" \
  'BEGIN { printf "  after / before %.2f, after / native %.2f, before / native %.2f\n", a / b, a / c, b / c }'
