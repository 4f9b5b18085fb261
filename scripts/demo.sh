#!/usr/bin/env bash
# Sets everything up, then runs a small agent under examples/policies/demo.toml: it lists a
# directory, runs an allowed program, is refused a denied one and a file outside its
# grants, calls a routed service that receives a credential the agent never holds, and is
# refused a host the policy does not allow. Run as root, it installs as root and runs the
# agent as an ordinary user, the way users run quorvin: the user who ran sudo, or one it
# creates (QUORVIN_DEMO_USER, default quorvin-demo), in a copy of the examples that user owns.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/build.sh
/usr/bin/python3 scripts/demo_upstream.py 8731 &
upstream=$!
trap 'kill $upstream 2>/dev/null' EXIT
sleep 0.5
# The policy lies outside everything it lets the agent write (the project, /tmp): quorvin
# refuses a policy the agent could rewrite for its next run.
policy_dir=$(mktemp -d /var/tmp/quorvin-demo-policy.XXXXXX)
cp examples/policies/demo.toml "$policy_dir/"
chmod -R a+rX "$policy_dir"
policy="$policy_dir/demo.toml"
trap 'kill $upstream 2>/dev/null; rm -rf "$policy_dir"' EXIT

export DEMO_API_KEY="demo-key-$RANDOM$RANDOM"
echo
echo "== the real key (held by quorvin only): $DEMO_API_KEY"
agent='
  echo "--- ls examples/policies"; ls examples/policies
  echo "--- git --version (allowed)"; git --version
  echo "--- curl --version (denied by the policy)"; curl --version || echo "curl was refused (exit $?)"
  echo "--- ls /root (outside the grants)"; ls /root || echo "listing refused (exit $?)"
  echo "--- the agent holds DEMO_TOKEN=$DEMO_TOKEN; DEMO_API_KEY is ${DEMO_API_KEY:-not in its environment}"
  echo "--- calling the routed service at $DEMO_BASE_URL/hello"
  python3 -c "import os, urllib.request as u; r = u.Request(os.environ[\"DEMO_BASE_URL\"] + \"/hello\", headers={\"Authorization\": \"Bearer \" + os.environ[\"DEMO_TOKEN\"]}); print(u.urlopen(r).read().decode(), end=\"\")"
  echo "--- connecting to example.org through the proxy (not an allowed host)"
  python3 -c "import urllib.request as u
try:
    u.urlopen(\"https://example.org/\", timeout=10)
except Exception as e:
    print(\"refused:\", e)"
'
if [[ "$(id -u)" == 0 ]]; then
  user="${QUORVIN_DEMO_USER:-${SUDO_USER:-quorvin-demo}}"
  [[ $user != root ]] || user=quorvin-demo
  id -u "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user"
  project=$(mktemp -d /tmp/quorvin-demo.XXXXXX)
  trap 'kill $upstream 2>/dev/null; rm -rf "$project" "$policy_dir"' EXIT
  cp -a examples "$project/"
  chown -R "$user:" "$project"
  echo "== as $user, in $project: quorvin run --policy $policy -- sh -c '...'"
  cd "$project"
  runuser -u "$user" -- env -i HOME="$(getent passwd "$user" | cut -d: -f6)" PATH=/usr/local/bin:/usr/bin:/bin \
    LANG=C.UTF-8 DEMO_API_KEY="$DEMO_API_KEY" QUORVIN_LOG=warn \
    quorvin run --policy "$policy" -- sh -c "$agent"
else
  echo "== quorvin run --policy $policy -- sh -c '...'"
  QUORVIN_LOG=warn quorvin run --policy "$policy" -- sh -c "$agent"
fi
