#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running quorvin needs.
# Idempotent: apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libseccomp-dev libpython3-dev libexpat1-dev zlib1g-dev python3 python3-pytest
  libboost1.81-dev libssl-dev ca-certificates
  libcli11-dev libfmt-dev rapidjson-dev
  libre2-dev libidn2-dev libldns-dev libgtest-dev libgmock-dev
  clang-19 libclang-rt-19-dev
  curl iproute2 util-linux
  # the clients the end-to-end tests run through the proxy
  wget git openssl python3-requests python3-httpx python3-pip
  # the workloads the system call list is tried on: a Go program, a JVM, editors and pagers
  fzf openjdk-17-jre-headless vim less tar make
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
