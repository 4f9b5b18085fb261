#!/usr/bin/env bash
# Cost of learning: a small build-and-test workflow (git, make and a C compiler, Python's
# tests, a fetch through the proxy from a local server) without a sandbox, under `quorvin run`
# with the policy learned from it, and under `quorvin learn`, taking turns for ROUNDS rounds;
# the figures are the medians of the wall times.
# Usage: bench/learn.sh [ROUNDS]   (default 5; build first)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
rounds=${1:-5}
quorvin=$PWD/${QUORVIN_BIN:-build/src/cli/quorvin}
export QUORVIN_PYTHONPATH=$PWD/python QUORVIN_LOG=error
work=$(mktemp -d)
server_pid=
trap '[[ -n $server_pid ]] && kill "$server_pid"; rm -rf "$work"' EXIT
tree=$work/project
mkdir -p "$tree" "$work/www"
echo data >"$work/www/data"
/usr/bin/python3 -m http.server --bind 127.0.0.2 --directory "$work/www" 0 >"$work/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 50); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -1)
  [[ -n $port ]] && break
  sleep 0.1
done
printf '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n' >"$tree/hello.c"
printf 'hello: hello.c\n\tcc -O1 -o hello hello.c\n' >"$tree/Makefile"
cat >"$tree/test_hello.py" <<'PY'
import subprocess, unittest
class T(unittest.TestCase):
    def test_hello(self):
        self.assertEqual(subprocess.run(["./hello"], capture_output=True, text=True).stdout, "hello\n")
PY
cat >"$tree/workflow.sh" <<SH
set -e
rm -f hello
git status --short >/dev/null
make -s
/usr/bin/python3 -m unittest -q test_hello 2>/dev/null
curl -sS --noproxy '' -o /dev/null "http://127.0.0.2:$port/data"
SH
(cd "$tree" && GIT_CONFIG_GLOBAL=/dev/null git init -q .)
cd "$tree"
"$quorvin" learn --output "$work/learned.toml" -- sh workflow.sh 2>/dev/null
# Every variant must do the whole workflow, or the times compare nothing.
grep -q "127.0.0.2:$port" "$work/learned.toml" || { echo "the fetch was not learned" >&2; exit 1; }
"$quorvin" run --policy "$work/learned.toml" -- sh workflow.sh || { echo "the learned policy refuses the workflow" >&2; exit 1; }

ms() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N); echo $(((t1 - t0) / 1000000)); }
plain=() run=() learn=()
for ((r = 1; r <= rounds; r++)); do
  plain+=("$(ms sh workflow.sh)")
  run+=("$(ms "$quorvin" run --policy "$work/learned.toml" -- sh workflow.sh)")
  learn+=("$(ms "$quorvin" learn --force --output "$work/again.toml" -- sh workflow.sh)")
  printf '  round %d: no sandbox %s ms, run %s ms, learn %s ms\n' "$r" "${plain[-1]}" "${run[-1]}" "${learn[-1]}"
done
p=$(m "${plain[@]}") q=$(m "${run[@]}") l=$(m "${learn[@]}")
printf '  medians: no sandbox %s ms, run %s ms, learn %s ms\n' "$p" "$q" "$l"
awk -v l="$l" -v q="$q" -v p="$p" 'BEGIN { printf "  learn / run: %.2f (target <= 2)   learn / no sandbox: %.2f   run / no sandbox: %.2f\n", l / q, l / p, q / p }'
