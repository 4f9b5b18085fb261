#!/usr/bin/env bash
# Sets everything up, then runs a small agent under the example policy: it lists a
# directory, runs an allowed program, and is refused a denied one.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/build.sh
echo
echo "== quorvin run --policy examples/policies/example.toml -- sh -c '...'"
quorvin run --policy examples/policies/example.toml -- sh -c '
  echo "--- ls examples/policies"; ls examples/policies
  echo "--- git --version (allowed)"; git --version
  echo "--- curl --version (denied by the policy)"; curl --version || echo "curl was refused (exit $?)"
  echo "--- ls /root (outside the grants)"; ls /root || echo "listing refused (exit $?)"
'
