#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: unit tests (CTest), the policy
# package's tests and the end-to-end tests against the built binary.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/build.sh
export QUORVIN_BIN="$PWD/build/src/cli/quorvin"
status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=1
# The system Python: the interpreter quorvin embeds, with Debian's pytest.
PYTHONPATH="$PWD/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python tests/e2e || status=1
exit "$status"
