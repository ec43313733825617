#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Touches apt only when something is missing.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libzookeeper-mt-dev libzookeeper-java default-jre-headless
  libre2-dev libpcre2-dev nlohmann-json3-dev libboost-dev libcurl4-openssl-dev
  libssl-dev zlib1g-dev libfmt-dev libgoogle-perftools-dev
  libgtest-dev libgmock-dev libbenchmark-dev prometheus
  procps iproute2 curl
  lintian
  chromium
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
