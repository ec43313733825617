#!/usr/bin/env bash
# Installs the Debian packages named (the peers the benchmark scripts compare
# against) when missing, without letting their package scripts start the
# services they bring, and disables those services where systemd runs. The
# benchmarks start each peer themselves as their own child on loopback.
set -euo pipefail
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0
SUDO=""
[[ "$(id -u)" = 0 ]] || SUDO=sudo
made_policy=""
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  # Tells the package scripts not to start the services they install.
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  made_policy=1
fi
trap '[[ -n "$made_policy" ]] && $SUDO rm -f /usr/sbin/policy-rc.d' EXIT
echo "installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
if [[ "$(ps -p 1 -o comm= 2>/dev/null)" = systemd ]]; then
  for p in "${missing[@]}"; do $SUDO systemctl disable --now "$p" >/dev/null 2>&1 || true; done
fi
