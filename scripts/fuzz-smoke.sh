#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs every one for a short time, starting from its seed corpus in
# tests/fuzz/corpus/. Fails when any target crashes, leaks, hangs or breaks an invariant;
# what it found is kept in build-fuzz/fuzz-findings/.
#   QUORVIN_FUZZ_SECONDS  time per target (default 20)
#   QUORVIN_FUZZ_JOBS     targets run at once (default: the number of processors)
#   arguments             run only these targets (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${QUORVIN_FUZZ_SECONDS:-20}"
jobs="${QUORVIN_FUZZ_JOBS:-$(nproc)}"

started=$SECONDS
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVIN_FUZZ=ON -DQUORVIN_WERROR=ON -DQUORVIN_TESTS=OFF -DQUORVIN_PYTHON_ARCHIVE= >/dev/null
cmake --build build-fuzz --target quorvin_fuzz
echo "fuzz build: $((SECONDS - started)) s"

if (($#)); then
  targets=("$@")
else
  mapfile -t targets < <(find tests/fuzz/corpus -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=build-fuzz/fuzz-findings
rm -rf "$findings"

# One target: a fresh corpus directory for what it finds, the seeds read from the repository.
run_one() {
  local t=$1 dir="$work/$1"
  mkdir -p "$dir/corpus"
  if "build-fuzz/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$dir/" "$dir/corpus" "tests/fuzz/corpus/$t" >"$dir/log" 2>&1; then
    echo "ok      $t ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' || echo '?') runs)"
  else
    echo "FAILED  $t"
    tail -n 40 "$dir/log"
    mkdir -p "$findings/$t"
    cp "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$findings/$t/" 2>/dev/null || true
    cp "$dir/log" "$findings/$t/log"
    return 1
  fi
}

status=0
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done

echo "fuzz smoke: ${#targets[@]} targets, ${seconds} s each, $((SECONDS - started)) s in all"
((status == 0)) || echo "fuzz findings kept in $findings/"
exit "$status"
