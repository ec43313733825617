#!/usr/bin/env bash
# The test command: install what is missing, build into build/, run every test.
# One ZooKeeper server (scripts/zookeeper.sh) serves the integration tests that
# only read and write nodes (TELVAR3_ZK_ADDR); tests that stop or wipe a server
# start their own on a free loopback port.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
cd build
zk_dir=$(mktemp -d "${TMPDIR:-/tmp}/telvar3-test-zk.XXXXXX")
trap 'bash ../scripts/zookeeper.sh stop "$zk_dir"' EXIT
if zk_addr=$(bash ../scripts/zookeeper.sh start "$zk_dir"); then
  export TELVAR3_ZK_ADDR=$zk_addr
else
  echo "test.sh: no shared ZooKeeper; each integration test starts its own" >&2
fi
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
