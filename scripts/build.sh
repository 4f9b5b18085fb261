#!/usr/bin/env bash
# Installs the dependencies, builds quorvin and installs it (binary on PATH, policy package
# where the embedded interpreter finds it). Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build
cmake --install build >/dev/null
echo "installed: $(command -v quorvin) ($(quorvin --version))"
