#!/usr/bin/env bash
# Cost of judging metadata changes: unpacking a tree of N files (tar -x sets each file's
# mode and times, and as root its owner; git checkout sets modes) natively, under `quorvin
# run` without a [filesystem] table (nothing trapped but launches) and under `quorvin run`
# with grants (every metadata change goes to the supervisor), side by side in one run, for
# ROUNDS rounds; the figures are the medians.
# Usage: bench/metadata_unpack.sh [N] [ROUNDS]   (default 5000 files, 3 rounds; build first)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
n=${1:-5000}
rounds=${2:-3}
quorvin=$(realpath "${QUORVIN_BIN:-build/src/cli/quorvin}")
export QUORVIN_PYTHONPATH=$PWD/python QUORVIN_LOG=warn GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_tree "$work/tree" "$n"
git init -q "$work/repo"
cp -r "$work/tree/." "$work/repo/"
git -C "$work/repo" add -A
git -C "$work/repo" -c user.name=b -c user.email=b@b commit -qm tree

cat >"$work/plain.toml" <<'TOML'
[meta]
version = 1
default_action = "allow"
TOML
cat >"$work/granted.toml" <<TOML
[meta]
version = 1
default_action = "allow"

[filesystem]
read = ["/usr", "/lib*", "/bin", "/etc", "$work/tree.tar"]
allow = ["$work/out", "$work/repo", "/dev/null"]
TOML

unpack() {  # tar|git, then the command prefix
  local how=$1
  shift
  rm -rf "$work/out"
  mkdir "$work/out"
  local start end
  start=$(date +%s%N)
  if [[ $how == tar ]]; then
    "$@" tar -C "$work/out" -xf "$work/tree.tar"
  else
    "$@" git --git-dir="$work/repo/.git" --work-tree="$work/out" -c core.fsync=none checkout -q -f HEAD -- .
  fi
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

echo "unpacking $n files, $rounds rounds"
for how in tar git; do
  native=() plain=() granted=()
  for ((r = 1; r <= rounds; r++)); do
    native+=("$(unpack "$how")")
    plain+=("$(unpack "$how" "$quorvin" run --policy "$work/plain.toml" --)")
    granted+=("$(unpack "$how" "$quorvin" run --policy "$work/granted.toml" --)")
  done
  a=$(printf '%s\n' "${native[@]}" | median)
  b=$(printf '%s\n' "${plain[@]}" | median)
  c=$(printf '%s\n' "${granted[@]}" | median)
  printf '  %s: native %d ms, quorvin without grants %d ms, quorvin with grants %d ms\n' "$how" $((a / 1000)) \
    $((b / 1000)) $((c / 1000))
  awk -v a="$a" -v b="$b" -v c="$c" -v n="$n" 'BEGIN {
    printf "    ratio with grants / without: %.2f; with grants / native: %.2f; %.1f us more per file\n",
      c / b, c / a, (c - b) / n }'
done
