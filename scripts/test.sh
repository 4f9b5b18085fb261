#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: unit tests (CTest), the policy
# package's tests and the end-to-end tests against the built binary, then the unit and
# end-to-end tests again under AddressSanitizer and UndefinedBehaviorSanitizer, then a short run of every
# fuzz target. QUORVIN_SANITIZE_TESTS=0 skips the sanitizer pass, QUORVIN_FUZZ_SMOKE=0 the
# fuzz run. Run as root, it also runs the end-to-end tests as an ordinary user it creates
# (QUORVIN_E2E_USER, default quorvin-e2e), the way users run quorvin.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/build.sh -DQUORVIN_WERROR=ON
export QUORVIN_BIN="$PWD/build/src/cli/quorvin"
# Node's proxy-aware client for the client table (Node 20's own fetch ignores proxy variables).
if command -v npm >/dev/null && [[ ! -d build/node/node_modules/undici ]]; then
  npm install --silent --no-audit --no-fund --prefix build/node undici@6 >/dev/null || echo "undici not installed: the Node client test is skipped"
fi
[[ -d build/node/node_modules/undici ]] && export QUORVIN_NODE_PATH="$PWD/build/node/node_modules"
status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=1
# The system Python: the interpreter quorvin embeds, with Debian's pytest.
PYTHONPATH="$PWD/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python tests/e2e || status=1

if [[ "$(id -u)" == 0 ]]; then
  user="${QUORVIN_E2E_USER:-quorvin-e2e}"
  echo "== end-to-end tests as the ordinary user $user"
  id -u "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user"
  # What the suite needs, where that user can read it (a checkout under /root is not).
  stage=$(mktemp -d /tmp/quorvin-e2e.XXXXXX)
  mkdir -p "$stage/build/src/cli" "$stage/build/tests/e2e/harness"
  cp -a tests python docs examples "$stage/"
  cp build/src/cli/quorvin "$stage/build/src/cli/"
  cp build/tests/e2e/harness/quorvin_pin_harness build/tests/e2e/harness/quorvin_proxy_harness "$stage/build/tests/e2e/harness/"
  [[ -d build/node ]] && cp -a build/node "$stage/build/"
  chmod -R a+rX "$stage"
  runuser -u "$user" -- env -i HOME="$(getent passwd "$user" | cut -d: -f6)" PATH=/usr/local/bin:/usr/bin:/bin \
    LANG=C.UTF-8 QUORVIN_BIN="$stage/build/src/cli/quorvin" PYTHONPATH="$stage/python" \
    QUORVIN_NODE_PATH="${QUORVIN_NODE_PATH:+$stage/build/node/node_modules}" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$stage/tests/e2e" || status=1
  rm -rf "$stage"
fi

if [[ "${QUORVIN_SANITIZE_TESTS:-1}" != 0 ]]; then
  echo "== unit and end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  # The shared interpreter library, so that its never-freed state can be told apart.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVIN_SANITIZE=ON -DQUORVIN_WERROR=ON -DQUORVIN_PYTHON_ARCHIVE= >/dev/null
  cmake --build build-asan
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir build-asan --output-on-failure -j"$(nproc)" || status=1
  QUORVIN_BIN="$PWD/build-asan/src/cli/quorvin" QUORVIN_PIN_HARNESS="$PWD/build-asan/tests/e2e/harness/quorvin_pin_harness" \
    PYTHONPATH="$PWD/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e || status=1
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
fi

if [[ "${QUORVIN_FUZZ_SMOKE:-1}" != 0 ]]; then
  echo "== fuzz targets, a short run each"
  ./scripts/fuzz-smoke.sh || status=1
fi
exit "$status"
